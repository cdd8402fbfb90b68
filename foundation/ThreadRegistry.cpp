#include "foundation/ThreadRegistry.h"

#include <atomic>

#include "foundation/Logging.h"
#include "foundation/Thread.h"

namespace gardelin {

namespace {

// The registry reports under the name of the thread component it belongs to.
constexpr char kLogSource[] = "Thread";

// Constant-initialised, so it reads false before the registry's static construction and
// again after its destruction.
std::atomic<bool> g_enabled{false};

}  // namespace

ThreadRegistry ThreadRegistry::instance_;

ThreadRegistry::ThreadRegistry() {
    g_enabled.store(true, std::memory_order_release);
}

ThreadRegistry::~ThreadRegistry() {
    lock_.LockExclusive();
    g_enabled.store(false, std::memory_order_release);
    lock_.Unlock();
}

bool ThreadRegistry::IsEnabled() {
    return g_enabled.load(std::memory_order_acquire);
}

uint32_t ThreadRegistry::IdOf(Thread* thread) {
    MutexGuard threadGuard(thread->lock_);
    return thread->id_;
}

Status ThreadRegistry::Add(Thread* thread) {
    if (thread == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!IsEnabled()) return Status::Success;
    ThreadRegistry& self = instance_;
    ExclusiveLockGuard registryGuard(self.lock_);
    const uint32_t id = IdOf(thread);
    self.threads_[id] = thread;
    ++self.nameCounts_[thread->name_];
    return Status::Success;
}

Status ThreadRegistry::Remove(Thread* thread) {
    if (thread == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!IsEnabled()) return Status::Success;
    ThreadRegistry& self = instance_;
    ExclusiveLockGuard registryGuard(self.lock_);
    const uint32_t id = IdOf(thread);
    const auto found = self.threads_.find(id);
    if (found == self.threads_.end() || found->second != thread) return GLOG_FAIL(Status::NotFound);
    self.threads_.erase(found);
    return Status::Success;
}

void ThreadRegistry::Forget(Thread* thread) {
    if (thread == nullptr || !IsEnabled()) return;
    ThreadRegistry& self = instance_;
    ExclusiveLockGuard registryGuard(self.lock_);
    for (auto entry = self.threads_.begin(); entry != self.threads_.end(); ++entry) {
        if (entry->second == thread) {
            self.threads_.erase(entry);
            return;
        }
    }
}

Thread* ThreadRegistry::FindSelf(uint32_t threadId, Thread* self) {
    if (!IsEnabled()) return nullptr;
    ThreadRegistry& registry = instance_;
    SharedLockGuard registryGuard(registry.lock_);
    const auto found = registry.threads_.find(threadId);
    return found != registry.threads_.end() && found->second == self ? self : nullptr;
}

Status ThreadRegistry::SampleCpuTimes() {
    if (!IsEnabled()) return Status::Success;
    ThreadRegistry& self = instance_;
    // Shared is enough: each thread's times are written under that thread's own lock, and
    // Thread::Current (on every file open) is not held up by the reads of /proc.
    SharedLockGuard registryGuard(self.lock_);
    for (const auto& [id, thread] : self.threads_) {
        MutexGuard threadGuard(thread->lock_);
        if (thread->id_ == id) thread->SampleCpuTimesLocked();
    }
    return Status::Success;
}

Status ThreadRegistry::Snapshot(ThreadsSnapshot* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    out->threads.clear();
    out->nameCounts.clear();
    if (!IsEnabled()) return Status::Success;
    (void)SampleCpuTimes();  // threads keep their last sampled times
    ThreadRegistry& self = instance_;
    SharedLockGuard registryGuard(self.lock_);
    out->threads.reserve(self.threads_.size());
    for (const auto& [id, thread] : self.threads_) {
        SharedHandle<ThreadStats> stats = MakeShared<ThreadStats>();
        if (stats.IsEmpty()) {
            GLOG_STATUS(Status::OutOfMemory);
            continue;
        }
        {
            MutexGuard threadGuard(thread->lock_);
            stats->name = thread->name_;
            stats->threadId = thread->id_;
            stats->state = thread->state_;
            stats->startTime = thread->times_.start;
            stats->endTime = thread->times_.end;
            stats->kernelTime = thread->times_.kernel;
            stats->userTime = thread->times_.user;
        }
        out->threads.push_back(std::move(stats));
    }
    out->nameCounts = self.nameCounts_;
    return Status::Success;
}

}  // namespace gardelin
