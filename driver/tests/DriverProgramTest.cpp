// The corvane-gardelin-driver program itself on a temporary root: the agent's side opens
// the device, passes the handshake, connects and sends a command; process creations
// injected over the test socket are answered by the test (allow, block, no answer); SIGTERM
// unloads in order and the program exits 0. Also its refusals (not root, bad options, an
// unsafe secret file) and the injection protocol's parser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/program/InjectionServer.h"
#include "driver/testing/DriverProgram.h"
#include "driver/testing/TestAgent.h"
#include "driver/testing/TmpfsMount.h"
#include "driver/wire/ControlDevice.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/Gate.h"
#include "foundation/testing/ProgramRun.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "platform/ByteReader.h"
#include "platform/Paths.h"
#include "platform/SeqPacketSocket.h"

#ifndef GARDELIN_DRIVER_PROGRAM
#error "GARDELIN_DRIVER_PROGRAM names the program under test"
#endif

namespace gardelin::driver {
namespace {

constexpr uint32_t kMessageTimeoutMs = 400;

// Opens the device, passes the handshake and connects the port: the first failing step's status.
int32_t ConnectAgent(testing::TestAgent& agent, const HandshakeSecret& secret) {
    int32_t status = agent.Open();
    if (status == NtStatus::STATUS_SUCCESS) status = agent.Handshake(secret);
    if (status == NtStatus::STATUS_SUCCESS) status = agent.Connect();
    return status;
}

class DriverProgramTest : public ::testing::Test {
protected:
    DriverProgramTest() { Platform::SetRoot(root_.Path()); }
    ~DriverProgramTest() override { Platform::SetRoot(""); }

    // A secret file of the test's own, root-only, so the program and the test share it.
    HandshakeSecret WriteSecret(unsigned mode = 0600) {
        HandshakeSecret secret{};
        for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xC3 ^ (i * 13));
        EXPECT_TRUE(Platform::MakeDirectories(Platform::StateDir(), 0700));
        gardelin::testing::WriteFile(HandshakeSecretPath(),
                                     std::vector<uint8_t>(secret.begin(), secret.end()), {.mode = mode});
        return secret;
    }

    std::string ErrorPath() const { return scratch_ / "stderr.txt"; }

