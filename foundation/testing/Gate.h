// A gate that callers wait at until the test opens it: for holding a callback, a worker or a
// consumer in the middle of its work while the test looks at what the others do.
//
// The gate opens when it goes and waits for every caller to have left it, so that a test
// that ends early (a failed assertion) leaves no thread held for ever (its owner's join would
// hang the test binary) and none that wakes on a gate that is gone. Whatever may still come
// to the gate (a subscription, a queued item) must be ended before the gate goes.
//
// Threads: any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "foundation/testing/Wait.h"

namespace gardelin::testing {

class Gate {
public:
    Gate() = default;
    ~Gate() {
        Open();
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return inside_ == 0; });
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void Open() {
        std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    bool IsOpen() {
        std::lock_guard guard(lock_);
        return open_;
    }
    // Waits until the gate is open.
    void Wait() {
        std::unique_lock guard(lock_);
        Enter();
        changed_.wait(guard, [this] { return open_; });
        Leave();
    }
    // The same for at most `limit` (scaled, Wait.h); false when it was still shut.
    bool WaitFor(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        Enter();
        const bool opened = changed_.wait_for(guard, Scaled(limit), [this] { return open_; });
        Leave();
        return opened;
    }
    // Callers that came to the gate so far, those that passed included.
    size_t Entered() {
        std::lock_guard guard(lock_);
        return entered_;
    }

private:
    void Enter() {
        ++entered_;
        ++inside_;
        changed_.notify_all();
    }
    void Leave() {
        --inside_;
        if (inside_ == 0) changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    size_t entered_ = 0;
    size_t inside_ = 0;
    bool open_ = false;
};

}  // namespace gardelin::testing
