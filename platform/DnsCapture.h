// The DNS responses this machine's processes receive, each with the process that asked, taken
// from the machine's own traffic by eBPF programs on a cgroup v2 directory (the root for the
// whole machine): nothing in the path of a lookup changes and no packet is held or altered.
//
// A socket connected to port 53, or sending a datagram there, is remembered with the process
// that did it, and so is each question it sends (the message id, the ports, the first
// question's name and type). A UDP datagram or TCP segment from port 53 delivered to such a
// socket that answers one of its questions not yet answered is handed to the sink with that
// process id, once; a reply that answers nothing asked (a spoofed one, a repeat) is only
// counted (Unmatched), and the rest of an answer cut across TCP segments is not seen. The
// payload is the packet's, as it came (at most kMaxPayload bytes; `wireLength` tells when it
// was cut): hostile bytes for the caller to parse by bound (platform/DnsMessage.h).
//
// Each process has a budget of kBudgetPerSecond answers a second, kept in the kernel: past
// it, its answers are counted (BudgetOf) and never reach user space, so one process's flood
// costs the reader nothing and leaves the ring buffer to the others. The processes of one user
// together have a budget of kUserBudgetPerSecond more (BudgetOfUser), so that hundreds of
// processes each within its own cannot flood either. The over-budget sinks hear when a
// process, or a user, goes over after a quiet second.
//
// The programs are attached by links that are not pinned: a capture stopped, destroyed, or
// whose process ends, leaves nothing attached. Responses that find the kernel's ring buffer
// full are dropped there and counted; the count is handed to the drop sink whenever it grew.
//
// Threads: Start and Stop from one owner thread; the sinks run on the capture's own reader
// thread ("DnsCapture"), one call at a time, and Stop waits for the current one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace gardelin::Platform {

class DnsCapture {
public:
    static constexpr size_t kMaxPayload = 4096;
    static constexpr uint32_t kBudgetPerSecond = 100;
    static constexpr uint32_t kUserBudgetPerSecond = 500;

    struct Response {
        uint32_t pid = 0;
        bool tcp = false;
        uint8_t family = 4;  // 4 or 6
        uint32_t wireLength = 0;
        std::span<const uint8_t> payload;  // valid during the call
    };
    using ResponseSink = std::function<void(const Response&)>;
    // The total of responses dropped since the start, each time it grew.
    using DropSink = std::function<void(uint64_t total)>;
    // Called on the reader thread about every tenth of a second, records or not.
    using TickSink = std::function<void()>;
    // A process went over its budget (its first answer over it after a quiet second), with its
    // count of answers over budget before that one.
    using OverBudgetSink = std::function<void(uint32_t pid, uint64_t overBefore)>;
    // Each with its own initializer, so that a caller names only those it needs.
    struct Sinks {
        ResponseSink responses{};
        DropSink drops{};  // may be empty, as the others below
        OverBudgetSink overBudget{};
        TickSink tick{};
        // A user went over the budget of its processes together: its id and count.
        OverBudgetSink userOverBudget{};
    };
    // A process's answers over its budget since the capture first saw it, and the
    // milliseconds since the last of them.
    struct Budget {
        uint64_t over = 0;
        uint64_t quietMs = 0;
    };

    DnsCapture();
    ~DnsCapture();
    DnsCapture(const DnsCapture&) = delete;
    DnsCapture& operator=(const DnsCapture&) = delete;

    // Loads the programs, attaches them to the cgroup v2 directory and starts the reader.
    // False with one line in *missing naming what failed (the kernel's eBPF support as
    // Bpf::Check tells it, the cgroup that cannot be opened, a program refused); nothing is
    // left attached then. False too when it runs already.
    bool Start(const std::string& cgroupPath, Sinks sinks, std::string* missing);
    // Detaches everything and joins the reader; harmless when not running.
    void Stop();
    bool Running() const;
    // Replies from port 53 that answered no question of their socket, since the start.
    uint64_t Unmatched() const;
    // The budget of `pid` (from the sinks, or while running): false when the capture does not
    // know the process (never over budget, or forgotten for newer ones) or does not run.
    bool BudgetOf(uint32_t pid, Budget* out) const;
    // The same for the budget of the processes of user `uid` together.
    bool BudgetOfUser(uint32_t uid, Budget* out) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace gardelin::Platform