    gardelin::testing::TempDir root_{"driver-program", gardelin::testing::TempDir::ShortPath{}};
    gardelin::testing::TempDir scratch_{"driver-program-out"};
};

TEST_F(DriverProgramTest, RunsUntilSigtermDrivenOverItsSocketsAndUnloadsInOrder) {
    const HandshakeSecret secret = WriteSecret();
    testing::DriverProgramRun program(root_.Path(),
                                      {"--root", root_.Path(), "--test-injection", "--message-timeout-ms",
                                       std::to_string(kMessageTimeoutMs)},
                                      ErrorPath());
    ASSERT_TRUE(program.WaitForOutput(testing::kDriverRunningLine)) << program.Output();

    testing::TestAgent agent;
    ASSERT_EQ(ConnectAgent(agent, secret), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(agent.Command(KernelCommandCode::ProcessEventsOn), NtStatus::STATUS_SUCCESS);

    // The test plays the agent's verdicts: allow 5000, block 5001, leave 5002 unanswered.
    agent.SetAnswerHandler(
        [](const testing::ReceivedMessage& message) -> std::optional<std::vector<uint8_t>> {
            ProcessRecord record;
            if (message.Type() != KernelMessageType::SyncMsgProcessCreation ||
                !DecodeKernelMessage(message.record, &record)) {
                return std::nullopt;
            }
            if (record.processId == 5002) return std::nullopt;
            std::vector<uint8_t> body(kProcessCreationReplyBodySize, 0);
            layout::FieldWriter writer(body);
            writer.Put(reply::kProcessVerdict, record.processId == 5001 ? kVerdictBlock : kVerdictAllow);
            return body;
        });

    testing::InjectionClient injector;
    ASSERT_EQ(injector.Connected(), 0);
    const std::string image =
        "image=" + testing::Hex("/usr/bin/some tool") + " cmdline=" + testing::Hex("some tool --flag");
    EXPECT_EQ(injector.Ask("create pid=5000 ppid=1 session=1 " + image), "status=0x00000000");
    EXPECT_EQ(injector.Ask("create pid=5001 ppid=1 " + image), "status=0xC0000906");
    // No verdict within the time-out: the creation goes ahead.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(injector.Ask("create pid=5002 ppid=1 " + image), "status=0x00000000");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(kMessageTimeoutMs - 50));
    std::optional<testing::ReceivedMessage> question;
    ProcessRecord record;
    for (int seen = 0; seen < 3; ++seen) {
        question = agent.WaitMessage(2000, KernelMessageType::SyncMsgProcessCreation);
        ASSERT_TRUE(question.has_value());
    }
    ASSERT_TRUE(DecodeKernelMessage(question->record, &record));
    EXPECT_EQ(record.processId, 5002u);
    EXPECT_EQ(record.imagePath, u"/usr/bin/some tool");

    // A protected process keeps strong handles from other processes; kernel handles pass.
    const auto protect = EncodeProtectRequest({ProtectOperation::Protect, false, {5000}});
    ASSERT_EQ(agent.Control(static_cast<uint32_t>(ControlCode::ProtectProcesses), protect, 0),
              NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(injector.Ask("handle pid=6000 target=5000 access=0x1FFFFF"), "granted=0x00101000");
    EXPECT_EQ(injector.Ask("handle pid=6000 target=5000 access=0x1FFFFF kernel"), "granted=0x001FFFFF");

    // A refused creation never ran; a bad request changes nothing and the socket still serves.
    EXPECT_EQ(injector.Ask("exit pid=5001 code=0"), "unknown");
    EXPECT_EQ(injector.Ask("create pid=abc"), "error bad value for pid");
    EXPECT_EQ(injector.Ask(std::string(kMaxInjectionLine + 1, 'x')), "error request too long");
    EXPECT_EQ(injector.Ask("exit pid=5000 code=0"), "ok");

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.Output();
    const std::string output = program.Output();
    size_t position = 0;
    for (const char* line : {
             "stopping on SIGTERM",
             "qvDriverUnload: network torn down",
             "kernel: remove filter\n",
             "qvDriverUnload: minifilter unloaded, port closed",
             "kernel: remove object-callbacks@1000",
             "qvDriverUnload: handle callbacks removed, protected marks cleared",
             "kernel: remove image-load-notify",
             "qvDriverUnload: image-load notify removed",
             "kernel: remove registry-callback",
             "qvDriverUnload: registry callback removed",
             "qvDriverUnload: control device deleted",
             "kernel: remove process-notify",
             "qvDriverUnload: process notify removed, process table freed",
             "qvDriverUnload: done",
             "corvane-gardelin-driver: unloaded",
         }) {
        const size_t found = output.find(line, position);
        ASSERT_NE(found, std::string::npos) << "'" << line << "' missing or out of order in:\n" << output;
        position = found;
    }
    // The secret travels nowhere, the log included.
    std::string secretHex;
    for (uint8_t byte : secret) secretHex += testing::Hex(std::string(1, static_cast<char>(byte)));
    EXPECT_EQ(output.find(secretHex), std::string::npos);
    for (const std::string& path :
         {ControlDevicePath(), PortPath(), CommandPortPath(), InjectionSocketPath()}) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
}

// Notification records once waited on an unbounded queue: with the agent not reading, the
// driver grew without limit. The queue is bounded now; what passes the bound is dropped and
// counted, and the count is logged: the first drop at once, then once a minute while dropping
// (so not again here), and the rest of the burst as soon as the queue has drained, not with
// the next drop a minute or more later.
TEST_F(DriverProgramTest, AnAgentThatStopsReadingMakesTheDriverDropAndCountNotHoard) {
    const HandshakeSecret secret = WriteSecret();
    testing::DriverProgramRun program(root_.Path(),
                                      {"--root", root_.Path(), "--test-injection", "--message-timeout-ms",
                                       std::to_string(kMessageTimeoutMs), "--notify-queue-records", "8"},
                                      ErrorPath());
    ASSERT_TRUE(program.WaitForOutput(testing::kDriverRunningLine)) << program.Output();
    testing::TestAgent agent;
    ASSERT_EQ(ConnectAgent(agent, secret), NtStatus::STATUS_SUCCESS);
    testing::InjectionClient injector;
    ASSERT_EQ(injector.Connected(), 0);
    // Processes the driver knows, made while it asks nothing about them.
    constexpr int kExits = 200;
    for (int i = 0; i < kExits; ++i) ASSERT_EQ(injector.Ask("create pid=" + std::to_string(7000 + i) + " ppid=1"), "status=0x00000000");

    // The agent stops reading: its receive thread stays inside the first question's answer
    // (until the gate opens, at the latest when the test ends).
    gardelin::testing::Gate stall;
    struct Unhook {
        testing::TestAgent& agent;
        ~Unhook() { agent.SetAnswerHandler(nullptr); }  // before the gate goes
    } unhook{agent};
    agent.SetAnswerHandler([&](const testing::ReceivedMessage&) -> std::optional<std::vector<uint8_t>> {
        stall.Wait();
        return std::nullopt;
    });
    ASSERT_EQ(agent.Command(KernelCommandCode::ProcessEventsOn), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(injector.Ask("create pid=6999 ppid=1"), "status=0x00000000");
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return stall.Entered() != 0; }));
    const auto injectionStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kExits; ++i) EXPECT_EQ(injector.Ask("exit pid=" + std::to_string(7000 + i) + " code=0"), "ok");
    const auto injecting = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 injectionStart);
    const bool told = program.WaitForOutput("Notification queue full (8 records, ");
    stall.Open();
    ASSERT_TRUE(told) << program.Output();
    // The agent reads again: the backlog goes out, and the burst is told once it has.
    EXPECT_TRUE(program.WaitForOutput("Notification queue drained: ")) << program.Output();
    agent.Disconnect();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.Output();
    const std::string output = program.Output();
    // One line a burst, not one a record (and no minute passes here, so no line while one goes
    // on). A loaded machine may pause the injection long enough for the senders' time-outs to
    // drain the queue: that burst has ended, and the next one is told afresh. A burst can only
    // end after a time-out of a send (nothing else takes records while the agent stalls), so
    // the injection's length bounds the bursts.
    const std::string fullLine = "Notification queue full (8 records, ";
    size_t lines = 0;
    for (size_t at = output.find(fullLine); at != std::string::npos; at = output.find(fullLine, at + 1)) ++lines;
    const auto bursts = 2 + static_cast<size_t>(injecting.count() / kMessageTimeoutMs);
    EXPECT_LE(lines, bursts) << "more lines than the " << bursts << " bursts " << injecting.count()
                             << " ms of injection can hold:\n" << output;
    EXPECT_EQ(output.find("dropped since the last report"), std::string::npos) << output;
    EXPECT_NE(output.find("more records were dropped in this burst"), std::string::npos);
}

