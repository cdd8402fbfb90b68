#include "platform/FileLease.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace gardelin::Platform {

namespace {

// Slots hold fd + 1, so that the zero-initialised array means "empty" before any
// constructor has run; 0 is free.
std::atomic<int> g_leases[kMaxLeases];
std::atomic<uint64_t> g_breaks{0};

std::mutex g_installLock;
bool g_installed = false;
struct sigaction g_previousSigio;

static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers read the registry");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the signal handlers count breaks");

bool IsRegistered(int fd) noexcept {
    for (auto& slot : g_leases) {
        if (slot.load(std::memory_order_acquire) == fd + 1) return true;
    }
    return false;
}

// Signal context: only async-signal-safe calls (fcntl) and lock-free atomics.
void GiveUp(int fd) noexcept {
    if (::fcntl(fd, F_SETLEASE, F_UNLCK) == 0) g_breaks.fetch_add(1, std::memory_order_relaxed);
}

// Every registered descriptor whose lease is being broken (F_GETLEASE then names the
// target of the break, F_UNLCK for a read lease) gives it up.
void GiveUpAllBroken() noexcept {
    for (auto& slot : g_leases) {
        const int value = slot.load(std::memory_order_acquire);
        if (value == 0) continue;
        const int fd = value - 1;
        if (::fcntl(fd, F_GETLEASE) == F_UNLCK) GiveUp(fd);
    }
}

void OnLeaseBreak(int, siginfo_t* info, void*) {
    const int savedErrno = errno;
    // The kernel's own notice names the descriptor; anything else (a signal sent by hand,
    // say) gets the full scan.
    if (info != nullptr && info->si_code == POLL_MSG && info->si_fd >= 0 && IsRegistered(info->si_fd)) {
        GiveUp(info->si_fd);
    } else {
        GiveUpAllBroken();
    }
    errno = savedErrno;
}

void OnSigio(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    GiveUpAllBroken();
    errno = savedErrno;
    const struct sigaction& previous = g_previousSigio;
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
               previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
    }
}

bool Register(int fd) noexcept {
    for (auto& slot : g_leases) {
        int expected = 0;
        if (slot.compare_exchange_strong(expected, fd + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void Unregister(int fd) noexcept {
    for (auto& slot : g_leases) {
        int expected = fd + 1;
        if (slot.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
    }
}

}  // namespace

int LeaseBreakSignal() noexcept {
    return SIGRTMIN + 3;
}

bool InstallLeaseBreakHandlers() noexcept {
    std::lock_guard<std::mutex> guard(g_installLock);
    if (g_installed) return true;

    struct sigaction action {};
    action.sa_sigaction = OnLeaseBreak;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(LeaseBreakSignal(), &action, nullptr) != 0) return false;

    struct sigaction sigio {};
    sigio.sa_sigaction = OnSigio;
    sigio.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sigio.sa_mask);
    struct sigaction previous {};
    if (::sigaction(SIGIO, &sigio, &previous) != 0) return false;
    // Installing twice (another copy of this code) must not chain the handler to itself.
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction == OnSigio) previous = {};
    g_previousSigio = previous;
    g_installed = true;
    return true;
}

Errno AcquireReadLease(int fd) noexcept {
    if (fd < 0) return EBADF;
    if (!InstallLeaseBreakHandlers()) return errno != 0 ? errno : EINVAL;
    if (!Register(fd)) return EMFILE;
    // The signal and its owner are set before the lease exists, so that a break right
    // after the grant already reaches the handler.
    if (::fcntl(fd, F_SETSIG, LeaseBreakSignal()) != 0 || ::fcntl(fd, F_SETOWN, ::getpid()) != 0 ||
        ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        const int err = errno;
        Unregister(fd);
        return err;
    }
    return 0;
}

Errno HoldReadLease(int fd) noexcept {
    if (fd < 0) return EBADF;
    if (!InstallLeaseBreakHandlers()) return errno != 0 ? errno : EINVAL;
    // Taking the lease makes this process the file's owner for its signals.
    if (::fcntl(fd, F_SETSIG, LeaseBreakSignal()) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno;
    return 0;
}

bool IsReadLeaseHeld(int fd) noexcept {
    if (fd < 0) return false;
    return ::fcntl(fd, F_GETLEASE) == F_RDLCK;
}

void ReleaseLease(int fd) noexcept {
    if (fd < 0) return;
    const int savedErrno = errno;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);  // refused harmlessly when no lease is left
    Unregister(fd);
    errno = savedErrno;
}

uint64_t LeaseBreaksHandled() noexcept {
    return g_breaks.load(std::memory_order_relaxed);
}

}  // namespace gardelin::Platform
