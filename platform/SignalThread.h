// SignalThread: the agent's stop and interrupt signals, taken on one thread.
//
// SIGTERM is the service manager's stop (and the system's shutdown); SIGINT is Ctrl-C in a
// console run. Neither is ever handled inside a signal handler: both are blocked in every
// thread and one thread takes them with sigwait, then calls the registered handler as
// ordinary code, where it may lock, log and set the stop signal.
//
// For that to hold, the two signals must be blocked before any other thread starts (new
// threads inherit the mask): main calls BlockSignals first thing. A thread that does not
// block them could receive a process-directed signal and die of it. SIGIO and the
// lease-break signal (platform/FileLease.h) are left alone: they have real handlers.
//
// Threads: one SignalThread runs in the process. Start and Stop are called by its owner;
// the handler runs on the signal thread and must return promptly (it only requests work).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace gardelin::Platform {

class SignalThread {
public:
    using Handler = std::function<void(int signal)>;

    SignalThread() = default;
    ~SignalThread();
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

    // Blocks SIGTERM and SIGINT in the calling thread. 0 or the errno of pthread_sigmask.
    static int BlockSignals();

    // Blocks the two signals in the calling thread too and starts the thread "signalThread",
    // which calls the handler with the number of each SIGTERM or SIGINT it takes. 0; EINVAL
    // without a handler; EALREADY while running; the errno of a failed start.
    int Start(Handler handler);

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
