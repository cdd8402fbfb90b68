// Malware scoring end to end: the real driver program on its real feed, marking only a tmpfs
// this test mounts, the agent's driver link in this process, the document output delivering
// to a loopback document store, and the FileScore service with a model made for the test
// (one leaf scoring every file 0.5, so the threshold decides the verdict).
//
// - A PE image written into the tmpfs by another process is reported by the driver, queued,
//   scored by a worker and, benign, remembered: its process start is then allowed without
//   scoring; after a new write the file is scored again.
// - Under prevention a malicious process start is refused, the file is quarantined and the
//   "Malware Prevention Alert" (sent by the quarantine manager after its attempt) reaches the
//   store; under detection the start goes ahead and the "Malware Detection Alert" comes by
//   the alert road.
//
// - A blocked program reached around the marks (named as a script's interpreter, run from an
//   overlay of the marked filesystem, or from a memfd by a binary-format handler) is refused,
//   or ended where no mark could hold it, and alerted with the digest of its own bytes.
//
// Needs root (the driver program runs only as root, mounting needs it) and fanotify; skips
// where either is refused. Process starts are injected into the driver's simulation, or are
// execs of the test's own on its tmpfs and in its own cgroup, so no other exec of the machine
// ever waits for this test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collection/CompletionPort.h"
#include "collection/tests/ProcessCron.h"
#include "config/PolicyManager.h"
#include "datamodel/DataStreamDefaults.h"
#include "datamodel/DocumentContext.h"
#include "datamodel/Map.h"
#include "driver/testing/DriverProgram.h"
#include "driver/testing/TmpfsMount.h"
#include "fileanalysis/YaraLib.h"
#include "foundation/Strings.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/ProgramRun.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/TestCgroup.h"
#include "foundation/testing/Wait.h"
#include "foundation/testing/WallClockAhead.h"
#include "outputs/BrindlebaseComms.h"
#include "outputs/tests/DocumentOutputTestSupport.h"
#include "platform/Descriptor.h"
#include "platform/Paths.h"
#include "protection/FileScore.h"
#include "protection/FileScoreEvent.h"
#include "protection/QuarantineManager.h"
#include "protection/VerdictCache.h"
#include "protection/tests/FileScoreTestSupport.h"
#include "tests/peers/ArtifactServerPeer.h"
#include "tests/peers/DocumentStorePeer.h"

#ifndef GARDELIN_EXEC_ROAD_PROGRAM
#error "GARDELIN_EXEC_ROAD_PROGRAM names the program that takes the roads around the marks"
#endif

