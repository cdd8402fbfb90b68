#include "foundation/Mutex.h"

#include "foundation/Logging.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "Mutex";
}

// std::recursive_mutex and std::mutex cannot fail to construct on Linux; the constructors
// exist so the lock kinds keep their documented shape.
RecursiveMutex::RecursiveMutex() = default;

StandardMutex::StandardMutex() = default;

void StandardMutex::Lock() {
    std::unique_lock<std::mutex> guard(guard_);
    released_.wait(guard, [this] { return !held_; });
    held_ = true;
}

void StandardMutex::Unlock() {
    {
        std::lock_guard<std::mutex> guard(guard_);
        held_ = false;
    }
    released_.notify_one();
}

void ReadWriteMutex::LockShared() {
    lock_.lock_shared();
    mode_.store(kModeShared, std::memory_order_release);
}

void ReadWriteMutex::LockExclusive() {
    lock_.lock();
    mode_.store(kModeExclusive, std::memory_order_release);
}

void ReadWriteMutex::Unlock() {
    // The mode is not reset: while readers hold the lock it stays "shared" for each of them.
    switch (mode_.load(std::memory_order_acquire)) {
        case kModeShared:
            lock_.unlock_shared();
            break;
        case kModeExclusive:
            lock_.unlock();
            break;
        default:
            GLOG_STATUS(Status::UnexpectedFailure);
            break;
    }
}

}  // namespace gardelin
