// The real corvane-gardelin-driver program under a test's temporary root, for the tests of
// the agent's side of the link.
//
// A RunningDriverProgram makes its own root and points this process at it (Platform::SetRoot), so
// the agent's code under test finds the driver's sockets where the program made them. The
// program runs with its test injection socket and a short question time-out; Inject sends
// one request line (driver/program/InjectionServer.h) and returns the answer. Stop and Kill
// end the program; Start runs it again on the same root (a driver restarted under a
// running agent). Every run's output is kept: Log returns all of them in order.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/program/InjectionServer.h"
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

class RunningDriverProgram {
public:
    static constexpr char kRunningLine[] = "corvane-gardelin-driver: running; SIGTERM or SIGINT unloads";

    // Starts the program at once unless `start` is false (a test that wants the root
    // first, to plant something in it, calls Start itself).
    // A handshake deadline of 0 keeps the product's.
    explicit RunningDriverProgram(uint32_t messageTimeoutMs = 1000, bool start = true, uint32_t handshakeDeadlineMs = 0)
        : messageTimeoutMs_(messageTimeoutMs), handshakeDeadlineMs_(handshakeDeadlineMs) {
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
        if (handshakeDeadlineMs_ != 0) {
            arguments.push_back("--handshake-deadline-ms");
            arguments.push_back(std::to_string(handshakeDeadlineMs_));
        }
        runs_.push_back(std::make_unique<gardelin::testing::ProgramRun>(GARDELIN_DRIVER_PROGRAM, root_.Path(),
                                                                        std::move(arguments), output));
        if (!runs_.back()->WaitForOutput(kRunningLine)) return false;
        return gardelin::testing::Eventually([] {
            for (const std::string& path : {ControlDevicePath(), PortPath(), CommandPortPath(), InjectionSocketPath()})
                if (!std::filesystem::is_socket(path)) return false;
            return true;
        });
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
    std::string Inject(const std::string& line) const {
        Platform::SeqPacketSocket socket;
        if (socket.Connect(InjectionSocketPath(), 2000) != 0) return "<no connection>";
        if (socket.Send(line.data(), line.size(), 2000) != 0) return "<send failed>";
        std::vector<char> answer(1024);
        size_t length = 0;
        if (socket.Receive(answer.data(), answer.size(), length, messageTimeoutMs_ + 10000) != 0)
            return "<no answer>";
        return std::string(answer.data(), length);
    }

    // The hex digits of a text's UTF-8 bytes, as injection lines carry texts.
    static std::string Hex(std::string_view text) { return injection::HexText(text); }

private:
    uint32_t messageTimeoutMs_;
    uint32_t handshakeDeadlineMs_;
    gardelin::testing::TempDir root_{"collection-root"};
    gardelin::testing::TempDir logs_{"collection-driver-log"};
    std::vector<std::unique_ptr<gardelin::testing::ProgramRun>> runs_;
};


// The test process passes the handshake on its own device handle: the port admits only the
// process that holds an authenticated one.
class Authenticated {
public:
    Authenticated() {
        HandshakeSecret secret{};
        std::string refusal;
        ok_ = LoadHandshakeSecret(&secret, &refusal) == 0 && agent_.Open() == NtStatus::STATUS_SUCCESS &&
              agent_.Handshake(secret) == NtStatus::STATUS_SUCCESS;
    }
    bool Ok() const { return ok_; }

private:
    TestAgent agent_;
    bool ok_ = false;
};

}  // namespace gardelin::driver::testing