namespace gardelin {
namespace {

using namespace std::chrono_literals;
using driver::testing::ScopedProcessCron;
using testing::DocumentStorePeer;
using testing::Eventually;
using testing::LogCapture;

constexpr auto kScoreLimit = 30000ms;
constexpr auto kDeliveryLimit = 30000ms;
constexpr char kAllowed[] = "status=0x00000000";
// The creation status of a start the agent refused.
constexpr char kRefused[] = "status=0xC0000906";

// Writes (or appends) the bytes from a child process: the driver never reports its own
// agent's writes.
bool WriteFromChild(const std::string& path, const std::vector<uint8_t>& bytes, bool append) {
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    const pid_t child = ::fork();
    if (child == 0) {
        Platform::Descriptor fd(::open(path.c_str(), flags, 0755));
        if (!fd.Valid()) ::_exit(1);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
            if (wrote <= 0) ::_exit(2);
            done += static_cast<size_t>(wrote);
        }
        ::_exit(fd.Close() == 0 ? 0 : 3);
    }
    if (child < 0) return false;
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Text(const Map& map, const char* path) {
    std::string text;
    return Map::GetStringByPath(map, path, &text) == Status::Success ? text : std::string("<missing>");
}

// What the stand-in for a handler's program is told to sleep: as long as a verdict may take to
// come, so that one ended early is told from one that ran to its end by its exit alone.
std::string HandlerSeconds() {
    return std::to_string(testing::Scaled(std::chrono::seconds(20)).count() / 1000);
}

std::vector<std::string> EventTypes(const Map& map) {
    Map event;
    std::vector<std::string> list;
    if (Map::GetMapByPath(map, "event", &event) != Status::Success) return {};
    (void)event.GetStringList("type", &list);
    return list;
}

// The tmpfs as a volume of its own (the machine's volume list holds block devices only), so
// that the quarantine keeps its directory on it.
class MountVolumes : public QuarantineVolumes {
public:
    explicit MountVolumes(std::string root) : root_(std::move(root)) {}
    Status ListVolumeRoots(std::vector<Unicode>* out) override {
        out->push_back(Unicode(root_));
        return Status::Success;
    }

private:
    std::string root_;
};

class FileScoreEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the driver program runs as root only";
        Platform::Descriptor probe(::fanotify_init(FAN_CLASS_CONTENT, O_RDONLY));
        if (probe.Get() < 0)
            GTEST_SKIP() << "fanotify permission groups are refused here: " << std::strerror(errno);
        probe.Reset();
        mount_ = std::make_unique<driver::testing::TmpfsMount>("filescore-mount");
        if (!mount_->Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        ready_ = true;

        PolicyManager::Instance().ResetForTesting();
        ASSERT_TRUE(cron_.Started());
        // The process-wide YARA engine, as the run function makes it: the PE features scan
        // every image with the model's rules.
        if (YaraLib::Get() == nullptr) {
            ASSERT_EQ(YaraLib::Create(), Status::Success);
        }
        SetScoringCopyDirectoryForTesting(Unicode(copies_.Path()));
        ::chmod(root_.Path().c_str(), 0755);
        Platform::SetRoot(root_.Path());

        ASSERT_TRUE(store_.Start());
        // The document log keys its stores by the host.
        DocumentContext::SetHostId("filescore-end-to-end");
        testing::StartOutputPlugins(outputDir_.Path());
        Map outputResponse;
        ASSERT_EQ(BrindlebaseComms::OnConfig(testing::OutputSettings({store_.Url(0)}), nullptr, &outputResponse),
                  Status::Success);
        // The alerts' data stream, as the policy's output section publishes it.
        DocumentContext::SetDataStreams({{1, Kordex::DefaultDataStreamType(1)}},
                                        {{1, Kordex::DefaultDataStreamDataset(1)}}, {{1, "default"}});

        ASSERT_TRUE(cgroup_.Ok()) << cgroup_.Path() << ": " << std::strerror(errno);
        std::vector<std::string> arguments{"--root", root_.Path(), "--real-feed", "--mark", mount_->Path(),
                                           "--exec-cgroup", cgroup_.Path(), "--test-injection",
                                           "--message-timeout-ms", "8000"};
        if (reportOutside_) arguments.insert(arguments.end(), {"--outside-marks", "report"});
        driver_ = std::make_unique<driver::testing::DriverProgramRun>(root_.Path(), std::move(arguments),
                                                                      logs_ / "driver.txt");
        ASSERT_TRUE(driver_->WaitForOutput(driver::testing::kDriverRunningLine, 60s)) << driver_->Output();
        ASSERT_TRUE(Eventually(driver::testing::DriverSocketsExist)) << driver_->Output();
        device_ = std::make_unique<driver::testing::Authenticated>();
        ASSERT_TRUE(device_->Ok()) << device_->Failure();
        ASSERT_EQ(CompletionPort::Start(), Status::Success);
        ASSERT_EQ(CompletionPort::StartFileWriteEvents(), Status::Success);
        ASSERT_EQ(FileScore::Instance().Start(), Status::Success);
        QuarantineManager::SetVolumesForTesting(SharedHandle<QuarantineVolumes>(MakeShared<MountVolumes>(mount_->Path())));
    }

