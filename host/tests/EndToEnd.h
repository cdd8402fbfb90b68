// What the end-to-end tests of event collection and protection share: their limits and
// the agent's milestone lines, the policies they run, a child run from the marked tmpfs, the
// stored documents read back, the evidence a failure prints, and the start and orderly stop
// of the driver program and the agent on a private root.
//
// Needs root (the driver refuses to run otherwise, and mounting needs it), fanotify
// permission groups and a tmpfs mount (Unsupported says which is missing). Only the tmpfs a
// test mounts is marked, so no other exec on the machine ever waits for the agent.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "datamodel/Map.h"
#include "driver/testing/TmpfsMount.h"
#include "foundation/Status.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/ProgramRun.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "host/tests/AgentProgram.h"
#include "platform/Descriptor.h"
#include "tests/peers/DocumentStorePeer.h"

#ifndef GARDELIN_DRIVER_PROGRAM
#error "GARDELIN_DRIVER_PROGRAM names the driver program the test runs beside the agent"
#endif

namespace gardelin::e2e {

using namespace std::chrono_literals;
using testing::AgentProgram;
using testing::DocumentStorePeer;
using testing::Eventually;
using testing::ProgramRun;

// Generous limits that only a broken build reaches: both programs run under the sanitizers.
inline constexpr auto kStartLimit = 60s;
inline constexpr auto kDocumentLimit = 60s;
inline constexpr auto kStopLimit = 60s;
inline constexpr auto kChildLimit = 30s;

inline constexpr char kDriverRunning[] = "corvane-gardelin-driver: running; SIGTERM or SIGINT unloads";
inline constexpr char kKernelConnected[] =
    "Policy action connect_kernel: success - Successfully connected to driver minifilter component";
inline constexpr char kProcessesRegistered[] = "running processes in the process cache";
// The first apply has ended: every event class it turned on is collected from here on.
inline constexpr char kMainExecution[] = "Starting Gardelin main execution";

// clang-format off
// The part every test policy shares: the store on the given port, the agent's and host's ids,
// and the one input's identity.
inline std::string PolicyHead(int port, const std::string& id, const std::string& name) {
    return "revision: 1\n"
           "output:\n"
           "  brindlebase:\n"
           "    hosts:\n"
           "      - 127.0.0.1:" + std::to_string(port) + "\n"
           "    protocol: http\n"
           "pellory:\n"
           "  agent:\n"
           "    id: 6c1ee8a5-0d54-4c1b-9a0e-4f3b2d1c0a01\n"
           "  host:\n"
           "    id: 9f2d7c4e-3b1a-4e8f-8c6d-5a4b3c2d1e0f\n"
           "inputs:\n"
           "  - id: " + id + "\n"
           "    name: " + name + "\n"
           "    revision: 1\n"
           "    data_stream:\n"
           "      namespace: default\n";
}

// The example policy cut down to what these tests need: the store on the given port, process
// events, file or security events as asked and every other class off, no wait for a
// management agent, and logged events delivered every second instead of every two minutes.
inline std::string Policy(int port, bool file = true, bool security = false, bool network = false, bool dns = false) {
    return PolicyHead(port, "events-end-to-end", "Events end to end") +
           "    policy:\n"
           "      strict: \"off\"\n"
           "      windows:\n"
           "        advanced:\n"
           "          agent:\n"
           "            connection_delay: 0\n"
           "          brindlebase:\n"
           "            delay: 1\n"
           "        events:\n"
           "          process: true\n"
           "          file: " + std::string(file ? "true" : "false") + "\n"
           "          network: " + std::string(network ? "true" : "false") + "\n"
           "          dns: " + std::string(dns ? "true" : "false") + "\n"
           "          dll_and_driver_load: false\n"
           "          registry: false\n"
           "          security: " + std::string(security ? "true" : "false") + "\n";
}
// clang-format on

// Runs `path` with `arguments` in a child of this process; the child's pid and exit code,
// the code nullopt when it had to be killed at the limit (an exec the agent never answered
// past the driver's own time-out would be a fault).
struct ChildRun {
    pid_t pid = -1;
    std::optional<int> exitCode;
};
inline ChildRun RunChild(const std::string& path, const std::vector<std::string>& arguments,
                         const std::string& directory = "") {
    std::vector<std::string> all{path};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ChildRun run;
    run.pid = ::fork();
    if (run.pid == 0) {
        if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(78);
        ::execv(path.c_str(), argv.data());
        ::_exit(errno == EPERM ? 77 : 78);
    }
    if (run.pid < 0) return run;
    int status = 0;
    if (!Eventually([&] { return ::waitpid(run.pid, &status, WNOHANG) == run.pid; },
                    std::chrono::duration_cast<std::chrono::milliseconds>(kChildLimit))) {
        ::kill(run.pid, SIGKILL);
        ::waitpid(run.pid, &status, 0);
        return run;
    }
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

// One stored document, parsed.
struct Document {
    std::string index;
    std::string source;
    Map map;
};

// The store's documents as they come: each Read hands `take` every document not handed yet,
// parsed (a document whose source lacks `needle`, when one is given, is passed over unparsed).
class NewDocuments {
public:
    explicit NewDocuments(const DocumentStorePeer& store) : store_(store) {}

    template <typename Take>
    void Read(Take&& take, const std::string& needle = std::string()) {
        const auto stored = store_.Documents();
        for (; examined_ < stored.size(); ++examined_) {
            if (!needle.empty() && stored[examined_].source.find(needle) == std::string::npos) continue;
            Document document{stored[examined_].index, stored[examined_].source, Map()};
            if (document.map.FromJson(document.source) != Status::Success) continue;
            take(document);
        }
    }

private:
    const DocumentStorePeer& store_;
    size_t examined_ = 0;
};

inline std::string Text(const Map& map, const char* path) {
    std::string text;
    return Map::GetStringByPath(map, path, &text) == Status::Success ? text : std::string("<missing>");
}

inline std::optional<uint32_t> Number(const Map& map, const char* path) {
    uint32_t value = 0;
    if (Map::GetU32ByPath(map, path, &value) != Status::Success) return std::nullopt;
    return value;
}

// The texts of the array `key` in the object at `path` ("event", "category").
inline std::vector<std::string> List(const Map& map, const char* path, const char* key) {
    Map object;
    std::vector<std::string> list;
    if (Map::GetMapByPath(map, path, &object) != Status::Success) return {"<missing>"};
    if (object.GetStringList(key, &list) != Status::Success) return {"<missing>"};
    return list;
}

// Whether a document is the process event of `pid` with event.action `action`.
inline bool IsProcessEvent(const Document& document, pid_t pid, const char* action) {
    return document.index.find("events.process") != std::string::npos &&
           Number(document.map, "process.pid") == static_cast<uint32_t>(pid) &&
           Text(document.map, "event.action") == action;
}

// The start document of `pid`, once it arrives.
inline bool StartDocumented(const DocumentStorePeer& store, pid_t pid) {
    return Eventually(
        [&] {
            for (const auto& stored : store.Documents()) {
                Document document{stored.index, stored.source, Map()};
                if (document.map.FromJson(document.source) == Status::Success &&
                    IsProcessEvent(document, pid, "start")) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
}

inline bool IsFileEvent(const Document& document, const std::string& path) {
    return document.index.find("events.file") != std::string::npos && Text(document.map, "file.path") == path;
}

// What a failure needs to be understood: the documents about the tmpfs in full, how many
// others of each index the store holds, the agent's lines about the tmpfs, and the ends of
// both programs' logs.
inline std::string Evidence(const DocumentStorePeer& store, ProgramRun& agent, ProgramRun& driver,
                            const std::string& mountPath) {
    std::ostringstream out;
    out << "documents about " << mountPath << ":\n";
    std::map<std::string, size_t> others;
    for (const auto& stored : store.Documents()) {
        if (stored.source.find(mountPath) != std::string::npos) {
            out << "  " << stored.index << " " << stored.source << "\n";
        } else {
            ++others[stored.index];
        }
    }
    out << "other documents:\n";
    for (const auto& [index, count] : others) out << "  " << count << " in " << index << "\n";
    const std::string agentLog = agent.Output();
    out << "agent lines about " << mountPath << ":\n";
    std::istringstream lines(agentLog);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(mountPath) != std::string::npos) out << "  " << line << "\n";
    }
    const auto tail = [](const std::string& text) {
        constexpr size_t kTail = 12000;
        return text.size() > kTail ? "..." + text.substr(text.size() - kTail) : text;
    };
    out << "driver log:\n" << tail(driver.Output()) << "\nagent log:\n" << tail(agentLog);
    return out.str();
}

// The agent stops in order, then the driver unloads; each must end cleanly.
inline void StopInOrder(const DocumentStorePeer& store, ProgramRun& agent, ProgramRun& driver, const std::string& mount) {
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit)), 0)
        << Evidence(store, agent, driver, mount);
    driver.Signal(SIGTERM);
    EXPECT_EQ(driver.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit)), 0) << driver.Output();
}

