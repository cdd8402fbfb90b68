// The FileScore service without the driver: the "fileScore" section's mode transitions with
// their policy actions and hooks, the artifact validators, restarting, the work queue's
// refusals and re-queues, and the synchronous decisions called as the driver link calls them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collection/SyncKernelMessageManager.h"
#include "collection/tests/ProcessCron.h"
#include "config/PolicyManager.h"
#include "fileanalysis/YaraLib.h"
#include "foundation/File.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/ProgramRun.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/TestCgroup.h"
#include "foundation/testing/Wait.h"
#include "foundation/testing/WallClockAhead.h"
#include "protection/FileScore.h"
#include "protection/FileScoreEvent.h"
#include "protection/FileScoreQueue.h"
#include "protection/MalwareModel.h"
#include "protection/VerdictCache.h"
#include "platform/Descriptor.h"
#include "platform/FileLease.h"
#include "protection/tests/FileScoreTestSupport.h"

namespace gardelin {
namespace {

namespace Sync = SyncKernelMessageManager;
using driver::testing::ScopedProcessCron;
using gardelin::testing::WriteFile;
using testing::ActionOf;
using testing::Eventually;
using testing::LogCapture;
using testing::ModelArtifacts;
using testing::ScoreSettings;
using namespace std::chrono_literals;

// Above the kernel's largest pid: names no process, whatever runs beside the tests.
constexpr uint32_t kNoSuchPid = 0x40000020;

bool AllHooksEnabled() {
    return Sync::HasEnabledPreCallback(Sync::kProcessCreation) && Sync::HasEnabledPreCallback(Sync::kFileModified) &&
           Sync::HasEnabledPreCallback(Sync::kFileOpen);
}

bool AnyHookEnabled() {
    return Sync::HasEnabledPreCallback(Sync::kProcessCreation) || Sync::HasEnabledPreCallback(Sync::kFileModified) ||
           Sync::HasEnabledPreCallback(Sync::kFileOpen);
}

class FileScoreServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        PolicyManager::Instance().ResetForTesting();
        ASSERT_TRUE(cron_.Started());
        // The process-wide YARA engine, as the run function makes it: the PE features scan
        // every image with the model's rules.
        if (YaraLib::Get() == nullptr) {
            ASSERT_EQ(YaraLib::Create(), Status::Success);
        }
        SetScoringCopyDirectoryForTesting(Unicode(copies_.Path()));
        ASSERT_EQ(Sync::Create(), Status::Success);
        ASSERT_EQ(Service().Start(), Status::Success);
    }

    void TearDown() override {
        // The next test starts without a model and with every switch off.
        Map response;
        ArtifactContents none;
        (void)Service().OnConfig(ScoreSettings("off"), &none, &response);
        (void)Service().Stop();
        Sync::Destroy();
        SetScoringCopyDirectoryForTesting(Unicode(""));
        PolicyManager::Instance().ResetForTesting();
    }

    static FileScore& Service() { return FileScore::Instance(); }

    static Map Apply(const std::string& mode, std::optional<double> threshold, bool quarantine = true) {
        ArtifactContents artifacts;
        if (threshold) artifacts = ModelArtifacts(*threshold);
        Map response;
        EXPECT_EQ(Service().OnConfig(ScoreSettings(mode, quarantine), &artifacts, &response), Status::Success);
        return response;
    }

    // Files the test writes count as settled: a verdict on them is kept.
    testing::WallClockAhead clock_;
    ScopedProcessCron cron_;
    testing::TempDir dir_{"filescore-service"};
    testing::TempDir copies_{"filescore-copies"};
};