    void TearDown() override {
        if (!ready_) return;
        Map response;
        ArtifactContents none;
        (void)FileScore::Instance().OnConfig(testing::ScoreSettings("off"), &none, &response);
        (void)FileScore::Instance().Stop();
        CompletionPort::Shutdown();
        device_.reset();
        if (driver_) {
            driver_->Signal(SIGTERM);
            (void)driver_->Wait(30s);
        }
        testing::StopOutputPlugins();
        DocumentContext::SetDataStreams({}, {}, {});
        DocumentContext::SetHostId("");
        SetScoringCopyDirectoryForTesting(Unicode(""));
        PolicyManager::Instance().ResetForTesting();
        Platform::SetRoot("");
    }

    static Map Apply(const std::string& mode, double threshold) {
        ArtifactContents artifacts = testing::ModelArtifacts(threshold);
        Map response;
        EXPECT_EQ(FileScore::Instance().OnConfig(testing::ScoreSettings(mode), &artifacts, &response),
                  Status::Success);
        return response;
    }

    // A process start of the image, answered by the agent through the driver.
    std::string Start(uint32_t processId, const std::string& image) {
        const std::string line = "create pid=" + std::to_string(processId) +
                                 " ppid=1 session=1 image=" + driver::testing::Hex(image);
        return driver::testing::InjectOnce(line, 20000);
    }

    // The first stored alert about the path, once it arrives.
    std::optional<Map> AlertFor(const std::string& path) {
        std::optional<Map> found;
        Eventually(
            [&] {
                for (const auto& stored : store_.Documents()) {
                    if (stored.index.find("alerts") == std::string::npos) continue;
                    Map document;
                    if (document.FromJson(stored.source) != Status::Success) continue;
                    if (Text(document, "file.path") != path) continue;
                    found = std::move(document);
                    return true;
                }
                return false;
            },
            kDeliveryLimit);
        return found;
    }

    std::string Evidence() { return "driver log:\n" + (driver_ ? driver_->Output() : std::string()); }

    // gardelin-exec-road in the test's cgroup: its exit code once it ends.
    int Road(std::vector<std::string> arguments) {
        testing::ProgramRun run(GARDELIN_EXEC_ROAD_PROGRAM, root_.Path(), std::move(arguments),
                                logs_ / "road.txt", {.cgroupProcs = cgroup_.Procs()});
        return run.Wait(60s);
    }