// Why these tests cannot run here; empty when they can.
inline std::string Unsupported() {
    if (::geteuid() != 0) return "the driver program runs as root only";
    Platform::Descriptor probe(::fanotify_init(FAN_CLASS_CONTENT, O_RDONLY));
    if (probe.Get() < 0)
        return std::string("fanotify permission groups are refused here: ") + std::strerror(errno);
    probe.Reset();
    return {};
}

// A copy, not a link: an exec must open a file on the marked filesystem.
inline std::string PlaceProgram(const driver::testing::TmpfsMount& mount, const char* from, const char* name) {
    const std::string path = mount.Path() + "/" + name;
    std::filesystem::copy_file(from, path);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
}

// A program the test blocks by its digest: the file's bytes made this run's own (UniqueBytes).
inline std::string PlaceUniqueProgram(const driver::testing::TmpfsMount& mount, const char* from, const char* name) {
    const std::string path = mount.Path() + "/" + name;
    testing::WriteFile(path, testing::UniqueBytes(from), {.mode = 0755});
    return path;
}

// The private root: root's, not writable by others, the policy 0600 in the installation
// tree; no handshake secret file, so both programs use the built-in default.
inline void PreparePrivateRoot(const std::string& root, const std::string& policy) {
    ::chmod(root.c_str(), 0755);
    const std::string installation = root + "/opt/Corvane/Gardelin";
    std::filesystem::create_directories(installation);
    const std::string policyPath = installation + "/corvane-gardelin.yaml";
    std::ofstream(policyPath) << policy;
    ::chmod(policyPath.c_str(), 0600);
}

