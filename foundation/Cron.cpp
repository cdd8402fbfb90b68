#include "foundation/Cron.h"

#include <algorithm>
#include <new>

#include "foundation/Logging.h"
#include "platform/Clock.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "Cron";

std::atomic<Cron*> g_processWide{nullptr};

constexpr int64_t kNanosecondsPerMillisecond = 1000000;
constexpr int64_t kTickNanoseconds =
    static_cast<int64_t>(Cron::kTickMilliseconds) * kNanosecondsPerMillisecond;

// The Cron whose jobs run on this thread right now.
thread_local const Cron* t_tickOf = nullptr;

}  // namespace

Cron::Cron() = default;

Cron* Cron::ProcessWide() {
    return g_processWide.load(std::memory_order_acquire);
}

void Cron::SetProcessWide(Cron* cron) {
    g_processWide.store(cron, std::memory_order_release);
}

Cron::~Cron() {
    Stop();
    thread_.Reset();
    ExclusiveLockGuard guard(jobsLock_);
    jobs_.clear();
}

Status Cron::Start() {
    if (started_) return Status::Success;
    stopEvent_.reset(new (std::nothrow) Signal());
    if (!stopEvent_) {
        GLOG_STATUS(Status::ExternalFailure);
        Stop();
        return Status::ExternalFailure;
    }
    // The first tick is due one second after this start, not after the new thread has
    // come round to reading the clock.
    firstDeadline_ = Platform::MonotonicNowNs() + kTickNanoseconds;
    thread_ = MakeShared<Thread>("Cron");  // a previous, joined thread object goes here
    if (thread_.IsEmpty() || thread_->Start(&Cron::ThreadMain, this) != Status::Success) {
        GLOG(Logging::Info, "Failed to create/start timer thread!");
        GLOG_STATUS(Status::ThreadCreateFailed);
        Stop();
        return Status::ThreadCreateFailed;
    }
    started_ = true;
    return Status::Success;
}

void Cron::Stop() {
    GLOG(Logging::Debug, "Shutting down cron");
    if (CalledFromTick()) return;
    if (stopEvent_) stopEvent_->Set();
    if (thread_) (void)thread_->Join(nullptr);  // waits for a tick in progress
    {
        ExclusiveLockGuard guard(jobsLock_);
        jobs_.clear();
    }
    stopEvent_.reset();
    started_ = false;
}

Status Cron::AddJob(CronJob::Callback callback, void* context) {
    if (callback == nullptr) return GLOG_FAIL(Status::InvalidInput);
    if (CalledFromTick()) return Status::InvalidState;
    SharedHandle<CronJob> job = MakeShared<CronJob>();
    if (job.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    job->callback = callback;
    job->context = context;
    ExclusiveLockGuard guard(jobsLock_);
    try {
        jobs_.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

void Cron::RemoveJob(CronJob::Callback callback, void* context) {
    if (callback == nullptr) {
        GLOG_STATUS(Status::InvalidInput);
        return;
    }
    if (CalledFromTick()) return;
    ExclusiveLockGuard guard(jobsLock_);
    std::erase_if(jobs_, [&](const SharedHandle<CronJob>& job) {
        return job->callback == callback && job->context == context;
    });
}

void Cron::RemoveJobsFor(CronJob::Callback callback) {
    if (callback == nullptr) {
        GLOG_STATUS(Status::InvalidInput);
        return;
    }
    if (CalledFromTick()) return;
    ExclusiveLockGuard guard(jobsLock_);
    std::erase_if(jobs_, [&](const SharedHandle<CronJob>& job) { return job->callback == callback; });
}

void Cron::Wake() {
    if (stopEvent_) stopEvent_->Notify();
}

bool Cron::CalledFromTick() const {
    if (t_tickOf != this) return false;
    GLOG_STATUS(Status::InvalidState);
    return true;
}

uint32_t Cron::ThreadMain(void* argument) {
    Cron* cron = static_cast<Cron*>(argument);
    if (cron == nullptr) {
        GLOG_STATUS(Status::InvalidInput);
        return 0;
    }
    Signal& stop = *cron->stopEvent_;
    int64_t deadline = cron->firstDeadline_;
    while (!stop.IsSet()) {
        const int64_t now = Platform::MonotonicNowNs();
        if (now >= deadline) {
            cron->RunJobs();
            // One second after the jobs ended, not on a fixed beat; no catch-up.
            deadline = Platform::MonotonicNowNs() + kTickNanoseconds;
            cron->ticks_.fetch_add(1, std::memory_order_acq_rel);
            continue;
        }
        const int64_t remaining =
            std::min<int64_t>((deadline - now + kNanosecondsPerMillisecond - 1) / kNanosecondsPerMillisecond,
                              Cron::kTickMilliseconds);
        // Set: stop. Timed out or woken by Wake: read the clock again.
        if (stop.Wait(static_cast<uint32_t>(remaining)) == Signal::kSet) break;
    }
    return 0;
}

void Cron::RunJobs() {
    SharedLockGuard guard(jobsLock_);
    t_tickOf = this;
    for (const SharedHandle<CronJob>& job : jobs_) job->callback(job->context);
    t_tickOf = nullptr;
}

}  // namespace gardelin
