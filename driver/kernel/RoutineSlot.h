// One registered kernel routine and the calls running inside it.
//
// The kernel never frees a notify routine's registration while a call to it is running:
// removal waits until the calls in flight have returned, so the driver may free what the
// routine reads as soon as removal returns. The notify and callback objects of this layer
// keep their routine in one of these.
//
// Threads: every member is safe from any thread. Remove must not be called from inside the
// routine (it would wait for itself).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace gardelin::driver::kernel {

template <typename Routine>
class RoutineSlot {
public:
    RoutineSlot() = default;
    ~RoutineSlot() { Remove(); }
    RoutineSlot(const RoutineSlot&) = delete;
    RoutineSlot& operator=(const RoutineSlot&) = delete;

    // False when the slot holds a routine already, or the routine is empty.
    bool Install(Routine routine) {
        if (!routine) return false;
        std::lock_guard held(lock_);
        if (routine_) return false;
        routine_ = std::make_shared<Routine>(std::move(routine));
        return true;
    }

    // Empties the slot, then waits until no call of the removed routine is running. False
    // when the slot was empty.
    bool Remove() {
        std::unique_lock held(lock_);
        if (!routine_) return false;
        routine_.reset();
        idle_.wait(held, [&] { return inFlight_ == 0; });
        return true;
    }

    bool Installed() const {
        std::lock_guard held(lock_);
        return routine_ != nullptr;
    }

    // Calls the routine when one is installed, without the slot's lock held: its result
    // (true for a routine returning void), or nullopt when the slot is empty.
    template <typename... Args>
    auto Call(Args&&... args) {
        using Result = std::invoke_result_t<Routine&, Args...>;
        using Answer = std::conditional_t<std::is_void_v<Result>, bool, Result>;
        std::shared_ptr<Routine> routine;
        {
            std::lock_guard held(lock_);
            if (!routine_) return std::optional<Answer>();
            routine = routine_;
            ++inFlight_;
        }
        struct EndCall {
            RoutineSlot* slot;
            ~EndCall() {
                std::lock_guard held(slot->lock_);
                if (--slot->inFlight_ == 0) slot->idle_.notify_all();
            }
        } end{this};
        if constexpr (std::is_void_v<Result>) {
            (*routine)(std::forward<Args>(args)...);
            return std::optional<Answer>(true);
        } else {
            return std::optional<Answer>((*routine)(std::forward<Args>(args)...));
        }
    }

private:
    mutable std::mutex lock_;
    std::condition_variable idle_;
    std::shared_ptr<Routine> routine_;
    uint32_t inFlight_ = 0;
};

}  // namespace gardelin::driver::kernel
