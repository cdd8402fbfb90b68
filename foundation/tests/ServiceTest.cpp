#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "foundation/Service.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "foundation/tests/ProcessTestSupport.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/ServiceNotify.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;
using Platform::ServiceStatusProcess;

const std::string kHelper = GARDELIN_CHILD_HELPER;

Unicode HelperCommand(const std::string& steps) {
    return Unicode("\"" + kHelper + "\" " + steps);
}

ServiceStatusProcess Query(const Unicode& name) {
    ServiceStatusProcess status;
    EXPECT_EQ(Service::QueryStatus(name, &status), 0);
    return status;
}

using testing::Eventually;

// True once the process ignores SIGTERM (its SigIgn mask in /proc/<pid>/status has it).
bool IgnoresTerm(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigIgn:", 0) == 0) {
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        }
    }
    return false;
}

bool ProcessGone(uint32_t pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    // A zombie waiting for its (dead) supervisor's reaper counts as gone.
    std::error_code ignored;
    std::string stat;
    FILE* file = ::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr) return true;
    char buffer[512] = {};
    const size_t got = ::fread(buffer, 1, sizeof(buffer) - 1, file);
    ::fclose(file);
    stat.assign(buffer, got);
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// What a service that is not seen stopped in time was doing, for the failure message: its
// status record ("state pid exitcode supervisorpid waithint specific") and, for the service
// and its supervisor, the kernel's word on them (state, wchan, time run and time spent
// waiting for a CPU). A starved machine and a stuck process look alike from the record alone.
std::string DescribeService(const std::string& root, const std::string& name) {
    std::string folded = name;
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string record;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().filename() == "status" && it->path().parent_path().filename() == folded) {
            record = testing::ReadFile(it->path().string());
            break;
        }
    }
    std::ostringstream out;
    out << "record of " << name << ": " << (record.empty() ? "<none>\n" : record);
    std::istringstream fields(record);
    long state = 0, pid = 0, exitCode = 0, supervisor = 0;
    fields >> state >> pid >> exitCode >> supervisor;
    // The service's own children too (a sanitizer's tracer task, say).
    std::vector<std::pair<std::string, long>> processes{{"service", pid}, {"supervisor", supervisor}};
    if (pid > 0) {
        std::istringstream children(
            testing::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
        for (long child = 0; children >> child;) processes.emplace_back("service's child", child);
    }
    for (const auto& [role, id] : processes) {
        if (id <= 0) continue;
        const std::string proc = "/proc/" + std::to_string(id);
        out << role << " " << id << " stat: " << testing::ReadFile(proc + "/stat") << role
            << " wchan: " << testing::ReadFile(proc + "/wchan") << "\n"
            << role << " schedstat (run ns, wait ns, slices): " << testing::ReadFile(proc + "/schedstat");
    }
    return out.str();
}

// The emulated supervisor under a fresh root; every service still running at the end is
// stopped so no supervisor outlives the test.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The service records are root-only, as the agent that keeps them.
        if (::geteuid() != 0) GTEST_SKIP() << "the service manager needs root";
        root_ = temp_.Path();
        Platform::SetRoot(root_);
        Platform::ServiceManager::SetStopGracePeriod(300);
    }
    void TearDown() override {
        if (root_.empty()) return;
        if (auto manager = Platform::OpenEmulatedServiceManager()) {
            std::vector<Platform::ServiceEntry> entries;
            (void)manager->Enumerate(Platform::kServiceWin32 | Platform::kServiceKernelDriver,
                                     Platform::kServiceActive, &entries);
            for (const auto& entry : entries) {
                (void)manager->Stop(entry.name);
                Eventually([&] {
                    ServiceStatusProcess status;
                    return manager->QueryStatus(entry.name, &status) != 0 ||
                           status.currentState == Platform::kServiceStopped;
                });
            }
        }
        Service::SetManagerFactoryForTesting(nullptr);
        Service::SetStartTimeLimitForTesting(0);
        Platform::ServiceManager::SetStopGracePeriod(0);
        Platform::SetRoot("");
    }

    testing::TempDir temp_{"service"};
    std::string root_;
};