    // The driver only reports the starts outside its marks (--outside-marks report).
    bool reportOutside_ = false;
    bool ready_ = false;
    std::unique_ptr<driver::testing::TmpfsMount> mount_;
    // The driver's sockets live under the root: a short path keeps them within the 108 bytes
    // of a socket address however long $TMPDIR is.
    testing::TempDir root_{"filescore-root", testing::TempDir::ShortPath{}};
    testing::TempDir logs_{"filescore-logs"};
    testing::TempDir outputDir_{"filescore-output"};
    testing::TempDir copies_{"filescore-copies"};
    // On time unless a test sets it ahead: the driver's questions carry its own clock's time,
    // and a clock ahead makes every one of them late.
    testing::WallClockAhead clock_{0};
    ScopedProcessCron cron_;
    gardelin::testing::TestCgroup cgroup_{"gardelin-filescore"};
    DocumentStorePeer store_;
    std::unique_ptr<driver::testing::DriverProgramRun> driver_;
    std::unique_ptr<driver::testing::Authenticated> device_;
};

TEST_F(FileScoreEndToEndTest, AWrittenExecutableIsScoredOnceAndItsStartAllowedFromTheVerdictCache) {
    Apply("detect", testing::kBenignThreshold);
    const std::string path = mount_->Path() + "/tool.exe";
    const std::string classifying = "Classifying File path: " + path;
    LogCapture log(Logging::Debug);

    // Judged as if long after the write, once the file has settled: the verdict is kept.
    clock_.Set(60);
    ASSERT_TRUE(WriteFromChild(path, testing::PeImage(false), false));
    ASSERT_TRUE(Eventually([&] { return FileScore::Instance().Verdicts().Lookup(Unicode(path)) != 0; }, kScoreLimit))
        << Evidence();
    EXPECT_EQ(log.Count(classifying), 1u);
    clock_.Set(0);

    EXPECT_EQ(Start(61001, path), kAllowed) << Evidence();
    EXPECT_EQ(log.Count(classifying), 1u) << "a start from the verdict cache is not scored again";

    // A new write makes the file a stranger again: the report takes it out of the cache and
    // the worker scores it anew.
    ASSERT_TRUE(WriteFromChild(path, {0, 0, 0, 0}, true));
    EXPECT_TRUE(Eventually([&] { return log.Count(classifying) >= 2; }, kScoreLimit)) << Evidence();
    EXPECT_EQ(Start(61002, path), kAllowed) << Evidence();
    // Nothing benign was ever alerted.
    EXPECT_FALSE(log.Contains("Sending alert for [" + path + "]"));
}

TEST_F(FileScoreEndToEndTest, PreventionRefusesAMaliciousStartQuarantinesTheFileAndAlerts) {
    Apply("prevent", testing::kMaliciousThreshold);
    const std::string path = mount_->Path() + "/dropper.exe";
    testing::WriteFile(path, testing::PeImage(false));
    LogCapture log(Logging::Debug);

    // The alert was built before the answer went, so a slow alert held up the start past
    // the driver's wait (which then let it go). Held here, it must not delay the refusal; and
    // built after the answer, it tells what the answer did even when the mode has changed
    // meanwhile.
    testing::HeldAlerts held;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(Start(62001, path), kRefused) << Evidence();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "the answer waited for the alert";
    Apply("detect", testing::kMaliciousThreshold);
    held.Release();
    const std::optional<Map> alert = AlertFor(path);
    ASSERT_TRUE(alert.has_value()) << Evidence();
    EXPECT_EQ(Text(*alert, "message"), "Malware Prevention Alert");
    EXPECT_EQ(Text(*alert, "event.action"), "execution");
    const std::vector<std::string> types = EventTypes(*alert);
    EXPECT_NE(std::find(types.begin(), types.end(), "denied"), types.end());
    // The quarantine manager sent it, after taking the file away.
    bool quarantined = false;
    EXPECT_EQ(Map::GetBoolByPath(*alert, "file.Ext.quarantine_result", &quarantined), Status::Success);
    EXPECT_TRUE(quarantined);
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(path); }, kScoreLimit));
    EXPECT_TRUE(log.Contains("Sending user notification for " + path));
}

TEST_F(FileScoreEndToEndTest, DetectionAllowsAMaliciousStartAndAlertsByTheAlertRoad) {
    Apply("detect", testing::kMaliciousThreshold);
    const std::string path = mount_->Path() + "/suspect.exe";
    testing::WriteFile(path, testing::PeImage(false));
    LogCapture log(Logging::Debug);

    EXPECT_EQ(Start(63001, path), kAllowed) << Evidence();
    const std::optional<Map> alert = AlertFor(path);
    ASSERT_TRUE(alert.has_value()) << Evidence();
    EXPECT_EQ(Text(*alert, "message"), "Malware Detection Alert");
    const std::vector<std::string> types = EventTypes(*alert);
    EXPECT_NE(std::find(types.begin(), types.end(), "allowed"), types.end());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(log.Contains("Sending user notification for " + path));
    // A malicious file is never remembered.
    EXPECT_EQ(FileScore::Instance().Verdicts().Lookup(Unicode(path)), 0);
}