// The driver on the real feed, marking the tmpfs alone, ready for the agent.
inline bool DriverListening(ProgramRun& driver, const std::string& root) {
    return driver.WaitForOutput(kDriverRunning, kStartLimit) && Eventually([&] {
               return std::filesystem::is_socket(root + "/run/corvane-gardelin/NetTx32Port");
           });
}

inline std::string AccountName(uid_t uid) {
    const passwd* account = ::getpwuid(uid);
    return account != nullptr && account->pw_name != nullptr ? account->pw_name : "<no account>";
}

// The loopback store, a private root with the process-events policy, the driver program
// marking the mount alone and the agent at `logLevel`, started in that order for one test;
// Ready() once the agent's first apply is over (else Evidence() says what went wrong).
class ProcessEventsRun {
public:
    // `execCgroup`: the cgroup v2 whose starts outside the marks the driver follows (its exec
    // program reads every exec's arguments there), or "none".
    // `driverOptions` are added to the driver's command line.
    ProcessEventsRun(const std::string& mountPath, const std::string& name, const std::string& logLevel,
                     const std::string& execCgroup = "none", const std::vector<std::string>& driverOptions = {})
        : mount_(mountPath), rootDir_(name + "-root", testing::TempDir::ShortPath{}), logs_(name + "-logs") {
        if (!store_.Start()) return;
        const std::string root = rootDir_.Path();
        PreparePrivateRoot(root, Policy(store_.Port(0), false));
        std::vector<std::string> driverLine{"--root", root, "--real-feed", "--mark", mountPath, "--exec-cgroup", execCgroup};
        driverLine.insert(driverLine.end(), driverOptions.begin(), driverOptions.end());
        driver_ = std::make_unique<ProgramRun>(GARDELIN_DRIVER_PROGRAM, root, std::move(driverLine), logs_ / "driver.txt");
        if (!DriverListening(*driver_, root)) return;
        agent_ = std::make_unique<AgentProgram>(root, std::vector<std::string>{"run", "--log", "stderr", "--log-level", logLevel},
                                                logs_ / "agent.txt");
        ready_ = agent_->WaitForOutput(kMainExecution, kStartLimit);
    }

    bool Ready() const { return ready_; }
    std::string Evidence() {
        if (!agent_) return driver_ ? driver_->Output() : "the document store did not start";
        return e2e::Evidence(store_, *agent_, *driver_, mount_);
    }
    const DocumentStorePeer& Store() const { return store_; }
    AgentProgram& Agent() { return *agent_; }
    ProgramRun& Driver() { return *driver_; }
    std::string Root() const { return rootDir_.Path(); }

    // The agent started again on the same root (after it stopped), logging to `log`; true once
    // its first apply is over.
    bool StartAgentAgain(const std::string& logLevel, const char* log) {
        agent_ = std::make_unique<AgentProgram>(
            rootDir_.Path(), std::vector<std::string>{"run", "--log", "stderr", "--log-level", logLevel}, logs_ / log);
        return ready_ = agent_->WaitForOutput(kMainExecution, kStartLimit);
    }

private:
    std::string mount_;
    DocumentStorePeer store_;
    testing::TempDir rootDir_;
    testing::TempDir logs_;
    std::unique_ptr<ProgramRun> driver_;
    std::unique_ptr<AgentProgram> agent_;
    bool ready_ = false;
};

}  // namespace gardelin::e2e
