// Tells whoever runs a piece of work on a thread that the work is about to wait for another
// process. The reader of a permission group decides an event itself and must hand the
// reading of its group to another thread before the decision waits for the agent, but not
// before: a decision that never waits then costs no hand-off between threads at all. The
// communication port calls AboutToWait before a send that would block and before it waits
// for a reply.
//
// A hint may also name what it watches: descriptors whose readiness means the hand-off is
// due (new events to read, a stop) and a time by which it is due anyway. A wait that can
// watch them (the port's wait for a reply on its own socket) then keeps the reading and
// hands it over only when one of them fires: a decision that gets its answer first costs
// no thread hand-off at all. A wait that cannot watch them runs the callback at once.
//
// Threads: the callback is the calling thread's own (thread-local) and runs on it.
#pragma once

#include <chrono>

namespace gardelin::driver::kernel {

namespace detail {
struct WaitHintSlot {
    void (*callback)(void*) = nullptr;
    void* context = nullptr;
    // Descriptors whose readiness makes the callback due (-1: none), and the time it is due
    // anyway; none of them: due at the first wait.
    int watch[2] = {-1, -1};
    std::chrono::steady_clock::time_point dueBy = std::chrono::steady_clock::time_point::max();
};
}  // namespace detail

class WaitHint {
public:
    using Callback = void (*)(void* context);

    // Installs this thread's callback (one at a time; a second replaces the first).
    static void Set(Callback callback, void* context) noexcept { slot_ = Slot{callback, context}; }
    // The same, with what the callback waits for (see above).
    static void SetWatched(Callback callback, void* context, int watchA, int watchB,
                           std::chrono::steady_clock::time_point dueBy) noexcept {
        slot_ = Slot{callback, context, {watchA, watchB}, dueBy};
    }
    // Whether a callback is installed that names descriptors to watch.
    static bool Watched() noexcept { return slot_.callback != nullptr && slot_.watch[0] >= 0; }
    static int WatchFd(int index) noexcept { return slot_.watch[index]; }
    static std::chrono::steady_clock::time_point DueBy() noexcept { return slot_.dueBy; }
    // AboutToWait for a hint that names nothing to watch; a watched one is left to the wait.
    static void AboutToWaitUnlessWatched() noexcept {
        if (!Watched()) AboutToWait();
    }
    static void Clear() noexcept { slot_ = Slot{}; }
    // Runs this thread's callback once, if one is installed, and removes it.
    static void AboutToWait() noexcept {
        const Slot slot = slot_;
        slot_ = Slot{};
        if (slot.callback != nullptr) slot.callback(slot.context);
    }

private:
    using Slot = detail::WaitHintSlot;
    static inline thread_local Slot slot_{};
};

}  // namespace gardelin::driver::kernel