// A byte that is not UTF-8 in a file name must not let a program run unscored, as records
// carrying the name in a form the agent cannot turn back into the file would ("Failed to
// load ... into memory", then "allowed due to processing result"). Every hostile name goes
// from the driver's real feed to the agent's open and back: each written file is scored, and
// under prevention each start of it is refused.
TEST_F(FileScoreEndToEndTest, HostileNamesAreScoredAndTheirStartsRefused) {
    const std::string dir = mount_->Path() + "/";
    // A record carries at most 1,023 UTF-16 units of a path (longer ones are cut, and only a
    // process's image is found again, from the process itself), so the long path is the
    // longest a record holds whole; the mapping itself is tested with longer ones. A
    // component holds at most 255 bytes, so it is made of nested directories.
    constexpr size_t kLongPath = 1000;
    std::string deep = dir;
    while (deep.size() + 250 < kLongPath) {
        deep += std::string(200, 'd') + "/";
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << std::strerror(errno);
    }
    const std::string names[] = {
        dir + "bad\xff.exe",
        dir + "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.exe",
        dir + "new\nline.exe",
        dir + "q\"uo\\nte\\x.exe",
        dir + "cut\xe2\x82.exe",
        deep + std::string(kLongPath - deep.size() - 4, 'n') + ".exe",
    };
    // Written by another process: the driver's file-change record leads the worker to the
    // file, and the benign verdict is remembered under the very name (judged as if once the
    // file had settled).
    Apply("detect", testing::kBenignThreshold);
    clock_.Set(60);
    for (const std::string& path : names) {
        ASSERT_TRUE(WriteFromChild(path, testing::PeImage(false), false)) << path.size();
        const Unicode wire(Strings::FileNameToWide(path));
        EXPECT_TRUE(Eventually([&] { return FileScore::Instance().Verdicts().Lookup(wire) != 0; }, kScoreLimit))
            << "not scored: " << path.size() << " bytes\n" << Evidence();
    }
    // Started: the driver's process record leads the agent to the file, which is scored
    // malicious and its start refused.
    clock_.Set(0);
    Apply("prevent", testing::kMaliciousThreshold);
    uint32_t pid = 64001;
    for (const std::string& path : names) {
        testing::WriteFile(path, testing::PeImage(false));
        EXPECT_EQ(Start(pid++, path), kRefused) << path.size() << " bytes\n" << Evidence();
    }
    // The alert shows the name that is not UTF-8 in the escaped form of such text: each such
    // byte as "\x" and two hex digits.
    EXPECT_TRUE(AlertFor(dir + "bad\\xff.exe").has_value()) << Evidence();
}

// A blocked program reached around the marks ran. Named on a script's "#!" line it took the
// script's verdict; run from an overlay whose lower layer is on the marked filesystem, or from
// a memfd by a binary-format handler a user registered, it was judged by a path that named no
// file the agent could read (or none at all), its digest missing, and let through. Each is now
// refused, or ended where no mark could hold it, and alerted with the digest of its own bytes.
TEST_F(FileScoreEndToEndTest, ABlockedProgramReachedAroundTheMarksIsRefusedAndAlertedByItsBytes) {
    Apply("prevent", testing::kMaliciousThreshold);
    const std::string mark = mount_->Path();
    const std::vector<uint8_t> image = testing::PeImage(false);
    const std::string digest =
        testing::ArtifactServerPeer::Sha256Hex(std::string(image.begin(), image.end()));
    testing::WriteFile(mark + "/interpreter.exe", image);
    ::chmod((mark + "/interpreter.exe").c_str(), 0755);
    std::ofstream(mark + "/script.sh") << "#!" << mark << "/interpreter.exe\n";
    ::chmod((mark + "/script.sh").c_str(), 0755);
    ASSERT_EQ(::mkdir((mark + "/lower").c_str(), 0755), 0);
    testing::WriteFile(mark + "/lower/layered.exe", image);
    ::chmod((mark + "/lower/layered.exe").c_str(), 0755);
    testing::TempDir outside("filescore-outside");
    ::chmod(outside.Path().c_str(), 0777);
    const std::string program = outside.Path() + "/memfd.exe";
    testing::WriteFile(program, image);
    ::chmod(program.c_str(), 0644);
    const std::string handler = outside.Path() + "/gardelin-handler";
    std::filesystem::copy_file(GARDELIN_EXEC_ROAD_PROGRAM, handler);
    ::chmod(handler.c_str(), 0755);
    testing::TempDir work("filescore-overlay");
    ::chmod(work.Path().c_str(), 0777);

    constexpr int kRefusedExec = 77;
    constexpr int kEnded = 128 + SIGKILL;
    struct Case {
        const char* name;
        std::vector<std::string> road;
        int outcome;
        std::string alerted;  // the alert's file path
    } cases[] = {
        {"named as a script's interpreter",
         {"run", mark + "/script.sh"},
         kRefusedExec,
         mark + "/interpreter.exe"},
        {"run from an overlay of the marked filesystem",
         {"overlay", mark + "/lower", work.Path(), "layered.exe"},
         kRefusedExec,
         "/layered.exe"},
        // The handler lives until it is ended, as long as a prompt verdict may take.
        {"run from a memfd by a handler", {"memfd", program, handler, HandlerSeconds()}, kEnded, "/memfd:program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Road(c.road), c.outcome) << Evidence();
        const std::optional<Map> alert = AlertFor(c.alerted);
        ASSERT_TRUE(alert.has_value()) << Evidence();
        EXPECT_EQ(Text(*alert, "message"), "Malware Prevention Alert");
        EXPECT_EQ(Text(*alert, "file.hash.sha256"), digest);
    }
}

}  // namespace
}  // namespace gardelin

