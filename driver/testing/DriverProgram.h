// The real corvane-gardelin-driver program in tests: one run of it, the test's end of its
// injection socket, and the whole program under a test's temporary root for the tests of the
// agent's side of the link.
//
// A DriverProgramRun is one run with its output in a file. An InjectionClient sends request
// lines (the driver program's injection socket) over one connection and returns the answers;
// InjectOnce does the same over a connection of its own, so several threads may inject at
// once (a creation blocks until the driver's question is answered or times out).
//
// A RunningDriverProgram makes its own root and points this process at it (Platform::SetRoot), so
// the agent's code under test finds the driver's sockets where the program made them. The
// program runs with its test injection socket and a short question time-out; Inject sends
// one request line and returns the answer. Stop and Kill end the program; Start runs it again
// on the same root (a driver restarted under a running agent). Every run's output is kept:
// Log returns all of them in order.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/testing/TestAgent.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/HandshakeSecret.h"
#include "driver/wire/NtStatus.h"
#include "foundation/testing/ProgramRun.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "platform/Paths.h"
#include "platform/SeqPacketSocket.h"

#ifndef GARDELIN_DRIVER_PROGRAM
#error "GARDELIN_DRIVER_PROGRAM names the driver program the tests run"
#endif

namespace gardelin::driver::testing {

// What the program prints once it is loaded and serves its sockets.
inline constexpr char kDriverRunningLine[] = "corvane-gardelin-driver: running; SIGTERM or SIGINT unloads";

// One run of the program; standard output and error go to one file.
class DriverProgramRun : public gardelin::testing::ProgramRun {
public:
    DriverProgramRun(const std::string& root, std::vector<std::string> arguments,
                     const std::string& outputPath, uid_t uid = 0)
        : ProgramRun(GARDELIN_DRIVER_PROGRAM, root, std::move(arguments), outputPath, {.uid = uid}) {}
    DriverProgramRun(const std::string& root, std::vector<std::string> arguments, const std::string& outputPath,
                     const gardelin::testing::ProgramRunOptions& options)
        : ProgramRun(GARDELIN_DRIVER_PROGRAM, root, std::move(arguments), outputPath, options) {}
};

// True when the control device, both ports and the injection socket exist under the root.
inline bool DriverSocketsExist() {
    for (const std::string& path :
         {ControlDevicePath(), PortPath(), CommandPortPath(), InjectionSocketPath()})
        if (!std::filesystem::is_socket(path)) return false;
    return true;
}

// The hex digits of a text's UTF-8 bytes, as injection lines carry texts.
inline std::string Hex(std::string_view text) {
    return injection::HexText(text);
}

// The test's end of the injection socket: one connection for any number of request lines.
class InjectionClient {
public:
    explicit InjectionClient(const std::string& path = InjectionSocketPath()) {
        connected_ = socket_.Connect(path, gardelin::testing::ScaledMs(2000)).Value();
    }
    // 0 once connected, as SeqPacketSocket::Connect answers.
    int Connected() const { return connected_; }
    // The answer to one request line, or "<send failed>", "<no answer>".
    std::string Ask(const std::string& line, uint32_t answerTimeoutMs = 5000) {
        if (socket_.Send(line.data(), line.size(), gardelin::testing::ScaledMs(2000)) != 0) return "<send failed>";
        std::vector<char> answer(1024);
        size_t length = 0;
        if (socket_.Receive(answer.data(), answer.size(), length, gardelin::testing::ScaledMs(answerTimeoutMs)) != 0) {
            return "<no answer>";
        }
        return std::string(answer.data(), length);
    }

private:
    Platform::SeqPacketSocket socket_;
    int connected_ = -1;
};

// One request line over a connection of its own: the answer, or "<no connection>" and the
// failures of InjectionClient::Ask.
inline std::string InjectOnce(const std::string& line, uint32_t answerTimeoutMs,
                              const std::string& path = InjectionSocketPath()) {
    InjectionClient client(path);
    if (client.Connected() != 0) return "<no connection>";
    return client.Ask(line, answerTimeoutMs);
}

// The program under a root of its own, which this process uses while it lives (see the top).
class RunningDriverProgram {
public:
    // Starts the program at once unless `start` is false (a test that wants the root
    // first, to plant something in it, calls Start itself). `extraArguments` follow the test
    // options on every run (the real feed on a mount of the test's own, queue bounds);
    // `runOptions` are those of every run (a cgroup namespace of its own, say).
    explicit RunningDriverProgram(uint32_t messageTimeoutMs = 1000, bool start = true,
                                  std::vector<std::string> extraArguments = {},
                                  gardelin::testing::ProgramRunOptions runOptions = {})
        : messageTimeoutMs_(messageTimeoutMs),
          extraArguments_(std::move(extraArguments)),
          runOptions_(std::move(runOptions)) {
        Platform::SetRoot(root_.Path());
        if (start) Start();
    }
    ~RunningDriverProgram() {
        Stop();
        Platform::SetRoot("");
    }
    RunningDriverProgram(const RunningDriverProgram&) = delete;
    RunningDriverProgram& operator=(const RunningDriverProgram&) = delete;

