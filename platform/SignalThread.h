// SignalThread: the agent's stop and interrupt signals, taken on one thread.
//
// SIGTERM is the service manager's stop (and the system's shutdown); SIGINT is Ctrl-C in a
// console run; SIGHUP is the terminal going away (the console's close event) and SIGQUIT
// its other stop key. Their default actions would end the process on the spot, losing the
// queued log records and leaving the socket behind, so each one stops the agent in order
// instead. None is ever handled inside a signal handler: all are blocked in every thread
// and one thread takes them with sigwait, then calls the registered handler as ordinary
// code, where it may lock, log and set the stop signal.
//
// For that to hold, the signals must be blocked before any other thread starts (new
// threads inherit the mask): main calls BlockSignals first thing. A thread that does not
// block them could receive a process-directed signal and die of it. BlockSignals also
// ignores SIGPIPE for the whole process: a closed output (`run --log stdout | head`) is a
// failed write, not a reason to die. SIGIO and the lease-break signal
// (platform/FileLease.h) are left alone: they have real handlers.
//
// Threads: one SignalThread runs in the process. Start and Stop are called by its owner;
// the handler runs on the signal thread and must return promptly (it only requests work).
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/ErrorCode.h"

namespace gardelin::Platform {

class SignalThread {
public:
    using Handler = std::function<void(int signal)>;

    SignalThread() = default;
    ~SignalThread();
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

    // The signals the thread takes, each a request to stop.
    static constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

    // Blocks the stop signals in the calling thread and ignores SIGPIPE in the process. 0
    // or the errno of sigaction or pthread_sigmask.
    static Errno BlockSignals();

    // Blocks the signals in the calling thread too and starts the thread "signalThread",
    // which calls the handler with the number of each stop signal it takes. 0; EINVAL
    // without a handler; EALREADY while running; the errno of a failed start.
    Errno Start(Handler handler);

    // Ends and joins the thread; a signal arriving after this stays pending (blocked). Never
    // called from the handler (the thread cannot join itself).
    void Stop();

    bool IsRunning() const { return worker_.joinable(); }

    // Signals taken and handed to the handler since Start.
    uint64_t Handled() const { return handled_.load(std::memory_order_acquire); }

private:
    void Loop();

    Handler handler_;
    std::thread worker_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> handled_{0};
};

}  // namespace gardelin::Platform
