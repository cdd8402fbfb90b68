// Thread: a named, joinable thread object that records when it started and ended, how much
// processor time it used, and a small map of string properties that code running on the
// thread consults (the file layer reads "SyncWorker" and "RequireOplocks").
//
// States: 1 idle -> Start -> 2 running -> (routine returns) 3 finished -> Join -> 4 joined
// -> Reset -> 1 idle. Start works only from 1, Reset only from 1 or 4, Join from 2 or 3.
//
// Every started Thread enters the process-wide ThreadRegistry (keyed by its kernel thread id)
// just before its routine runs, and leaves it when it is joined. Before the routine the new
// thread frees its system-status slot (a new thread must not inherit an old code), takes
// its name for the system (cut to 15 bytes there; the registry keeps the full name) and
// records its start time; after it, the thread records its end time and final processor
// times and releases OpenSSL's per-thread state.
//
// Ownership and threads:
// - The owner starts, joins, resets and destroys the object; Join must not be called by two
//   threads at once (a second concurrent Join is refused with -4 (InvalidState)). Destroying a
//   started object joins it first, so the owner stops the routine before that. The object must
//   not be destroyed from its own routine.
// - The lock guards handle, id, state and times, and is held only for a few instructions
//   (never across the routine or the wait of a join). Lock order: the registry's lock, then
//   a thread's lock.
// - Properties have no lock: the owner sets them before Start, or the thread sets them on
//   itself; only the thread itself reads them while it runs.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "foundation/Mutex.h"
#include "foundation/Status.h"
#include "foundation/Time.h"

namespace gardelin {

// The four time records of a thread: start and end (UTC wall clock), kernel-mode and
// user-mode processor time (durations). All zero until set.
struct ThreadTimes {
    TimeSpec start;
    TimeSpec end;
    TimeSpec kernel;
    TimeSpec user;
};

class Thread {
public:
    // The thread's routine; its result becomes the thread's exit code.
    using Routine = uint32_t (*)(void* argument);

    static constexpr int32_t kStateIdle = 1;
    static constexpr int32_t kStateRunning = 2;
    static constexpr int32_t kStateFinished = 3;
    static constexpr int32_t kStateJoined = 4;

    // The longest name the system keeps for a thread (without the terminator).
    static constexpr size_t kSystemNameLength = 15;

    explicit Thread(std::string name);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the routine on a new thread. -2 (InvalidParameter) null routine;
    // -4 (InvalidState) unless idle; -5 (ExternalFailure) when the thread cannot be created
    // (logged with the system status); 0, the state then running.
    Status Start(Routine routine, void* argument);

    // Waits without limit for the thread to end. -4 (InvalidState) unless running or finished,
    // when called on the thread itself, or while another Join of this object is in progress;
    // -5 (ExternalFailure) when the wait fails (logged with the system status); 0 with the
    // exit code stored when asked for, the state then joined and the registry entry gone.
    Status Join(uint32_t* exitCode = nullptr);

    // Join for a thread started and not yet joined (running or finished); nothing for one
    // idle or joined already. Stopping the routine first is the owner's part; a failed join
    // is logged by Join.
    void JoinIfStarted();

    // Joined or idle back to idle, so that the object can be started again; -4 (InvalidState)
    // otherwise.
    Status Reset();

    int32_t GetState() const;
    // True while running or finished (not yet joined).
    bool IsRunning() const;
    std::string GetName() const { return name_; }
    // The kernel's id of the thread; 0 until the new thread has published it.
    uint32_t GetId() const;
    ThreadTimes GetTimes() const;
    void ClearTimes();

    // Inserts or overwrites a property.
    void SetProperty(const std::string& name, const std::string& value);
    // 0 with the value, or -7 (NotFound) when absent (not logged).
    Status GetProperty(const std::string& name, std::string& value) const;

    // The registered Thread of the calling thread, or null (plain threads, the main thread,
    // or while the registry is not enabled).
    static Thread* Current();
    // SetProperty on the calling thread's Thread; -7 (NotFound), logged, when it has none.
    static Status SetCurrentProperty(const std::string& name, const std::string& value);
    // GetProperty on the calling thread's Thread; -7 (NotFound), not logged, when it has none
    // or the property is absent.
    static Status GetCurrentProperty(const std::string& name, std::string& value);

private:
    friend class ThreadRegistry;
    friend struct ThreadTestAccess;  // tests simulate reused thread ids

    static void* Trampoline(void* startBlock);

    // With the lock held: refreshes the processor times from the system, for a thread that
    // is certainly alive (running, not being joined). False when they cannot be read.
    bool SampleCpuTimesLocked();

    mutable StandardMutex lock_;
    pthread_t handle_{};
    bool hasHandle_ = false;  // between a successful Start and the Join
    bool joining_ = false;
    uint32_t id_ = 0;
    int32_t state_ = kStateIdle;
    const std::string name_;
    ThreadTimes times_;
    std::map<std::string, std::string> properties_;
};

}  // namespace gardelin
