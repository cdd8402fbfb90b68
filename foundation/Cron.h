// Cron: the agent's one periodic timer. A single named thread, "Cron", calls every
// registered job about once a second, in registration order. There is no per-job period,
// no priority and no catch-up: a job that needs a longer period counts the ticks itself.
//
// The next tick comes one second (by the monotonic clock of platform/Clock.h) after the
// previous tick's jobs ended, not on a fixed beat: a job that takes three seconds makes the
// ticks four seconds apart.
//
// Life cycle: constructed -> Start -> ticking -> Stop -> not started, no jobs (the joined
// thread object is kept until the next Start or the destructor). A later Start runs a new
// thread; jobs removed by the stop must be added again.
//
// Threads: jobs run on the Cron thread only, one after another, under the job-list lock held
// shared; AddJob, RemoveJob and RemoveJobsFor from other threads wait until the tick in
// progress has ended. A job must not register or remove jobs, nor stop the Cron: such a call
// from inside a tick would wait for itself, so it is refused (logged -4 (InvalidState))
// instead. Start and Stop belong to the owner and must not run concurrently with each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/ConditionVariable.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"

namespace gardelin {

struct CronJob {
    using Callback = void (*)(void* context);

    Callback callback = nullptr;
    void* context = nullptr;
};

class Cron {
public:
    static constexpr uint32_t kTickMilliseconds = 1000;

    Cron();
    // Stop, then the thread object and the job list go.
    virtual ~Cron();
    Cron(const Cron&) = delete;
    Cron& operator=(const Cron&) = delete;

    // Starts the Cron thread; 0 when already started (nothing happens). -5 (ExternalFailure)
    // when the stop event cannot be created; -112 (ThreadCreateFailed) when the thread cannot
    // be started. A failure is undone with Stop before it is returned.
    Status Start();

    // Stops and joins the thread (waiting for a tick in progress) and forgets every job.
    // Safe when not started.
    void Stop();

    // Appends a job; the same callback and context may be added twice and then run twice a
    // tick. -3 (InvalidInput) null callback (logged); -6 (OutOfMemory) no memory (logged);
    // -4 (InvalidState) from inside a tick.
    Status AddJob(CronJob::Callback callback, void* context);

    // Removes every job with this callback and context; order of the rest is kept. A null
    // callback is logged (-3 (InvalidInput)) and ignored.
    void RemoveJob(CronJob::Callback callback, void* context);

    // Removes every job with this callback, whatever its context.
    void RemoveJobsFor(CronJob::Callback callback);

    // Makes the Cron thread read the monotonic clock again at once, rather than at the end
    // of its current wait: for tests that move a replaced clock forward. Only while
    // started, and not concurrently with Stop.
    void Wake();

    // Ticks completed since construction: each counts once its jobs have run and the next
    // tick's time has been fixed.
    uint64_t Ticks() const { return ticks_.load(std::memory_order_acquire); }

    // The agent's one process-wide Cron. The run function makes it and publishes it here, so
    // that subsystems below the host (the driver link's time-out job, say) can register
    // their jobs without reaching up into the host; null outside a run. Tests publish their
    // own. The publisher clears it before the Cron goes.
    static Cron* ProcessWide();
    static void SetProcessWide(Cron* cron);

private:
    static uint32_t ThreadMain(void* cron);
    void RunJobs();
    // True (after logging -4 (InvalidState)) when called from a job of this Cron's tick.
    bool CalledFromTick() const;

    ReadWriteMutex jobsLock_;
    std::vector<SharedHandle<CronJob>> jobs_;
    std::unique_ptr<Signal> stopEvent_;
    SharedHandle<Thread> thread_;
    bool started_ = false;
    int64_t firstDeadline_ = 0;  // monotonic nanoseconds
    std::atomic<uint64_t> ticks_{0};
};

}  // namespace gardelin