namespace gardelin {
namespace {

class FileScoreReportOutsideTest : public FileScoreEndToEndTest {
protected:
    void SetUp() override {
        reportOutside_ = true;
        FileScoreEndToEndTest::SetUp();
    }
};

// With its marks narrowed (make run with GARDELIN_RUN_MARKS, beside other people's work), the
// driver still ended every start outside the marks the agent refused, on any filesystem of the
// machine, and the agent quarantined the file: other users' programs were killed and their
// files moved. A driver told to only report those starts now lets them run; the agent alerts
// on them as detections and leaves their files where they are, while a start on the marks is
// still refused and its file quarantined.
TEST_F(FileScoreReportOutsideTest, AStartOutsideTheMarksIsDetectedNeverEndedNorMoved) {
    Apply("prevent", testing::kMaliciousThreshold);
    const std::vector<uint8_t> image = testing::PeImage(false);
    testing::TempDir outside("filescore-report-outside");
    ::chmod(outside.Path().c_str(), 0777);
    const std::string handler = outside.Path() + "/gardelin-handler";
    std::filesystem::copy_file(GARDELIN_EXEC_ROAD_PROGRAM, handler);
    ::chmod(handler.c_str(), 0755);
    const std::string stranger = outside.Path() + "/stranger.exe";
    const std::string held = mount_->Path() + "/held.exe";
    for (const std::string& path : {stranger, held}) {
        testing::WriteFile(path, image);
        ::chmod(path.c_str(), 0755);
    }
    LogCapture log(Logging::Debug);

    constexpr int kRefusedExec = 77;
    constexpr int kHandlerRan = 55;
    struct Case {
        const char* name;
        std::vector<std::string> road;
        int outcome;
        std::string alerted;
        const char* message;
    } cases[] = {
        {"a file outside the marks, run by a handler",
         {"handled", stranger, handler, "1"},
         kHandlerRan,
         stranger,
         "Malware Detection Alert"},
        {"a memfd, run by a handler", {"memfd", stranger, handler, "1"}, kHandlerRan, "/memfd:program",
         "Malware Detection Alert"},
        {"a file on the marks", {"handled", held, handler, "1"}, kRefusedExec, held, "Malware Prevention Alert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Road(c.road), c.outcome) << Evidence();
        const std::optional<Map> alert = AlertFor(c.alerted);
        ASSERT_TRUE(alert.has_value()) << Evidence();
        EXPECT_EQ(Text(*alert, "message"), c.message);
        const std::vector<std::string> types = EventTypes(*alert);
        const char* type = c.outcome == kHandlerRan ? "allowed" : "denied";
        EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
    }
    EXPECT_EQ(testing::ReadFile(stranger), std::string(image.begin(), image.end()))
        << "a file outside the marks was moved";
    EXPECT_FALSE(log.Contains("Successfully quarantined file: " + stranger));
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(held); }, kScoreLimit))
        << "a refused file on the marks stays quarantined";
    EXPECT_EQ(driver_->Output().find("must not run: ended"), std::string::npos) << Evidence();
}

}  // namespace
}  // namespace gardelin
