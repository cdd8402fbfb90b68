// Tells whoever runs a piece of work on a thread that the work is about to wait for another
// process. The reader of a permission group decides an event itself and must hand the
// reading of its group to another thread before the decision waits for the agent, but not
// before: a decision that never waits then costs no hand-off between threads at all. The
// communication port calls AboutToWait before a send that would block and before it waits
// for a reply.
//
// Threads: the callback is the calling thread's own (thread-local) and runs on it.
#pragma once

namespace gardelin::driver::kernel {

namespace detail {
struct WaitHintSlot {
    void (*callback)(void*) = nullptr;
    void* context = nullptr;
};
}  // namespace detail

class WaitHint {
public:
    using Callback = void (*)(void* context);

    // Installs this thread's callback (one at a time; a second replaces the first).
    static void Set(Callback callback, void* context) noexcept { slot_ = Slot{callback, context}; }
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