TEST_F(ServiceTest, CreateStartQueryStopDelete) {
    const Unicode name("GardelinTestService");
    ASSERT_EQ(
        Service::CreateOwnProcessService(HelperCommand("sleep 60000"), name, Unicode("Test service"), false),
        0);
    EXPECT_TRUE(Service::Exists(name));
    EXPECT_TRUE(Service::Exists(Unicode("gardelintestservice")));  // names ignore case
    EXPECT_FALSE(Service::Exists(Unicode("Other")));
    // Records are root-only.
    struct stat info;
    ASSERT_EQ(::stat((Platform::StateDir() + "/services").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ServiceStatusProcess status = Query(name);
    EXPECT_EQ(status.currentState, Platform::kServiceStopped);
    EXPECT_EQ(status.serviceType, Platform::kServiceWin32OwnProcess);
    EXPECT_FALSE(Service::IsRunning(name));

    ASSERT_EQ(Service::Start(name, 0, nullptr), 0);
    EXPECT_TRUE(Service::IsRunning(name));
    status = Query(name);
    ASSERT_GT(status.processId, 0u);
    EXPECT_FALSE(ProcessGone(status.processId));
    {
        testing::LogCapture capture;
        EXPECT_EQ(Service::Start(name, 0, nullptr), Status::ExternalFailure);
        EXPECT_TRUE(capture.Contains("StartServiceW failed with error 1056"));
    }

    const uint32_t pid = status.processId;
    ASSERT_EQ(Service::Stop(name, 5), 0);
    EXPECT_TRUE(ProcessGone(pid));
    EXPECT_FALSE(Service::IsRunning(name));
    {
        testing::LogCapture capture;
        EXPECT_EQ(Service::Stop(name, 5), Status::ExternalFailure);
        EXPECT_TRUE(capture.Contains("ControlService failed with error 1062"));
    }

    ASSERT_EQ(Service::Delete(name), 0);
    EXPECT_FALSE(Service::Exists(name));
    EXPECT_FALSE(fs::exists(Platform::StateDir() + "/services/gardelintestservice"));
    testing::LogCapture capture;
    EXPECT_EQ(Service::Delete(name), Status::ExternalFailure);
    EXPECT_TRUE(capture.Contains("OpenServiceA failed with error 1060"));
}

TEST_F(ServiceTest, AReusedSupervisorPidIsNeverSignalled) {
    const Unicode name("Guarded");
    ASSERT_EQ(Service::CreateOwnProcessService(HelperCommand("sleep 60000"), name, Unicode("G"), false), 0);
    ASSERT_EQ(Service::Start(name, 0, nullptr), 0);
    const std::string identity = Platform::StateDir() + "/services/guarded/supervisor";
    std::string saved;
    {
        std::ifstream in(identity);
        std::getline(in, saved);
    }
    ASSERT_FALSE(saved.empty());
    // The same pid with another start time: some other process now.
    const std::string pid = saved.substr(0, saved.find(' '));
    std::ofstream(identity) << pid << " 1\n";
    EXPECT_EQ(Query(name).currentState, Platform::kServiceStopped);
    testing::LogCapture capture;
    EXPECT_EQ(Service::Stop(name, 1), Status::ExternalFailure);
    EXPECT_TRUE(capture.Contains("ControlService failed with error 1062"));
    std::ofstream(identity) << saved << "\n";
    EXPECT_TRUE(Service::IsRunning(name));
    EXPECT_EQ(Service::Stop(name, 5), 0);
}

TEST_F(ServiceTest, StopEscalatesToKillForAServiceThatIgnoresTerm) {
    const Unicode name("Stubborn");
    ASSERT_EQ(
        Service::CreateOwnProcessService(HelperCommand("ignore-term sleep 60000"), name, Unicode("S"), false),
        0);
    ASSERT_EQ(Service::Start(name, 0, nullptr), 0);
    const uint32_t pid = Query(name).processId;
    ASSERT_TRUE(Eventually([&] { return IgnoresTerm(pid); }));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(Service::Stop(name, 5), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
    EXPECT_TRUE(ProcessGone(pid));
}

TEST_F(ServiceTest, StopWithoutTimeToWaitTimesOut) {
    const Unicode name("Quick");
    ASSERT_EQ(
        Service::CreateOwnProcessService(HelperCommand("ignore-term sleep 60000"), name, Unicode("Q"), false),
        0);
    ASSERT_EQ(Service::Start(name, 0, nullptr), 0);
    EXPECT_EQ(Service::Stop(name, 0), Status::Timeout);
}

TEST_F(ServiceTest, FailureActionsRestartAFailedService) {
    const Unicode name("Flaky");
    // The first run fails only once the test has its pid: a run that ended 100 ms after its
    // start, as it did before, was already gone (pid 0, waiting for its restart) when a
    // loaded machine let the test look. Every run stays up 100 ms, so each restart is seen.
    const std::string proceed = root_ + "/proceed";
    ASSERT_EQ(Service::CreateOwnProcessService(HelperCommand("await " + proceed + " sleep 100 exit 3"), name,
                                               Unicode("F"), true),
              0);
    auto manager = Platform::OpenEmulatedServiceManager();
    ASSERT_NE(manager, nullptr);
    Platform::ServiceFailureActions actions;
    ASSERT_EQ(manager->QueryFailureActions("Flaky", &actions), 0u);
    ASSERT_EQ(actions.actions.size(), 1u);
    EXPECT_EQ(actions.actions[0].type, Platform::kScActionRestart);
    EXPECT_EQ(actions.actions[0].delayMs, 5000u);
    EXPECT_EQ(actions.resetPeriodSeconds, 0xFFFFFFFFu);

    // A quicker restart for the test; the second failure takes the last action again.
    actions.actions[0].delayMs = 50;
    ASSERT_EQ(manager->SetFailureActions("Flaky", actions), 0u);
    ASSERT_EQ(Service::Start(name, 0, nullptr), 0);
    const uint32_t first = Query(name).processId;
    ASSERT_GT(first, 0u);
    testing::WriteFile(proceed, "");
    uint32_t second = 0;
    ASSERT_TRUE(Eventually([&] {
        const ServiceStatusProcess status = Query(name);
        if (status.currentState == Platform::kServiceRunning && status.processId != first)
            second = status.processId;
        return second != 0;
    }));
    uint32_t third = 0;
    ASSERT_TRUE(Eventually([&] {
        const ServiceStatusProcess status = Query(name);
        if (status.currentState == Platform::kServiceRunning && status.processId != second)
            third = status.processId;
        return third != 0;
    }));
    EXPECT_NE(third, first);
    ASSERT_EQ(Service::Stop(name, 5), 0);
}

TEST_F(ServiceTest, EndsWithoutActionsOrCleanly) {
    // No failure actions: a failing service stays stopped with the abort code. Each service
    // ends only once the test lets it, after its start saw it running.
    const std::string proceed = root_ + "/proceed";
    ASSERT_EQ(Service::CreateOwnProcessService(HelperCommand("await " + proceed + " exit 3"), Unicode("Fails"),
                                               Unicode("F"), false),
              0);
    ASSERT_EQ(Service::Start(Unicode("Fails"), 0, nullptr), 0);
    testing::WriteFile(proceed, "");
    ASSERT_TRUE(Eventually([] { return Query(Unicode("Fails")).currentState == Platform::kServiceStopped; }))
        << DescribeService(root_, "Fails");
    EXPECT_EQ(Query(Unicode("Fails")).win32ExitCode, Platform::kErrorProcessAborted);
    // A clean exit is not a failure, whatever the actions say.
    const std::string cleanProceed = root_ + "/clean-proceed";
    ASSERT_EQ(Service::CreateOwnProcessService(HelperCommand("await " + cleanProceed + " exit 0"), Unicode("Clean"),
                                               Unicode("C"), true),
              0);
    ASSERT_EQ(Service::Start(Unicode("Clean"), 0, nullptr), 0);
    testing::WriteFile(cleanProceed, "");
    ASSERT_TRUE(Eventually([] { return Query(Unicode("Clean")).currentState == Platform::kServiceStopped; }))
        << DescribeService(root_, "Clean");
    // And no restart follows.
    EXPECT_TRUE(testing::StaysFalse(
        [] { return Query(Unicode("Clean")).currentState != Platform::kServiceStopped; },
        std::chrono::milliseconds(100)));
    EXPECT_EQ(Query(Unicode("Clean")).currentState, Platform::kServiceStopped);
    EXPECT_EQ(Query(Unicode("Clean")).win32ExitCode, 0u);
}

TEST_F(ServiceTest, StartArgumentsReachTheService) {
    const Unicode name("Args");
    // Exits 0 only with six arguments: the five of its binary path and the start argument.
    // It runs until the test lets it go on: a service that had ended before the start saw it
    // running (a short sleep on a loaded machine) would fail the start itself.
    const std::string proceed = root_ + "/proceed";
    ASSERT_EQ(Service::CreateOwnProcessService(HelperCommand("await " + proceed + " argc 6"), name, Unicode("A"),
                                               false),
              0);
    const char16_t* arguments[] = {u"restarted"};
    ASSERT_EQ(Service::Start(name, 1, arguments), 0);
    testing::WriteFile(proceed, "");
    ASSERT_TRUE(Eventually([&] { return Query(name).currentState == Platform::kServiceStopped; }));
    EXPECT_EQ(Query(name).win32ExitCode, 0u);
    // Without it the service fails.
    ASSERT_TRUE(fs::remove(proceed));
    ASSERT_EQ(Service::Start(name, 0, nullptr), 0);
    testing::WriteFile(proceed, "");
    ASSERT_TRUE(Eventually([&] { return Query(name).currentState == Platform::kServiceStopped; }));
    EXPECT_EQ(Query(name).win32ExitCode, Platform::kErrorProcessAborted);
}

TEST_F(ServiceTest, CreateRefusesBadInput) {
    testing::LogCapture capture;
    ServiceConfig config;
    config.binaryPath = HelperCommand("sleep 1");
    config.serviceName = Unicode("Named");
    EXPECT_EQ(Service::Create(config, false), Status::InvalidParameter);  // no display name
    EXPECT_FALSE(Service::Exists(Unicode("Named")));
    config.displayName = Unicode("Shown");
    config.serviceType = Platform::kServiceWin32OwnProcess;
    EXPECT_EQ(Service::Create(config, false), 0);
    EXPECT_EQ(Service::Create(config, false), Status::ServiceCreateFailed);
    EXPECT_TRUE(capture.Contains("CreateServiceW failed with error 1073"));
    config.serviceName = Unicode("../escape");
    EXPECT_EQ(Service::Create(config, false), Status::ServiceCreateFailed);
    config.serviceName = Unicode("Line");
    config.displayName = Unicode("two\nlines");
    EXPECT_EQ(Service::Create(config, false), Status::ServiceCreateFailed);
    EXPECT_EQ(Service::Exists(Unicode("")), false);
    EXPECT_EQ(Service::Start(Unicode(""), 0, nullptr), Status::InvalidParameter);
    EXPECT_EQ(Service::Stop(Unicode(""), 1), Status::InvalidParameter);
    EXPECT_EQ(Service::Delete(Unicode("")), Status::InvalidParameter);
}

TEST_F(ServiceTest, DependenciesAreReadFromTheMultiString) {
    ServiceConfig config;
    const char16_t list[] = u"alpha\0beta\0\0ignored";
    config.dependencies = Buffer(list, sizeof(list));
    EXPECT_EQ(config.DependencyNames(), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(ServiceConfig().DependencyNames().empty());
}

TEST_F(ServiceTest, StartOfAMissingProgramFails) {
    const Unicode name("Missing");
    ASSERT_EQ(
        Service::CreateOwnProcessService(Unicode("/nonexistent/program run"), name, Unicode("M"), false), 0);
    testing::LogCapture capture;
    EXPECT_EQ(Service::Start(name, 0, nullptr), Status::ExternalFailure);
    EXPECT_TRUE(capture.Contains("StartServiceW failed with error 2"));
}

TEST_F(ServiceTest, DeletingARunningServiceWaitsForItsStop) {
    const Unicode name("Going");
    ASSERT_EQ(Service::CreateOwnProcessService(HelperCommand("sleep 60000"), name, Unicode("G"), false), 0);
    ASSERT_EQ(Service::Start(name, 0, nullptr), 0);
    ASSERT_EQ(Service::Delete(name), 0);
    // Marked: it can still be stopped, but not started or created again.
    EXPECT_EQ(Service::CreateOwnProcessService(HelperCommand("sleep 1"), name, Unicode("G"), false),
              Status::ServiceCreateFailed);
    const uint32_t pid = Query(name).processId;
    // The stop is asked for; once stopped the service is gone, so the poll that follows
    // usually finds no service (-5 (ExternalFailure)) rather than a stopped one.
    const Status stopped = Service::Stop(name, 5);
    EXPECT_TRUE(stopped == Status::ExternalFailure || stopped == Status::Success) << stopped.value;
    ASSERT_TRUE(Eventually([&] { return ProcessGone(pid); }));
    EXPECT_FALSE(Service::Exists(name));
    EXPECT_EQ(Service::CreateOwnProcessService(HelperCommand("sleep 1"), name, Unicode("G"), false), 0);
}

TEST_F(ServiceTest, ServicesByProcessAndHostLookup) {
    ASSERT_EQ(
        Service::CreateOwnProcessService(HelperCommand("sleep 60000"), Unicode("Up"), Unicode("U"), false),
        0);
    ASSERT_EQ(
        Service::CreateOwnProcessService(HelperCommand("sleep 60000"), Unicode("Down"), Unicode("D"), false),
        0);
    ASSERT_EQ(Service::Start(Unicode("Up"), 0, nullptr), 0);
    Service::ServicesByProcess services;
    ASSERT_EQ(Service::GetServicesByProcessId(&services, Platform::kServiceWin32), 0);
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services.begin()->first, Query(Unicode("Up")).processId);
    EXPECT_EQ(services.begin()->second, (std::vector<std::u16string>{u"Up"}));
    // No Windows service host here: the records name the service's process. For the test
    // (without NOTIFY_SOCKET and not in the records) the manager's process cannot be found,
    // so the answer is the unsure true and the services look-up decides.
    uint32_t pid = 0;
    EXPECT_EQ(Service::FindServiceHostPid(&pid), Status::NotFound);
    Service::ResetManagerPidForTesting();
    EXPECT_TRUE(Service::IsStartedByServiceManager(Query(Unicode("Up")).processId, 0));
    EXPECT_TRUE(Service::IsStartedByServiceManager(::getpid(), 0));
    EXPECT_EQ(Service::Stop(Unicode("Up"), 5), 0);
    EXPECT_EQ(Service::GetServicesByProcessId(&services, Platform::kServiceWin32), Status::ExternalFailure);
}

// A manager that lists one service host and keeps a service start-pending for ever.
class FakeManager final : public Platform::ServiceManager {
public:
    explicit FakeManager(std::atomic<int>* queries) : queries_(queries) {}
    Platform::ErrorCode Create(const Platform::ServiceDefinition&) override { return Platform::kErrorSuccess; }
    Platform::ErrorCode Check(const std::string&) override { return Platform::kErrorSuccess; }
    Platform::ErrorCode Delete(const std::string&) override { return Platform::kErrorSuccess; }
    Platform::ErrorCode Start(const std::string&, const std::vector<std::string>&) override { return Platform::kErrorSuccess; }
    Platform::ErrorCode Stop(const std::string&) override { return Platform::kErrorSuccess; }
    Platform::ErrorCode QueryStatus(const std::string&, ServiceStatusProcess* status) override {
        queries_->fetch_add(1);
        *status = ServiceStatusProcess();
        status->currentState = Platform::kServiceStartPending;
        status->waitHint = 0;
        return Platform::kErrorSuccess;
    }
    Platform::ErrorCode SetFailureActions(const std::string&, const Platform::ServiceFailureActions&) override {
        return Platform::kErrorSuccess;
    }
    Platform::ErrorCode QueryFailureActions(const std::string&, Platform::ServiceFailureActions*) override { return Platform::kErrorSuccess; }
    Platform::ErrorCode Enumerate(uint32_t, uint32_t, std::vector<Platform::ServiceEntry>* entries) override {
        Platform::ServiceEntry entry;
        entry.name = "cryptsvc";
        entry.status.processId = static_cast<uint32_t>(::getpid());
        entries->assign(1, entry);
        return Platform::kErrorSuccess;
    }
    Platform::ErrorCode QueryLaunchProtected(const std::string&, uint32_t*) override {
        return Platform::kErrorInvalidLevel;
    }

private:
    std::atomic<int>* queries_;
};

TEST_F(ServiceTest, StartPendingForEverEndsAtTheLimitWithoutSpinning) {
    std::atomic<int> queries{0};
    Service::SetManagerFactoryForTesting([&] { return std::make_unique<FakeManager>(&queries); });
    Service::SetStartTimeLimitForTesting(300);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Service::Start(Unicode("Pending"), 0, nullptr), Status::Timeout);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, std::chrono::milliseconds(280));  // the limit is counted in whole milliseconds
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_LE(queries.load(), 10);  // a wait hint of 0 still waits between queries
}

TEST_F(ServiceTest, StartedByServiceManagerComparesWithTheHostsParent) {
    std::atomic<int> queries{0};
    Service::SetManagerFactoryForTesting([&] { return std::make_unique<FakeManager>(&queries); });
    Service::ResetManagerPidForTesting();
    uint32_t pid = 0;
    ASSERT_EQ(Service::FindServiceHostPid(&pid), 0);  // "CryptSvc" ignoring case
    EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
    const uint32_t manager = static_cast<uint32_t>(::getppid());
    EXPECT_TRUE(Service::IsStartedByServiceManager(1, manager));
    EXPECT_FALSE(Service::IsStartedByServiceManager(1, manager + 1));
    EXPECT_TRUE(Service::IsStartedByServiceManager(static_cast<uint32_t>(::getpid()), 0));
    // A parent that cannot be looked up leaves it unsure: true, so that the alert's services
    // are still looked up.
    EXPECT_TRUE(Service::IsStartedByServiceManager(0x7FFFFFF0u, 0));

    // Without a manager nothing can be told either.
    Service::SetManagerFactoryForTesting([] { return std::unique_ptr<Platform::ServiceManager>(); });
    Service::ResetManagerPidForTesting();
    EXPECT_TRUE(Service::IsStartedByServiceManager(1, 12345));
    Service::ResetManagerPidForTesting();
}

TEST_F(ServiceTest, LaunchProtectionIsUnsupported) {
    ASSERT_EQ(Service::CreateOwnProcessService(HelperCommand("sleep 1"), Unicode("Any"), Unicode("A"), false),
              0);
    auto manager = Platform::OpenEmulatedServiceManager();
    uint32_t protection = 1;
    EXPECT_EQ(manager->QueryLaunchProtected("Any", &protection), Platform::kErrorInvalidLevel);
    EXPECT_EQ(protection, 0u);
    testing::LogCapture capture;
    EXPECT_FALSE(Service::IsPplSupported());
    EXPECT_FALSE(Service::IsPplSupported());
}

// The start time (field 22 of /proc/<pid>/stat) of a process.
std::string StartTime(pid_t pid) {
    const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int index = 3; index <= 22; ++index) fields >> field;
    return field;
}