TEST_F(FileScoreServiceTest, ModeTransitionsSwitchTheHooksAndRecordBothActions) {
    struct Step {
        const char* label;
        const char* mode;
        std::optional<double> threshold;  // none: no model artifacts in the set
        const char* modelStatus;
        const char* modelMessage;
        const char* configureStatus;
        const char* configureMessage;
        uint16_t modeWord;
        bool hooks;
    };
    const Step steps[] = {
        {"prevent with a model", "prevent", testing::kMaliciousThreshold, "success", "Successfully loaded malware model",
         "success", "Successfully enabled malware prevention", 0x0101, true},
        {"down to detect: the hooks stay on", "detect", testing::kMaliciousThreshold, "success",
         "Successfully loaded malware model", "success", "Successfully enabled malware detection", 0x0001, true},
        {"off", "off", testing::kMaliciousThreshold, "success", "Successfully loaded malware model", "success",
         "Successfully disabled malware detection/prevention", 0x0000, false},
        // Detection cannot go on without a model, but the prevention byte is kept. The
        // failure never carries the success text of the mode asked for ("failure -
        // Successfully enabled malware prevention" on a first run without artifacts).
        {"detect without model artifacts", "detect", std::nullopt, "failure",
         "Malware model not found; missing or invalid malware artifacts", "failure",
         "Failed to configure malware detection/prevention", 0x0000, false},
        {"prevent without model artifacts", "prevent", std::nullopt, "failure",
         "Malware model not found; missing or invalid malware artifacts", "failure",
         "Failed to configure malware detection/prevention", 0x0100, false},
        {"detect with a model again", "detect", testing::kBenignThreshold, "success",
         "Successfully loaded malware model", "success", "Successfully enabled malware detection", 0x0001, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        const Map response = Apply(step.mode, step.threshold);
        const auto load = ActionOf(response, "load_malware_model");
        EXPECT_EQ(load.status, step.modelStatus);
        EXPECT_EQ(load.message, step.modelMessage);
        const auto configure = ActionOf(response, "configure_malware");
        EXPECT_EQ(configure.status, step.configureStatus);
        EXPECT_EQ(configure.message, step.configureMessage);
        EXPECT_EQ(Service().ModeWord(), step.modeWord);
        EXPECT_EQ(Service().HooksEnabled(), step.hooks);
        EXPECT_EQ(AllHooksEnabled(), step.hooks);
        EXPECT_EQ(AnyHookEnabled(), step.hooks);
        EXPECT_EQ(Service().CurrentModel().IsEmpty(), !step.threshold.has_value());
    }
}

TEST_F(FileScoreServiceTest, MalformedArtifactsLeaveTheServiceRunningWithoutAModel) {
    struct Case {
        const char* label;
        const char* artifact;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"model that is not JSON", "gardelinpe-v4-model", "{not json",
         "Failed to deserialize model; missing or invalid malware artifacts"},
        {"model with another identifier", "gardelinpe-v4-model",
         testing::ModelArtifact(0.5, "normal", "GardelinPE-v4-model"),
         "Unknown EXE model identifier: GardelinPE-v4-model; missing or invalid malware artifacts"},
        {"model without the threshold named", "gardelinpe-v4-model", testing::ModelArtifact(0.5, "strict"),
         "Invalid EXE model threshold: normal; missing or invalid malware artifacts"},
        {"block list that is neither JSON nor MessagePack", "gardelinpe-v4-blocklist", "\xc1\xc1\xc1",
         "Failed to load FN list for EXE model; missing or invalid malware artifacts"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        ArtifactContents artifacts = ModelArtifacts(testing::kMaliciousThreshold);
        artifacts[Unicode(test.artifact)] = testing::BufferOf(test.bytes);
        Map response;
        EXPECT_EQ(Service().OnConfig(ScoreSettings("detect"), &artifacts, &response), Status::Success);
        EXPECT_EQ(ActionOf(response, "load_malware_model").message, test.message);
        EXPECT_EQ(ActionOf(response, "load_malware_model").status, "failure");
        EXPECT_EQ(ActionOf(response, "configure_malware").status, "failure");
        EXPECT_TRUE(Service().CurrentModel().IsEmpty());
        EXPECT_FALSE(Service().HooksEnabled());
        EXPECT_FALSE(Service().IsStopped());
    }
    // A good set afterwards is taken as usual.
    const Map response = Apply("detect", testing::kMaliciousThreshold);
    EXPECT_EQ(ActionOf(response, "configure_malware").status, "success");
    EXPECT_TRUE(Service().HooksEnabled());
}

TEST_F(FileScoreServiceTest, EveryApplyEmptiesTheVerdictCacheEvenWhenNothingChanged) {
    const std::string path = dir_ / "benign.exe";
    WriteFile(path, testing::PeImage(false));
    Apply("detect", testing::kBenignThreshold);
    const SharedHandle<MalwareModel> model = Service().CurrentModel();
    ASSERT_EQ(Service().Verdicts().Insert(Unicode(path), VerdictCache::kBenign), Status::Success);
    ASSERT_EQ(Service().Verdicts().Lookup(Unicode(path)), VerdictCache::kBenign);

    Apply("detect", testing::kBenignThreshold);
    EXPECT_EQ(Service().Verdicts().Size(), 0u);
    // The same artifacts keep the model in force.
    EXPECT_EQ(Service().CurrentModel().Get(), model.Get());
}

TEST_F(FileScoreServiceTest, ValidatorsRejectSetsThatCannotServe) {
    struct Case {
        const char* label;
        bool user;
        ArtifactContents artifacts;
        int32_t status;
        const char* error;
    };
    ArtifactContents noThreshold = ModelArtifacts(0.5);
    noThreshold[Unicode("gardelinpe-v4-model")] = testing::BufferOf(testing::ModelArtifact(0.5, "aggressive"));
    ArtifactContents noGlobalList = ModelArtifacts(0.5);
    noGlobalList.erase(Unicode("global-exceptionlist-windows"));
    ArtifactContents userSet;
    userSet[Unicode("gardelin-exceptionlist-windows-v1")] = testing::BufferOf(R"({"entries":[]})");
    const Case cases[] = {
        {"a whole global set", false, ModelArtifacts(0.5), 0, ""},
        {"no threshold named normal", false, noThreshold, -122, "Invalid EXE model threshold: normal"},
        {"no global exception list", false, noGlobalList, -122, "Malware global exceptionlist not found"},
        {"an empty global set", false, {}, -122, "Malware model not found"},
        {"a user set with its exception list", true, userSet, 0, ""},
        {"a user set without it", true, {}, -7, "User exceptionlist not found"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        std::string error;
        const Status status = test.user ? FileScore::ValidateUserArtifacts(test.artifacts, &error)
                                        : FileScore::ValidateGlobalArtifacts(test.artifacts, &error);
        EXPECT_EQ(status.value, test.status);
        EXPECT_EQ(error, test.error);
    }
    // Validating never puts a model in force.
    EXPECT_TRUE(Service().CurrentModel().IsEmpty());
}

// The hooks used to live in the driver link's manager: a driver restarted under the agent
// left a new manager without them while the service still counted them on, so no start was
// judged until the agent restarted. They are the service's, and a link made anew judges with
// them at once, without an apply.
TEST_F(FileScoreServiceTest, AStopDropsTheRegistrationsAndTheNextApplyBringsTheHooksBack) {
    Apply("prevent", testing::kMaliciousThreshold);
    const std::vector<SyncRegistrationHandle> first = Service().RegistrationsForTesting();
    ASSERT_EQ(first.size(), 3u);
    for (const SyncRegistrationHandle& handle : first) EXPECT_TRUE(Sync::IsValidHandle(&handle));
    // Another apply keeps the registrations as they are.
    Apply("detect", testing::kMaliciousThreshold);
    EXPECT_EQ(Service().RegistrationsForTesting(), first);
    // A link lost and made again while the service runs.
    Sync::Destroy();
    EXPECT_FALSE(AnyHookEnabled()) << "no link, no judgement";
    // An apply while the link is away keeps the hooks for it but says that nothing is judged.
    const Map away = Apply("prevent", testing::kMaliciousThreshold);
    EXPECT_EQ(ActionOf(away, "configure_malware").status, "failure");
    EXPECT_EQ(Service().RegistrationsForTesting(), first);
    ASSERT_EQ(Sync::Create(), Status::Success);
    EXPECT_TRUE(AllHooksEnabled());
    EXPECT_EQ(Service().RegistrationsForTesting(), first);

    ASSERT_EQ(Service().Stop(), Status::Success);
    EXPECT_TRUE(Service().IsStopped());
    EXPECT_FALSE(AnyHookEnabled());
    for (const SyncRegistrationHandle& handle : Service().RegistrationsForTesting())
        EXPECT_FALSE(Sync::IsValidHandle(&handle));

    // A link made anew while the service was down: the next start registers with it.
    Sync::Destroy();
    ASSERT_EQ(Sync::Create(), Status::Success);
    ASSERT_EQ(Service().Start(), Status::Success);
    EXPECT_FALSE(AnyHookEnabled()) << "the hooks come back with the next apply, not with the start";
    Apply("prevent", testing::kMaliciousThreshold);
    EXPECT_TRUE(AllHooksEnabled());
}

TEST_F(FileScoreServiceTest, WithoutTheCronTheServiceDoesNotStart) {
    ASSERT_EQ(Service().Stop(), Status::Success);
    Cron::SetProcessWide(nullptr);
    EXPECT_EQ(Service().Start().value, -37);
    EXPECT_TRUE(Service().IsStopped());
    Cron::SetProcessWide(&cron_.Get());
    EXPECT_EQ(Service().Start(), Status::Success);
}

// Copies made for scoring were removed only by their event's destructor, so a crash left
// them in the copy directory for good. A start clears what an earlier run left, and spares
// the copies events of this process still hold.
TEST_F(FileScoreServiceTest, AStartClearsTheCopiesACrashLeft) {
    ASSERT_EQ(Service().Stop(), Status::Success);
    const std::string pe = dir_ / "held.exe";
    WriteFile(pe, testing::PeImage(false));
    SharedHandle<FileScoreExeEvent> held;
    ASSERT_EQ(FileScoreExeEvent::Create(Unicode(pe), testing::FileModifiedRecord(pe, 0, 2, 4242), true, {}, &held),
              Status::Success);
    ASSERT_EQ(held->MakeTempCopy(), Status::Success);
    const std::string live = held->GetScanPath().GetUtf8(true);
    for (const char* name : {"0b1c7d2e-left-by-a-crash", "9f3a0c44-another"}) {
        WriteFile(copies_ / name, {0x4d, 0x5a});
    }

    ASSERT_EQ(Service().Start(), Status::Success);
    EXPECT_NE(::access((copies_ / "0b1c7d2e-left-by-a-crash").c_str(), F_OK), 0);
    EXPECT_NE(::access((copies_ / "9f3a0c44-another").c_str(), F_OK), 0);
    EXPECT_EQ(::access(live.c_str(), F_OK), 0) << "a copy this process holds stays";
    held.Reset();
    EXPECT_NE(::access(live.c_str(), F_OK), 0);
}

// ---- The queue -------------------------------------------------------------------------------

SharedHandle<FileScoreEvent> WriteEvent(const std::string& path) {
    SharedHandle<FileScoreExeEvent> event;
    const auto record = testing::FileModifiedRecord(path, 0, 2, 4242);
    EXPECT_EQ(FileScoreExeEvent::Create(Unicode(path), record, false, SharedHandle<Buffer>(), &event),
              Status::Success);
    return SharedHandle<FileScoreEvent>(event);
}

TEST_F(FileScoreServiceTest, TheQueueHoldsOneEventPerPathAndAtMostFiveHundred) {
    // Without workers, so that nothing is popped while the queue fills.
    ASSERT_EQ(Service().Stop(), Status::Success);
    FileScoreQueue& queue = Service().Queue();
    queue.Clear();

    const std::string path = dir_ / "twice.exe";
    EXPECT_EQ(Service().Enqueue(WriteEvent(path)), Status::Success);
    EXPECT_EQ(Service().Enqueue(WriteEvent(path)).value, -110);
    EXPECT_EQ(Service().Enqueue(SharedHandle<FileScoreEvent>()).value, -121);
    EXPECT_EQ(queue.Size(), 1u);

    for (int i = 1; i < 500; ++i) {
        ASSERT_EQ(Service().Enqueue(WriteEvent(dir_ / ("file" + std::to_string(i) + ".exe"))), Status::Success) << i;
    }
    EXPECT_EQ(Service().Enqueue(WriteEvent(dir_ / "the501st.exe")).value, -110);
    EXPECT_FALSE(queue.IsPending(Unicode(dir_ / "the501st.exe").GetWide(true)));

    // First in, first out, twelve at most per batch; a popped path may be queued again.
    std::vector<SharedHandle<FileScoreEvent>> batch;
    ASSERT_EQ(queue.PopBatch(&batch), Status::Success);
    ASSERT_EQ(batch.size(), 12u);
    EXPECT_EQ(batch[0]->GetFilePath().GetUtf8(true), path);
    EXPECT_EQ(batch[1]->GetFilePath().GetUtf8(true), dir_ / "file1.exe");
    EXPECT_EQ(Service().Enqueue(WriteEvent(path)), Status::Success);

    // A stopped queue refuses, and a pop returns at once.
    queue.Stop();
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_EQ(Service().Enqueue(WriteEvent(dir_ / "late.exe")).value, -110);
    batch.clear();
    EXPECT_EQ(queue.PopBatch(&batch).value, -7);
}

// ---- Decisions, called as the driver link calls them --------------------------------------------

// Runs a synchronous pre-callback as the manager does (the allow byte starts at 0) and gives
// the answer.
uint32_t Ask(SyncPreCallbackFunction callback, const std::vector<uint8_t>& record) {
    SyncCallbackArgs args{record, 0};
    uint32_t out = 0;
    (void)callback(&FileScore::Instance(), &args, &out);
    return args.allow;
}

TEST_F(FileScoreServiceTest, SynchronousQuestionsAllowEverythingButAMaliciousFileUnderPrevention) {
    const std::string exe = dir_ / "program.exe";
    const std::string dll = dir_ / "library.dll";
    const std::string broken = dir_ / "broken.exe";
    const std::string document = dir_ / "report.docm";
    WriteFile(exe, testing::PeImage(false));
    WriteFile(dll, testing::PeImage(true));
    std::vector<uint8_t> truncated = testing::PeImage(false);
    truncated.resize(300);
    WriteFile(broken, truncated);
    WriteFile(document, {'P', 'K', 3, 4, 0, 0, 0, 0});

    struct Case {
        const char* label;
        const char* mode;
        double threshold;
        SyncPreCallbackFunction callback;
        std::vector<uint8_t> record;
        std::string path;
        uint32_t allow;
        bool scored;
    };
    const auto start = [](const std::string& path, bool imageLoad = false, uint32_t trusted = 0) {
        return testing::ProcessCreationRecord(path, 5100, imageLoad, trusted);
    };
    const Case cases[] = {
        {"malicious start under prevention", "prevent", testing::kMaliciousThreshold, &FileScore::OnSyncProcessCreation,
         start(exe), exe, 0, true},
        {"malicious start under detection", "detect", testing::kMaliciousThreshold, &FileScore::OnSyncProcessCreation,
         start(exe), exe, 1, true},
        {"image load of a program", "prevent", testing::kMaliciousThreshold, &FileScore::OnSyncProcessCreation,
         start(exe, true), exe, 1, false},
        {"image load of a library", "prevent", testing::kMaliciousThreshold, &FileScore::OnSyncProcessCreation,
         start(dll, true), dll, 0, true},
        {"start the driver marks trusted", "prevent", testing::kMaliciousThreshold,
         &FileScore::OnSyncProcessCreation, start(exe, false, 1), exe, 1, false},
        {"start of a cut-short image", "prevent", testing::kMaliciousThreshold, &FileScore::OnSyncProcessCreation,
         start(broken), broken, 1, false},
        {"start of a file that is gone", "prevent", testing::kMaliciousThreshold, &FileScore::OnSyncProcessCreation,
         start(dir_ / "missing.exe"), dir_ / "missing.exe", 1, false},
        {"a record of the wrong size", "prevent", testing::kMaliciousThreshold, &FileScore::OnSyncProcessCreation,
         std::vector<uint8_t>(100, 0), exe, 1, false},
        {"document marked for the check, prevention", "prevent", testing::kMaliciousThreshold,
         &FileScore::OnSyncFileOpen, testing::FileOpenRecord(document, 8, 5100), document, 1, true},
        {"document marked for the check, detection", "detect", testing::kMaliciousThreshold,
         &FileScore::OnSyncFileOpen, testing::FileOpenRecord(document, 8, 5100), document, 1, true},
        {"document not marked", "prevent", testing::kMaliciousThreshold, &FileScore::OnSyncFileOpen,
         testing::FileOpenRecord(document, 0x10, 5100), document, 1, false},
        {"benign start", "prevent", testing::kBenignThreshold, &FileScore::OnSyncProcessCreation, start(exe), exe, 1,
         true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        // Quarantine off: these files live on the machine's own file system.
        ArtifactContents artifacts = ModelArtifacts(test.threshold);
        Map response;
        (void)Service().OnConfig(ScoreSettings(test.mode, false), &artifacts, &response);
        LogCapture log(Logging::Debug);
        EXPECT_EQ(Ask(test.callback, test.record), test.allow);
        EXPECT_EQ(log.Count("Classifying File path: " + test.path), test.scored ? 1u : 0u);
    }
    // Only the benign start left a verdict behind, and a start from it is not scored again.
    EXPECT_EQ(Service().Verdicts().Lookup(Unicode(exe)), VerdictCache::kBenign);
    EXPECT_EQ(Service().Verdicts().Lookup(Unicode(dll)), 0);
    LogCapture log(Logging::Debug);
    EXPECT_EQ(Ask(&FileScore::OnSyncProcessCreation, start(exe)), 1u);
    EXPECT_EQ(log.Count("Classifying"), 0u);
}

// A start whose image the driver could not reach in time (its walk to the file a handler was
// named waited on a user's server) came without a file, and the agent judged whatever the
// record's path led to (or nothing, and let it go), so the walk's time-out let the blocked
// program run. The driver now marks such a start: the agent never opens the path, refuses the
// start under prevention as one whose image could not be read, and lets it go unjudged under
// detection or when the driver only reports it. The path here leads to a harmless program,
// which must not be what is judged.
TEST_F(FileScoreServiceTest, AStartWhoseImageTheDriverCouldNotReachIsRefusedUnreadUnderPrevention) {
    const std::string exe = dir_ / "reached-elsewhere.exe";
    WriteFile(exe, testing::PeImage(false));
    struct Case {
        const char* mode;
        uint32_t reportOnly;
        uint32_t allow;
        const char* line;
    };
    const Case cases[] = {
        {"prevent", 0, 0, "was not reached in time (a filesystem on its way does not answer); the start is refused"},
        {"detect", 0, 1, "was not reached in time (a filesystem on its way does not answer); the start is allowed unjudged"},
        {"prevent", 1, 1, "the start is allowed unjudged"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.mode) + (test.reportOnly != 0 ? ", report only" : ""));
        ArtifactContents artifacts = ModelArtifacts(testing::kBenignThreshold);
        Map response;
        (void)Service().OnConfig(ScoreSettings(test.mode, false), &artifacts, &response);
        driver::ProcessRecord question;
        question.type = driver::KernelMessageType::SyncMsgProcessCreation;
        question.processId = 5100;
        question.creation = 1;
        question.imagePath = Unicode(exe).GetWide(true);
        question.reportOnly = test.reportOnly;
        question.imageUnreached = 1;
        LogCapture log(Logging::Debug);
        EXPECT_EQ(Ask(&FileScore::OnSyncProcessCreation, driver::EncodeKernelMessage(question)), test.allow);
        EXPECT_TRUE(log.Contains(test.line)) << test.line;
        EXPECT_EQ(log.Count("Classifying"), 0u);
    }
}

// The alert of a refused start was built on the question's thread before the answer went:
// the document reads the process, its parent and their images, the alert road may send it
// to the store itself, and the user's notification starts a program. A start refused unread
// (its image on a filesystem that does not answer) was once answered only after more than
// 10 s on a loaded machine, past the driver's own wait. The answer now goes first; the alert
// is built on the alert thread. Here the alert road is held until the answer is seen.
TEST_F(FileScoreServiceTest, AQuestionIsAnsweredBeforeItsAlertIsBuilt) {
    const std::string exe = dir_ / "alerted.exe";
    WriteFile(exe, testing::PeImage(false));
    driver::ProcessRecord unreached;
    unreached.type = driver::KernelMessageType::SyncMsgProcessCreation;
    unreached.processId = kNoSuchPid;
    unreached.creation = 1;
    unreached.imagePath = Unicode(exe).GetWide(true);
    unreached.imageUnreached = 1;
    struct Case {
        const char* label;
        const char* mode;
        std::vector<uint8_t> record;
        uint32_t allow;
    };
    const Case cases[] = {
        {"malicious start, prevention", "prevent", testing::ProcessCreationRecord(exe, kNoSuchPid), 0},
        {"malicious start, detection", "detect", testing::ProcessCreationRecord(exe, kNoSuchPid), 1},
        {"start refused unread", "prevent", driver::EncodeKernelMessage(unreached), 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        ArtifactContents artifacts = ModelArtifacts(testing::kMaliciousThreshold);
        Map response;
        (void)Service().OnConfig(ScoreSettings(test.mode, false), &artifacts, &response);
        testing::HeldAlerts held;
        LogCapture log(Logging::Debug);
        SyncCallbackArgs args{test.record, 0};
        std::atomic<bool> answered{false};
        std::thread question([&] {
            uint32_t out = 0;
            (void)FileScore::OnSyncProcessCreation(&FileScore::Instance(), &args, &out);
            answered = true;
        });
        const std::thread::id questionThread = question.get_id();
        const bool answeredWhileHeld = Eventually([&] { return answered.load(); }, 5s);
        held.Release();
        question.join();
        EXPECT_TRUE(answeredWhileHeld) << "the answer waited for the alert";
        EXPECT_EQ(args.allow, test.allow);
        // The alert is raised all the same, off the question's thread.
        EXPECT_TRUE(Eventually([&] { return log.Contains("Sending user notification for " + exe); }))
            << "no alert";
        ASSERT_TRUE(held.RaisedOn().has_value());
        EXPECT_NE(*held.RaisedOn(), questionThread);
    }
}

// A blocked program ran when its path was 1,024 bytes or longer: the record's region holds
// 1,023 characters, the agent could not open the cut path and judged /proc/<pid>/exe in its
// place, which at exec time is still the image of the caller. The driver now hands the very
// file with the question, and that file is judged whatever its path; without it a cut path
// is never opened, even where it names another file.
TEST_F(FileScoreServiceTest, ALongPathIsJudgedByTheHandedFileAndACutPathNeverInItsPlace) {
    std::string directory = dir_.Path();
    while (directory.size() < 2000) directory += "/" + std::string(200, 'l');
    std::filesystem::create_directories(directory);
    const std::string exe = directory + "/program.exe";
    WriteFile(exe, testing::PeImage(false));
    driver::ProcessRecord question;
    question.type = driver::KernelMessageType::SyncMsgProcessCreation;
    question.processId = static_cast<uint32_t>(::getpid());  // /proc/<pid>/exe: not the program
    question.creation = 1;
    question.imagePath = Unicode(exe).GetWide(true);  // cut by the encoder
    question.pathCut = 1;
    const std::vector<uint8_t> record = driver::EncodeKernelMessage(question);
    // A PE file where the cut path points: it must not be judged in the program's place.
    const std::string cut = Unicode(Unicode(exe).GetWide(true).substr(0, 1023)).GetUtf8(true);
    WriteFile(cut, testing::PeImage(false));

    ArtifactContents artifacts = ModelArtifacts(testing::kMaliciousThreshold);
    Map response;
    (void)Service().OnConfig(ScoreSettings("prevent", false), &artifacts, &response);
    {
        LogCapture log(Logging::Debug);
        EXPECT_EQ(Ask(&FileScore::OnSyncProcessCreation, record), 1u);
        EXPECT_EQ(log.Count("Classifying"), 0u);
        EXPECT_TRUE(log.Contains("its path was cut and the file was not handed over")) << "said so in a line";
    }
    const Platform::Descriptor handed(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(handed.Valid());
    LogCapture log(Logging::Debug);
    SyncCallbackArgs args{record, 0, handed.Get()};
    uint32_t out = 0;
    (void)FileScore::OnSyncProcessCreation(&FileScore::Instance(), &args, &out);
    EXPECT_EQ(args.allow, 0u) << "the handed program is refused";
    EXPECT_EQ(log.Count("Classifying File path: " + exe), 1u);
    EXPECT_TRUE(log.Contains("Sending alert for [" + exe + "]"));
}

// An agent with no descriptor left received the driver's question without the file handed
// with it and judged the program by its path, which may name another file by then. The
// question says the handed file could not be received (kFileCut): the start is not judged,
// as for any file that cannot be read, and the path is not opened in its place.
TEST_F(FileScoreServiceTest, AHandedFileThatCouldNotBeReceivedIsNotJudgedByItsPath) {
    const std::string exe = dir_ / "blocked.exe";
    WriteFile(exe, testing::PeImage(false));
    driver::ProcessRecord question;
    question.type = driver::KernelMessageType::SyncMsgProcessCreation;
    question.processId = static_cast<uint32_t>(::getpid());
    question.creation = 1;
    question.imagePath = Unicode(exe).GetWide(true);
    const std::vector<uint8_t> record = driver::EncodeKernelMessage(question);
    ArtifactContents artifacts = ModelArtifacts(testing::kMaliciousThreshold);
    Map response;
    (void)Service().OnConfig(ScoreSettings("prevent", false), &artifacts, &response);

    LogCapture log(Logging::Debug);
    SyncCallbackArgs args{record, 0, SyncCallbackArgs::kFileCut};
    uint32_t out = 0;
    (void)FileScore::OnSyncProcessCreation(&FileScore::Instance(), &args, &out);
    EXPECT_EQ(args.allow, 1u);
    EXPECT_EQ(log.Count("Classifying"), 0u);
    EXPECT_TRUE(log.Contains("the handed file could not be received"));
}

// A writer that opened a program before its start was judged kept the hold off; when it
// wrote only after the judgement (its version then unchanged) and closed before the start
// went on, the kernel ran bytes nobody judged: the swap race's blocked content ran in one
// round of twenty on a loaded machine. An image that cannot be held once judged, because a
// writer still has it open, is not let go under prevention (the kernel would refuse such a
// start with ETXTBSY while the writer stays).
TEST_F(FileScoreServiceTest, AnImageStillOpenForWritingOnceJudgedIsNotLetGoUnderPrevention) {
    struct Case {
        const char* label;
        const char* mode;
        bool writer;
        uint32_t allow;
    };
    const Case cases[] = {
        {"writer open, prevention", "prevent", true, 0},
        {"writer open, detection", "detect", true, 1},
        {"no writer, prevention", "prevent", false, 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        const std::string exe = dir_ / (std::string(test.mode) + (test.writer ? "-written.exe" : "-quiet.exe"));
        WriteFile(exe, testing::PeImage(false));
        ArtifactContents artifacts = ModelArtifacts(testing::kBenignThreshold);
        Map response;
        (void)Service().OnConfig(ScoreSettings(test.mode, false), &artifacts, &response);
        File writer;
        if (test.writer) {
            ASSERT_EQ(writer.Open(Unicode(exe), FileAccess::Write), Status::Success);
        }
        const Platform::Descriptor handed(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(handed.Valid());
        const std::vector<uint8_t> record = testing::ProcessCreationRecord(exe, 5100, false, 0);
        LogCapture log(Logging::Warning);
        SyncCallbackArgs args{record, 0, handed.Get()};
        uint32_t out = 0;
        (void)FileScore::OnSyncProcessCreation(&FileScore::Instance(), &args, &out);
        EXPECT_EQ(args.allow, test.allow);
        EXPECT_EQ(log.Contains("stayed open for writing while it was judged; the start is refused"), test.allow == 0);
        Platform::ReleaseLease(handed.Get());
    }
}

TEST_F(FileScoreServiceTest, WriteReportsAreQueuedForExecutablesOnly) {
    Apply("detect", testing::kBenignThreshold);
    const std::string renamed = dir_ / "renamed.bin";
    const std::string modified = dir_ / "modified.bin";
    const std::string flagged = dir_ / "flagged.exe";
    for (const std::string& path : {renamed, modified, flagged}) WriteFile(path, testing::PeImage(false));
    struct Case {
        const char* label;
        std::string path;
        uint32_t action;
        uint32_t fileType;
        bool scored;
    };
    const Case cases[] = {
        // The content is looked at only for a rename, deletion or overwrite.
        {"renamed to a PE without the PE bit", renamed, 3, 1, true},
        {"modified without the PE bit", modified, 1, 1, false},
        {"created with the PE bit", flagged, 0, 2, true},
    };
    for (const Case& test : cases) {
        FileScore::OnFileModified(testing::FileModifiedRecord(test.path, test.action, test.fileType, 5200), &Service());
    }
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        const auto benign = [&] { return Service().Verdicts().Lookup(Unicode(test.path)) != 0; };
        if (test.scored) {
            EXPECT_TRUE(Eventually(benign));
        } else {
            EXPECT_TRUE(testing::StaysFalse(benign, std::chrono::milliseconds(1500)));
        }
    }
    // A modification report takes the file out of the verdict cache.
    FileScore::OnFileModified(testing::FileModifiedRecord(flagged, 1, 1, 5200), &Service());
    EXPECT_EQ(Service().Verdicts().Lookup(Unicode(flagged)), 0);
}

TEST_F(FileScoreServiceTest, AFileInUseIsPutBackFourTimesThenDropped) {
    Apply("detect", testing::kBenignThreshold);
    const std::string path = dir_ / "busy.exe";
    WriteFile(path, testing::PeImage(false));
    const auto scored = [&] { return Service().Verdicts().Lookup(Unicode(path)) != 0; };
    const auto report = [&] {
        FileScore::OnFileModified(testing::FileModifiedRecord(path, 0, 2, 5200), &Service());
    };
    LogCapture log(Logging::Warning);
    const std::string requeued = "Requeuing " + path;
    {
        // Someone keeps writing it: every load finds it in use.
        File writer;
        ASSERT_EQ(writer.Open(Unicode(path), FileAccess::Write), Status::Success);
        report();
        ASSERT_TRUE(Eventually([&] { return log.Count(requeued) >= 4; }));
        EXPECT_TRUE(Eventually([&] { return !Service().Queue().IsPending(Unicode(path).GetWide(true)); }));
        EXPECT_TRUE(testing::StaysFalse([&] { return log.Count(requeued) > 4; }, std::chrono::milliseconds(1500)));
        EXPECT_FALSE(scored());
    }
    // Once the writer is gone the next report is scored.
    report();
    EXPECT_TRUE(Eventually(scored));
}

// Between the answer that lets a start go and the kernel's own denial of writes (once the
// start goes on) a writer could put other bytes in place; the image is held for a while after
// the answer for that, yet the hold could be dropped and every test still passed. A writer
// that comes right after the answer, once the question's own descriptor is closed as the
// driver link closes it, must find the image held (a writer that does not wait is refused);
// a little later it is let in. Tried a few rounds: one round is enough to show the hold,
// and a loaded machine may let a round's writer come too late.
TEST_F(FileScoreServiceTest, AWriterRightAfterTheAnswerFindsTheImageStillHeld) {
    Apply("prevent", testing::kBenignThreshold);
    bool heldOnce = false;
    for (int round = 0; round < 5 && !heldOnce; ++round) {
        const std::string exe = dir_ / ("held-" + std::to_string(round) + ".exe");
        WriteFile(exe, testing::PeImage(false));
        Platform::Descriptor handed(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(handed.Valid());
        const std::vector<uint8_t> record = testing::ProcessCreationRecord(exe, 5100, false, 0);
        SyncCallbackArgs args{record, 0, handed.Get()};
        uint32_t out = 0;
        (void)FileScore::OnSyncProcessCreation(&FileScore::Instance(), &args, &out);
        ASSERT_EQ(args.allow, 1u);
        handed.Reset();
        const Platform::Descriptor writer(::open(exe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        heldOnce = !writer.Valid() && errno == EWOULDBLOCK;
        EXPECT_TRUE(writer.Valid() || errno == EWOULDBLOCK) << std::strerror(errno);
        EXPECT_TRUE(Eventually([&] {
            return Platform::Descriptor(::open(exe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)).Valid();
        })) << "the hold never ended";
    }
    EXPECT_TRUE(heldOnce) << "no writer right after the answer found the image held";
}


// A start whose image lies on a filesystem a user's own server answers for (FUSE): the
// agent's worker stat'ed and read the handed file itself. A server that never answered the
// agent held it for good (still waiting after 10 s), each such start took one of the few
// workers every start shares, and the driver's time-out let the start go; once the server
// went away the start was answered "allow" although the file is malicious. Such an image is
// now read on a helper within a bound and judged from that copy: one that cannot be read in
// time, or at all, is refused under prevention; one whose server answers is judged as any
// other.
TEST_F(FileScoreServiceTest, AnImageAUserServerAnswersForIsReadWithinABoundAndRefusedUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the user's filesystem needs root";
    gardelin::testing::TestCgroup cgroup("gardelin-filescore-served");
    ASSERT_TRUE(cgroup.Ok()) << std::strerror(errno);
    const std::string exe = dir_ / "served.exe";
    WriteFile(exe, testing::PeImage(false));

    struct Case {
        const char* label;
        const char* mode;
        double threshold;
        bool answers;  // the server answers this process too
        bool gone;     // the server has ended before the question
        uint32_t allow;
        const char* line;
    };
    const Case cases[] = {
        {"never answers, prevention", "prevent", testing::kMaliciousThreshold, false, false, 0,
         "could not be read (no answer in time); the start is refused"},
        {"never answers, detection", "detect", testing::kMaliciousThreshold, false, false, 1,
         "could not be read (no answer in time); the start is allowed unjudged"},
        {"gone, prevention", "prevent", testing::kMaliciousThreshold, false, true, 0, "the start is refused"},
        {"answers, malicious, prevention", "prevent", testing::kMaliciousThreshold, true, false, 0,
         "Classifying File path: "},
        {"answers, benign, prevention", "prevent", testing::kBenignThreshold, true, false, 1, "Classifying File path: "},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        ArtifactContents artifacts = ModelArtifacts(test.threshold);
        Map response;
        (void)Service().OnConfig(ScoreSettings(test.mode, false), &artifacts, &response);
        testing::TempDir mount("filescore-served-mount");
        std::vector<std::string> arguments;
        if (!test.answers) arguments = {"--answer-only", cgroup.Path()};
        arguments.insert(arguments.end(), {mount.Path(), "served.exe=" + exe});
        auto server = std::make_unique<testing::ProgramRun>(GARDELIN_FUSE_SERVER_PROGRAM, dir_.Path(), arguments,
                                                            dir_ / "server.txt");
        ASSERT_TRUE(server->WaitForOutput("ready")) << server->Output();
        const std::string served = mount.Path() + "/served.exe";
        // The file as the driver hands it: reached without a question to its server, through a
        // process of the cgroup (which the server answers) that holds it open.
        testing::ProgramRun holder("/bin/sh", dir_.Path(), {"-c", "exec sleep 60 < " + served}, dir_ / "holder.txt",
                                   {.cgroupProcs = cgroup.Procs()});
        const std::string held = "/proc/" + std::to_string(holder.Pid()) + "/fd/0";
        ASSERT_TRUE(Eventually([&] {
            std::error_code ignored;
            return std::filesystem::read_symlink(held, ignored) == served;
        })) << holder.Output();
        const Platform::Descriptor handed(::open(held.c_str(), O_PATH | O_CLOEXEC));
        ASSERT_TRUE(handed.Valid()) << std::strerror(errno);
        holder.Signal(SIGKILL);
        if (test.gone) {
            server->Signal(SIGTERM);
            ASSERT_EQ(server->Wait(), 0) << server->Output();
        }

        // A pid of no process: a made-up one may be anyone's on a busy machine.
        const std::vector<uint8_t> record = testing::ProcessCreationRecord(served, kNoSuchPid, false, 0);
        LogCapture log(Logging::Debug);
        SyncCallbackArgs args{record, 0, handed.Get()};
        std::atomic<bool> answered{false};
        const auto asked = std::chrono::steady_clock::now();
        std::thread question([&] {
            uint32_t out = 0;
            (void)FileScore::OnSyncProcessCreation(&FileScore::Instance(), &args, &out);
            answered = true;
        });
        // Within the bound and the driver's wait; a question that does not return is let go by
        // ending the server, which fails what it left waiting.
        const bool inTime = Eventually([&] { return answered.load(); }, 10s);
        const auto took = std::chrono::steady_clock::now() - asked;
        if (!test.gone) {
            server->Signal(SIGTERM);
            EXPECT_EQ(server->Wait(), 0) << server->Output();
        }
        question.join();
        EXPECT_TRUE(inTime) << "the question waited on the server";
        EXPECT_LT(took, 5s);
        EXPECT_EQ(args.allow, test.allow);
        EXPECT_TRUE(log.Contains(test.line)) << test.line;
    }
}

}  // namespace
}  // namespace gardelin
