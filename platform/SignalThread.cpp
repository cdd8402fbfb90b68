#include "platform/SignalThread.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <system_error>

namespace gardelin::Platform {

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : SignalThread::kStopSignals) sigaddset(&set, signal);
    return set;
}

}  // namespace

SignalThread::~SignalThread() {
    Stop();
}

Errno SignalThread::BlockSignals() {
    // A reader that goes away (`run --log stdout | head`) must cost the agent a failed
    // write, not its life: the write then fails with EPIPE instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return errno;
    sigset_t set = StopSignals();
    return ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Errno SignalThread::Start(Handler handler) {
    if (!handler) return EINVAL;
    if (worker_.joinable()) return EALREADY;
    if (Errno err = BlockSignals(); err != 0) return err;
    handler_ = std::move(handler);
    stopping_.store(false, std::memory_order_release);
    handled_.store(0, std::memory_order_release);
    try {
        worker_ = std::thread(&SignalThread::Loop, this);
    } catch (const std::system_error& error) {
        handler_ = nullptr;
        return error.code().value() != 0 ? error.code().value() : EAGAIN;
    }
    return 0;
}

void SignalThread::Stop() {
    if (!worker_.joinable()) return;
    stopping_.store(true, std::memory_order_release);
    // A signal directed at the thread itself ends its wait; with the flag set it is not
    // passed to the handler.
    ::pthread_kill(worker_.native_handle(), SIGTERM);
    worker_.join();
    handler_ = nullptr;
}

void SignalThread::Loop() {
    ::pthread_setname_np(::pthread_self(), "signalThread");
    const sigset_t set = StopSignals();
    for (;;) {
        int taken = 0;
        int rc = ::sigwait(&set, &taken);
        if (stopping_.load(std::memory_order_acquire)) return;
        if (rc != 0) continue;
        handled_.fetch_add(1, std::memory_order_acq_rel);
        handler_(taken);
    }
}

}  // namespace gardelin::Platform