// Still running and never reaped: no signal has ended it.
bool StillAlive(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// The record's word alone once decided which process the manager signalled: a status
// naming any live pid counted as running (with no identity record, or one naming another
// pid), so Stop sent SIGTERM to a stranger and QueryStatus reported it as the service; a
// garbage failure record aborted the process (unguarded std::stoul). Every such record is
// refused now: the service reads as stopped and nothing is signalled.
TEST_F(ServiceTest, ARecordNamingAStrangerIsNeverSignalled) {
    testing::SleepingChild stranger("60");
    ASSERT_TRUE(stranger.Started());
    const std::string pid = std::to_string(stranger.Pid());
    const std::string start = StartTime(stranger.Pid());
    const std::string self = std::to_string(::getpid()) + " " + StartTime(::getpid()) + "\n";
    const std::string running = "4 " + pid + " 0 " + pid + " 0 0\n";
    const Unicode name("Records");
    ASSERT_EQ(Service::CreateOwnProcessService(HelperCommand("sleep 60000"), name, Unicode("R"), false), 0);
    auto manager = Platform::OpenEmulatedServiceManager();
    ASSERT_NE(manager, nullptr);
    const std::string dir = Platform::StateDir() + "/services/records/";
    const struct {
        const char* what;
        std::string status;
        const char* identity;  // null: no identity record
        std::string identityText;
    } cases[] = {
        {"no identity record", running, nullptr, ""},
        {"identity of another pid", running, "", self},
        {"identity with another start time", running, "", pid + " 1\n"},
        {"empty identity", running, "", ""},
        {"non-numeric start time", running, "", pid + " soon\n"},
        {"overflowing start time", running, "", pid + " 99999999999999999999999\n"},
        // The identity is the stranger's own, so only the status's form can refuse it.
        {"empty status", "", "", pid + " " + start + "\n"},
        {"non-numeric status", "4 " + pid + " 0 x" + pid + " 0 0\n", "", pid + " " + start + "\n"},
        {"overflowing status", "4 " + pid + " 0 " + pid + "0000000000 0 0\n", "", pid + " " + start + "\n"},
        {"status with a tail", running.substr(0, running.size() - 1) + " 7\n", "", pid + " " + start + "\n"},
        {"state out of range", "9 " + pid + " 0 " + pid + " 0 0\n", "", pid + " " + start + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir + "status") << c.status;
        ::unlink((dir + "supervisor").c_str());
        if (c.identity != nullptr) std::ofstream(dir + "supervisor") << c.identityText;
        ServiceStatusProcess status;
        ASSERT_EQ(manager->QueryStatus("Records", &status), 0u);
        EXPECT_EQ(status.currentState, Platform::kServiceStopped);
        EXPECT_EQ(status.processId, 0u);
        EXPECT_FALSE(Service::IsRunning(name));
        EXPECT_EQ(manager->Stop("Records"), Platform::kErrorServiceNotActive);
        std::vector<Platform::ServiceEntry> active;
        EXPECT_EQ(manager->Enumerate(Platform::kServiceWin32, Platform::kServiceActive, &active), 0u);
        EXPECT_TRUE(active.empty());
        EXPECT_TRUE(StillAlive(stranger.Pid()));
    }

    // A refused record does not stand in the way of a start, nor does a garbage failure
    // record: it counts as no failure actions.
    const char* failures[] = {"", "reset=\n", "reset=abc\n", "reset=99999999999999999999\n",
                              "reset=1\naction=1,x\n", "reset=1\naction=1\n", "reset=1\nnonsense\n"};
    for (const char* failure : failures) {
        SCOPED_TRACE(failure);
        std::ofstream(dir + "failure") << failure;
        Platform::ServiceFailureActions actions;
        EXPECT_EQ(manager->QueryFailureActions("Records", &actions), Platform::kErrorInvalidData);
        EXPECT_TRUE(actions.actions.empty());
    }
    ASSERT_EQ(Service::Start(name, 0, nullptr), 0);
    EXPECT_NE(Query(name).processId, static_cast<uint32_t>(stranger.Pid()));
    EXPECT_EQ(Service::Stop(name, 5), 0);
    EXPECT_TRUE(StillAlive(stranger.Pid()));
}

// The service's notify socket, read from its environment.
std::string NotifySocketOf(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::string variable;
    while (std::getline(in, variable, '\0')) {
        if (variable.rfind("NOTIFY_SOCKET=", 0) == 0) return variable.substr(14);
    }
    return "";
}

// Neither service manager gave the service a notify socket, so the agent never took its
// service path: a failed start exited non-zero and the failure actions restarted it every
// 5 seconds for ever. Now the service reports as it would to a service control manager:
// start-pending until READY=1, stop-pending from STOPPING=1, its EXIT_STATUS kept as the
// service-specific exit code, and a run that reports its failed start and exits 0 is an
// ordinary stop that no failure action follows.
TEST_F(ServiceTest, AServiceReportsItsOwnStateOverItsNotifySocket) {
    auto manager = Platform::OpenEmulatedServiceManager();
    ASSERT_NE(manager, nullptr);
    Platform::ServiceFailureActions restart;
    restart.actions.push_back({Platform::kScActionRestart, 50});

    // A start that fails, reported as the agent's service main reports it.
    const Unicode failed("FailedStart");
    ASSERT_EQ(Service::CreateOwnProcessService(
                  HelperCommand("notify STOPPING=1 notify STATUS=Stopped|EXIT_STATUS=-33 exit 0"), failed,
                  Unicode("F"), true),
              0);
    ASSERT_EQ(manager->SetFailureActions("FailedStart", restart), 0u);
    ASSERT_EQ(manager->Start("FailedStart", {}), 0u);
    ASSERT_TRUE(Eventually([&] { return Query(failed).currentState == Platform::kServiceStopped; }))
        << DescribeService(root_, "FailedStart");
    EXPECT_TRUE(testing::StaysFalse([&] { return Query(failed).currentState != Platform::kServiceStopped; },
                                    std::chrono::milliseconds(300)));
    ServiceStatusProcess status = Query(failed);
    EXPECT_EQ(status.win32ExitCode, 0u);
    EXPECT_EQ(static_cast<int32_t>(status.serviceSpecificExitCode), -33);

    // Start-pending until it says it is ready; nobody but the service can say so.
    const Unicode slow("Slow");
    ASSERT_EQ(
        Service::CreateOwnProcessService(HelperCommand("silent sleep 60000"), slow, Unicode("S"), false), 0);
    Service::SetStartTimeLimitForTesting(300);
    EXPECT_EQ(Service::Start(slow, 0, nullptr), Status::Timeout);
    Service::SetStartTimeLimitForTesting(0);
    status = Query(slow);
    EXPECT_EQ(status.currentState, Platform::kServiceStartPending);
    ASSERT_GT(status.processId, 0u);
    const std::string socketName = NotifySocketOf(status.processId);
    ASSERT_EQ(socketName.rfind('@', 0), 0u) << socketName;
    ::setenv("NOTIFY_SOCKET", socketName.c_str(), 1);
    EXPECT_EQ(Platform::ServiceNotify::NotifyReady(), 0);
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_TRUE(
        testing::StaysFalse([&] { return Query(slow).currentState != Platform::kServiceStartPending; },
                            std::chrono::milliseconds(200)));
    ASSERT_EQ(Service::Stop(slow, 5), 0);

    // READY, then STOPPING while it winds down (once its start has seen it running), then
    // the end.
    const Unicode ready("Ready");
    const std::string proceed = root_ + "/proceed";
    ASSERT_EQ(Service::CreateOwnProcessService(
                  HelperCommand("silent sleep 100 notify READY=1 await " + proceed + " notify STOPPING=1 sleep 60000"),
                  ready, Unicode("R"), false),
              0);
    ASSERT_EQ(Service::Start(ready, 0, nullptr), 0);
    testing::WriteFile(proceed, "");
    EXPECT_TRUE(Eventually([&] { return Query(ready).currentState == Platform::kServiceStopPending; }));
    ASSERT_EQ(Service::Stop(ready, 5), 0);
}

// A service inherited the supervisor's ignored signals (SIGHUP, SIGINT, SIGPIPE) and the
// starter's loader variables, and what it left behind outlived it. It now starts with
// default signal handling, no LD_* variable, the manager's root and its own process
// group, which ends with it.
TEST_F(ServiceTest, AServiceStartsCleanAndTakesItsGroupWithIt) {
    ::setenv("LD_LIBRARY_PATH", "/nonexistent/gardelin", 1);
    const Unicode name("Clean");
    ASSERT_EQ(Service::CreateOwnProcessService(HelperCommand("grandchild 60000 sleep 60000"), name,
                                               Unicode("C"), false),
              0);
    const Status started = Service::Start(name, 0, nullptr);
    ::unsetenv("LD_LIBRARY_PATH");
    ASSERT_EQ(started, 0);
    const uint32_t pid = Query(name).processId;
    ASSERT_GT(pid, 0u);

    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> variables;
    for (std::string variable; std::getline(environ, variable, '\0');) variables.push_back(variable);
    EXPECT_TRUE(std::none_of(variables.begin(), variables.end(),
                             [](const std::string& v) { return v.rfind("LD_", 0) == 0; }));
    EXPECT_NE(std::find(variables.begin(), variables.end(), "CORVANE_ROOT=" + root_), variables.end());
    std::ifstream statusFile("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(statusFile, line);) {
        if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigBlk:", 0) == 0) {
            EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16), 0u) << line;
        }
    }
    EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));

    uint32_t grandchild = 0;
    ASSERT_TRUE(Eventually([&] {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        return static_cast<bool>(children >> grandchild);
    }));
    ASSERT_EQ(Service::Stop(name, 5), 0);
    EXPECT_TRUE(Eventually([&] { return ProcessGone(grandchild); }));
}

