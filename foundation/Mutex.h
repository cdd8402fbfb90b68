// The system's lock types, each with fixed semantics the rest of the agent relies on.
//
// - CriticalSectionMutex: recursive for the owner, cheapest; has TryLock.
// - RecursiveMutex: recursive for the owner.
// - StandardMutex: not recursive (a second Lock by the holder blocks for ever) and any
//   thread may unlock it, like a semaphore of count one.
// - ReadWriteMutex: remembers the mode it was taken in, so one Unlock serves both.
// The constructors of RecursiveMutex and StandardMutex throw std::runtime_error with
// "RecursiveMutex creation failed" / "StandardMutex Creation Failed" when the lock cannot
// be created; nothing else here throws.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace gardelin {

class Mutex {
public:
    virtual ~Mutex() = default;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
};

class CriticalSectionMutex final : public Mutex {
public:
    void Lock() override { mutex_.lock(); }
    void Unlock() override { mutex_.unlock(); }
    bool TryLock() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

class RecursiveMutex final : public Mutex {
public:
    RecursiveMutex();
    void Lock() override { mutex_.lock(); }
    void Unlock() override { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

class StandardMutex final : public Mutex {
public:
    StandardMutex();
    void Lock() override;
    // Releases the lock whoever holds it; releasing a free lock does nothing (the count
    // never exceeds one).
    void Unlock() override;

private:
    std::mutex guard_;
    std::condition_variable released_;
    bool held_ = false;
};

// Scoped holder for any Mutex.
class MutexGuard {
public:
    explicit MutexGuard(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexGuard() { mutex_.Unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex& mutex_;
};

class ReadWriteMutex {
public:
    static constexpr int32_t kModeNone = 0;
    static constexpr int32_t kModeShared = 1;
    static constexpr int32_t kModeExclusive = 2;

    void LockShared();
    void LockExclusive();
    // Releases in the mode of the last acquisition; without one, logs -37 (UnexpectedFailure)
    // and does nothing.
    void Unlock();
    int32_t Mode() const { return mode_.load(std::memory_order_acquire); }

private:
    std::shared_mutex lock_;
    std::atomic<int32_t> mode_{kModeNone};
};

class SharedLockGuard {
public:
    explicit SharedLockGuard(ReadWriteMutex& lock) : lock_(lock) { lock_.LockShared(); }
    ~SharedLockGuard() { lock_.Unlock(); }
    SharedLockGuard(const SharedLockGuard&) = delete;
    SharedLockGuard& operator=(const SharedLockGuard&) = delete;

private:
    ReadWriteMutex& lock_;
};

class ExclusiveLockGuard {
public:
    explicit ExclusiveLockGuard(ReadWriteMutex& lock) : lock_(lock) { lock_.LockExclusive(); }
    ~ExclusiveLockGuard() { lock_.Unlock(); }
    ExclusiveLockGuard(const ExclusiveLockGuard&) = delete;
    ExclusiveLockGuard& operator=(const ExclusiveLockGuard&) = delete;

private:
    ReadWriteMutex& lock_;
};

}  // namespace gardelin