TEST_F(DriverProgramTest, RefusesToRunWithoutItsConditions) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        uid_t uid;
        unsigned secretMode;  // 0: no secret file
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {"not root", {}, 65534, 0, 108, "must be run as root"},
        {"unknown option", {"--fast"}, 0, 0, 2, "unknown option '--fast'"},
        {"time-out without the test socket",
         {"--message-timeout-ms", "100"},
         0,
         0,
         2,
         "needs --test-injection"},
        {"time-out out of range", {"--test-injection", "--message-timeout-ms", "0"}, 0, 0, 2, "from 1 to"},
        {"relative root", {"--root", "relative"}, 0, 0, 2, "absolute directory"},
        {"mark without the real feed", {"--mark", "/mnt"}, 0, 0, 2, "--mark needs --real-feed"},
        {"relative mark", {"--real-feed", "--mark", "mnt"}, 0, 0, 2, "absolute mount path"},
        {"no marks without the real feed", {"--no-marks"}, 0, 0, 2, "--no-marks needs --real-feed"},
        {"no marks beside a mark", {"--real-feed", "--no-marks", "--mark", "/mnt"}, 0, 0, 2, "and no --mark"},
        {"isolation cgroup without the real feed", {"--isolation-cgroup", "/sys/fs/cgroup/unified"}, 0, 0, 2,
         "--isolation-cgroup needs --real-feed"},
        {"relative isolation cgroup", {"--real-feed", "--isolation-cgroup", "unified"}, 0, 0, 2,
         "absolute cgroup directory"},
        {"secret readable by others", {}, 0, 0644, 33, "handshake secret refused"},
        {"queue bound of no record", {"--notify-queue-records", "0"}, 0, 0, 2, "--notify-queue-records needs"},
        {"queue bound smaller than a record", {"--notify-queue-bytes", "6015"}, 0, 0, 2, "at least 6016"},
    };
    for (const Case& c : cases) {
        if (c.secretMode != 0) WriteSecret(c.secretMode);
        testing::DriverProgramRun program(root_.Path(), c.arguments, ErrorPath(), c.uid);
        EXPECT_EQ(program.Wait(), c.exitCode) << c.name << ": " << program.Output();
        EXPECT_NE(program.Output().find(c.message), std::string::npos) << c.name << ": " << program.Output();
        EXPECT_FALSE(std::filesystem::exists(ControlDevicePath())) << c.name;
        std::filesystem::remove(HandshakeSecretPath());
    }
}