// The service manager could not be opened: GetServicesByProcessId and IsPplSupported log
// their own status, not the OpenSCManagerW line of OpenManager.
TEST_F(ServiceTest, EnumerationCallersLogOnlyTheirOwnStatusWithoutAManager) {
    Service::SetManagerFactoryForTesting([] {
        Platform::SetLastError(Platform::kErrorAccessDenied);
        return std::unique_ptr<Platform::ServiceManager>();
    });
    Service::ResetPplSupportForTesting();
    testing::LogCapture capture;
    Service::ServicesByProcess services;
    EXPECT_EQ(Service::GetServicesByProcessId(&services, Platform::kServiceWin32),
              Status::ScManagerOpenFailed);
    EXPECT_FALSE(Service::IsPplSupported());
    EXPECT_FALSE(capture.Contains("OpenSCManagerW"));
    EXPECT_TRUE(capture.Contains("PPL is unsupported"));
    EXPECT_TRUE(capture.Contains(std::string("(") + Status::ToString(Status::ScManagerOpenFailed) + ")"));
    // OpenManager itself still logs it.
    EXPECT_EQ(Service::OpenManager(), nullptr);
    EXPECT_TRUE(capture.Contains("OpenSCManagerW failed with error 5"));
    Service::ResetPplSupportForTesting();
}

}  // namespace
}  // namespace gardelin
