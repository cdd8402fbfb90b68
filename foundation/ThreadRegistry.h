// ThreadRegistry: the process-wide table of every live named Thread, keyed by kernel
// thread id, with the number of threads ever started under each name; the agent's metrics
// read it through Snapshot.
//
// A Thread is in the registry from the moment its routine is about to run until it is
// joined; threads started without the Thread type are invisible here. The registry is one
// static object: before its construction and after its destruction it is not enabled, and
// threads then start and join without touching it.
//
// Thread ids are reused by the kernel once a thread has ended, even before it is joined, so:
// - Add replaces an entry left under the same id by a thread that has ended;
// - Remove erases an entry only when it still belongs to the thread being removed;
// - processor times are read only from threads that are certainly alive (running and not
//   being joined); a finished thread keeps the final times it recorded itself.
//
// Lock order: the registry's lock, then a thread's lock; never the reverse.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Time.h"

namespace gardelin {

class Thread;

// One row of a snapshot.
struct ThreadStats {
    std::string name;
    uint32_t threadId = 0;
    int32_t state = 0;
    TimeSpec startTime;
    TimeSpec endTime;
    TimeSpec kernelTime;
    TimeSpec userTime;
};

struct ThreadsSnapshot {
    // Registered threads in ascending order of thread id.
    std::vector<SharedHandle<ThreadStats>> threads;
    // Threads ever started under each name (never decremented).
    std::map<std::string, int32_t> nameCounts;
};

class ThreadRegistry {
public:
    static bool IsEnabled();

    // Called by a new Thread before its routine. Maps the thread's id to it (replacing any
    // entry left for that id) and counts its name. -2 (InvalidParameter) for null (logged); 0
    // otherwise.
    static Status Add(Thread* thread);

    // Called by Thread::Join. Erases the thread's entry when it still belongs to this
    // thread: 0; -7 (NotFound, logged) when there is none; -2 (InvalidParameter) for null
    // (logged).
    static Status Remove(Thread* thread);

    // Refreshes the processor times, then copies every registered thread and the name
    // counts into the output (which is cleared first). 0; -2 (InvalidParameter) for a null
    // output (logged).
    static Status Snapshot(ThreadsSnapshot* out);

    // Refreshes the kernel and user times of every registered thread that is alive; a
    // thread whose times cannot be read keeps its previous values. Always 0.
    static Status SampleCpuTimes();

    ThreadRegistry(const ThreadRegistry&) = delete;
    ThreadRegistry& operator=(const ThreadRegistry&) = delete;

private:
    friend class Thread;

    ThreadRegistry();
    ~ThreadRegistry();

    // The calling thread's registered Thread when it is `self`, else null.
    static Thread* FindSelf(uint32_t threadId, Thread* self);
    // Drops the thread's entry quietly when it still belongs to it (a Thread destroyed
    // without a successful join must not stay behind as a dangling entry).
    static void Forget(Thread* thread);
    // The thread's id, read under its own lock.
    static uint32_t IdOf(Thread* thread);

    static ThreadRegistry instance_;

    ReadWriteMutex lock_;
    std::map<uint32_t, Thread*> threads_;
    std::map<std::string, int32_t> nameCounts_;
};

}  // namespace gardelin