    const std::string& Root() const { return root_.Path(); }
    uint32_t MessageTimeoutMs() const { return messageTimeoutMs_; }

    // Runs the program (after the previous run ended) and waits until its sockets exist.
    // False, with the reason in Log(), when it did not come up.
    bool Start() {
        if (Running()) return true;
        const std::string output = logs_ / ("run-" + std::to_string(runs_.size()) + ".txt");
        std::vector<std::string> arguments{"--root", root_.Path(), "--test-injection", "--message-timeout-ms",
                                           std::to_string(messageTimeoutMs_)};
        arguments.insert(arguments.end(), extraArguments_.begin(), extraArguments_.end());
        // The machine's starts outside the marks are followed only where a test names its own
        // cgroup: a test's judge must never judge (and end) another process of the machine.
        const auto named = [&](const char* option) {
            return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
        };
        if (named("--real-feed") && !named("--exec-cgroup")) {
            arguments.push_back("--exec-cgroup");
            arguments.push_back("none");
        }
        runs_.push_back(std::make_unique<DriverProgramRun>(root_.Path(), std::move(arguments), output, runOptions_));
        if (!runs_.back()->WaitForOutput(kDriverRunningLine)) return false;
        return gardelin::testing::Eventually(DriverSocketsExist);
    }

    bool Running() { return !runs_.empty() && runs_.back()->Running(); }

    // SIGTERM and wait: the program unloads in order and exits. Its exit code (0 for a clean
    // unload), or -1 when nothing runs or it did not end in time.
    int Stop() {
        if (!Running()) return -1;
        runs_.back()->Signal(SIGTERM);
        return runs_.back()->Wait();
    }

    // SIGKILL: the program vanishes without unloading (its socket files stay behind; the next
    // Start replaces them).
    void Kill() {
        if (!Running()) return;
        runs_.back()->Signal(SIGKILL);
        runs_.back()->Wait();
    }

    // Every run's output so far, in order.
    std::string Log() const {
        std::string all;
        for (const auto& run : runs_) all += run->Output();
        return all;
    }
    bool LogContains(std::string_view text) const { return Log().find(text) != std::string::npos; }

    // One request line over its own injection connection, so that several threads may inject
    // at once (a creation blocks until the driver's question is answered or times out). The
    // answer, or "<no connection>", "<send failed>", "<no answer>".
    std::string Inject(const std::string& line) const { return InjectOnce(line, messageTimeoutMs_ + 10000); }

    static std::string Hex(std::string_view text) { return injection::HexText(text); }

private:
    uint32_t messageTimeoutMs_;
    std::vector<std::string> extraArguments_;
    gardelin::testing::ProgramRunOptions runOptions_;
    // Holds the sockets: a short path keeps them within the 108 bytes of a socket address
    // however long $TMPDIR is.
    gardelin::testing::TempDir root_{"collection-root", gardelin::testing::TempDir::ShortPath{}};
    gardelin::testing::TempDir logs_{"collection-driver-log"};
    std::vector<std::unique_ptr<DriverProgramRun>> runs_;
};

// The test process passes the handshake on its own device handle: the port admits only the
// process that holds an authenticated one.
class Authenticated {
public:
    Authenticated() {
        HandshakeSecret secret{};
        std::string refusal;
        if (LoadHandshakeSecret(&secret, &refusal) != 0) {
            failure_ = "the handshake secret is refused: " + refusal;
        } else if (const int32_t opened = agent_.Open(); opened != NtStatus::STATUS_SUCCESS) {
            failure_ = "the device did not open: " + std::to_string(opened);
        } else if (const int32_t passed = agent_.Handshake(secret); passed != NtStatus::STATUS_SUCCESS) {
            failure_ = "the handshake failed: " + std::to_string(passed);
        }
    }
    bool Ok() const { return failure_.empty(); }
    // The step that failed, for the test's message; empty when the handshake passed.
    const std::string& Failure() const { return failure_; }

private:
    TestAgent agent_;
    std::string failure_;
};

}  // namespace gardelin::driver::testing