// A mark covers a whole filesystem. A --mark naming a directory inside a mount (a newcomer's
// "/tmp/mydir", which marks the root filesystem) or a bind mount of one of its directories
// used to log "execs on <path> wait for the driver" and mark the whole filesystem, so starts
// far outside the path waited for the agent. Such a path is refused, with a line naming the
// filesystem it would have marked; the mount point of a whole filesystem is taken.
TEST_F(DriverProgramTest, AMarkThatNamesLessThanAWholeFilesystemIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    testing::TmpfsMount mount("narrow-mark");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string inside = mount.Path() + "/sub";
    std::filesystem::create_directory(inside);
    gardelin::testing::TempDir bindPoint("narrow-mark-bind");
    const std::string bound = std::filesystem::canonical(bindPoint.Path()).string();
    ASSERT_EQ(::mount(inside.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    struct Case {
        const char* name;
        std::string path;
        std::string message;
    } cases[] = {
        // The advice was to mount a tmpfs at the path itself (for /tmp: hiding all it held).
        {"a directory inside a mount", inside,
         inside + " is not a mount point: marking it would mark the whole tmpfs filesystem mounted at " + mount.Path() +
             "; name that mount point, or a filesystem of its own mounted on an empty directory (mkdir -p "
             "/mnt/gardelin-marks && mount -t tmpfs gardelin-marks /mnt/gardelin-marks; one mounted at " +
             inside + " would hide what it holds)"},
        {"a bind mount of a directory", bound, bound + " mounts only the directory /sub of its tmpfs filesystem"},
    };
    for (const Case& c : cases) {
        testing::DriverProgramRun program(
            root_.Path(), {"--root", root_.Path(), "--real-feed", "--mark", c.path, "--exec-cgroup", "none"},
            ErrorPath());
        EXPECT_EQ(program.Wait(), 2) << c.name << ": " << program.Output();
        EXPECT_NE(program.Output().find("refusing --mark " + c.message), std::string::npos)
            << c.name << ": " << program.Output();
        EXPECT_EQ(program.Output().find("wait for the driver"), std::string::npos) << c.name << ": nothing is marked";
    }
    ::umount2(bound.c_str(), MNT_DETACH);

    // The mount point itself is marked.
    testing::DriverProgramRun program(
        root_.Path(),
        {"--root", root_.Path(), "--real-feed", "--mark", mount.Path(), "--exec-cgroup", "none"},
        ErrorPath());
    EXPECT_TRUE(gardelin::testing::Eventually(
        [&] { return program.Output().find("running; SIGTERM or SIGINT unloads") != std::string::npos; }))
        << program.Output();
    EXPECT_NE(program.Output().find("execs on " + mount.Path() + " (tmpfs) wait for the driver"), std::string::npos)
        << program.Output();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.Output();
}

TEST(InjectionRequestTest, ParsesEachVerbAndRefusesAnythingMalformed) {
    InjectionRequest request;
    std::string error;
    ASSERT_TRUE(
        ParseInjectionRequest("create pid=7 ppid=3 session=2 time=99 image=2f62696e2f6c73 cmdline=6c73 "
                              "thread=11\n",
                              &request, &error))
        << error;
    EXPECT_EQ(request.verb, InjectionVerb::Create);
    EXPECT_EQ(request.creation.process.processId, 7u);
    EXPECT_EQ(request.creation.process.parentId, 3u);
    EXPECT_EQ(request.creation.process.sessionId, 2u);
    EXPECT_EQ(request.creation.process.creationTime, 99u);
    EXPECT_EQ(request.creation.process.imageName, u"/bin/ls");
    EXPECT_EQ(request.creation.commandLine, u"ls");
    EXPECT_EQ(request.creation.creatorProcessId, 3u);  // the parent unless given
    EXPECT_EQ(request.creation.creatorThreadId, 11u);

    // UTF-8 beyond ASCII arrives as UTF-16.
    ASSERT_TRUE(ParseInjectionRequest("create pid=8 image=2f74c3a97374", &request, &error)) << error;
    EXPECT_EQ(request.creation.process.imageName, u"/t\u00e9st");
    // Any other bytes, as the real feed records names: each byte that is not UTF-8 escaped.
    ASSERT_TRUE(ParseInjectionRequest("create pid=8 image=2fc328", &request, &error)) << error;
    EXPECT_EQ(request.creation.process.imageName, std::u16string(u"/\xdcc3("));

    ASSERT_TRUE(ParseInjectionRequest("exit pid=7 code=3", &request, &error)) << error;
    EXPECT_EQ(request.verb, InjectionVerb::Exit);
    EXPECT_EQ(request.processId, 7u);
    EXPECT_EQ(request.exitCode, 3u);

    ASSERT_TRUE(ParseInjectionRequest("handle pid=9 target=7 access=0x1fffff tid=12 thread duplicate",
                                      &request, &error))
        << error;
    EXPECT_EQ(request.verb, InjectionVerb::Handle);
    EXPECT_EQ(request.handle.callerProcessId, 9u);
    EXPECT_EQ(request.handle.callerAttachedProcessId, 9u);
    EXPECT_EQ(request.handle.targetProcessId, 7u);
    EXPECT_EQ(request.handle.targetThreadId, 12u);
    EXPECT_EQ(request.handle.desiredAccess, 0x1FFFFFu);
    EXPECT_EQ(request.handle.originalDesiredAccess, 0x1FFFFFu);
    EXPECT_EQ(request.handle.objectType, kernel::ObjectType::Thread);
    EXPECT_EQ(request.handle.operation, kernel::HandleOperation::Duplicate);
    EXPECT_FALSE(request.handle.kernelHandle);

    ASSERT_TRUE(ParseInjectionRequest("settings\n", &request, &error)) << error;
    EXPECT_EQ(request.verb, InjectionVerb::Settings);

    ASSERT_TRUE(ParseInjectionRequest("bootwrite pid=9 seed=3", &request, &error)) << error;
    EXPECT_EQ(request.verb, InjectionVerb::BootWrite);
    EXPECT_EQ(request.processId, 9u);
    EXPECT_EQ(request.bootSeed, 3u);

    const struct {
        const char* line;
        const char* error;
    } refused[] = {
        {"", "empty request"},
        {"spawn pid=1", "unknown verb"},
        {"create", "create needs a nonzero pid"},
        {"create pid=0", "create needs a nonzero pid"},
        {"create pid=1 pid=2", "key given twice: pid"},
        {"create pid=1 colour=3", "unknown key: colour"},
        {"create pid=1 ppid", "missing value: ppid"},
        {"create pid=-1", "bad value for pid"},
        {"create pid=4294967296", "bad value for pid"},
        {"create pid=1 time=18446744073709551616", "bad value for time"},
        {"create pid=1 image=2f6", "bad value for image"},
        {"create pid=1 image=zz", "bad value for image"},
        {"create pid=1 image=00", "bad value for image"},
        {"create pid=1 =5", "empty key"},
        {"create pid=1\tppid=2", "unexpected character"},
        {"exit code=1", "exit needs a pid"},
        {"handle pid=1 target=2", "handle needs pid, target and access"},
        {"handle pid=1 target=2 access=1", "bad value for access"},
        {"handle pid=1 target=2 access=0x100000000", "bad value for access"},
        {"handle pid=1 target=2 access=0x1 kernel=1", "flag takes no value: kernel"},
        {"settings client=1", "settings takes no keys"},
        {"bootwrite seed=3", "bootwrite needs a nonzero pid"},
    };
    for (const auto& c : refused) {
        error.clear();
        EXPECT_FALSE(ParseInjectionRequest(c.line, &request, &error)) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
    }
    EXPECT_FALSE(ParseInjectionRequest(std::string(kMaxInjectionLine + 1, 'a'), &request, &error));
    EXPECT_EQ(error, "request too long");
}

}  // namespace
}  // namespace gardelin::driver
