// Fills this process's descriptor table for a test: the soft limit of open descriptors is
// lowered and descriptors are taken until the kernel refuses with EMFILE, so that every open
// of any thread fails as it does on a machine that ran out. A descriptor another thread held
// while the table was filled would free a slot when it is closed, and that thread would then
// reuse the slot at every open; so a keeper thread goes on taking every slot that frees up
// for as long as the object lives. Everything is given back when the object goes.
// Exhausted() is false when the table could not be filled.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Descriptor.h"

namespace gardelin::testing {

class DescriptorsExhausted {
public:
    explicit DescriptorsExhausted(rlim_t limit = 128) {
        ::getrlimit(RLIMIT_NOFILE, &previous_);
        struct rlimit lowered = previous_;
        if (limit < lowered.rlim_cur) lowered.rlim_cur = limit;
        // The keeper starts before the table is full: a thread's start runs checks (the
        // sanitizers' among them) that need a descriptor of their own.
        keeper_ = std::thread([this] {
            running_ = true;
            while (!stopping_.load()) {
                if (filled_.load()) (void)TakeFreeSlots();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        while (!running_.load()) std::this_thread::yield();
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        error_ = TakeFreeSlots();
        filled_ = true;
    }
    ~DescriptorsExhausted() {
        {
            // Given back before the keeper ends: its end, too, runs checks that need one.
            const std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
            held_.clear();
        }
        ::setrlimit(RLIMIT_NOFILE, &previous_);
        keeper_.join();
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    bool Exhausted() const { return error_ == EMFILE; }

private:
    // Takes descriptors until the kernel refuses one; answers why it refused.
    int TakeFreeSlots() {
        const std::lock_guard<std::mutex> hold(lock_);
        if (stopping_.load()) return 0;
        int fd;
        while ((fd = ::dup(STDERR_FILENO)) >= 0) held_.emplace_back(fd);
        return errno;
    }

    struct rlimit previous_ {};
    std::mutex lock_;
    std::vector<Platform::Descriptor> held_;
    int error_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> filled_{false};
    std::atomic<bool> stopping_{false};
    std::thread keeper_;
};

}  // namespace gardelin::testing
