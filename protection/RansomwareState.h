// RansomwareState: the one process-wide object that every ransomware thread shares, with the
// records that travel between those threads.
//
// - RansomwareFileContent / RansomwareFileEvent: one file event as the intake
//   (RansomwareIntake.h) builds it and the parse and Lua threads (RansomwareThreads.h) read it.
//   A record is filled by the intake and, for renames, completed by the parse thread before it
//   reaches the Lua queue; after that it is only read.
// - EventWorkQueue: the bounded queue between the intake, the parse thread and the Lua thread.
// - RansomwareProcessData: one admitted process (RansomwareThreads.h, admission).
// - RansomwareState: mode, MBR flag and main thread under the state lock; the installed
//   script under the Lua lock; the process sets, maps, ignored extensions and ignored-path
//   expression each under a lock of its own.
//
// Lock order: the state lock is never held while the Lua lock is taken (stopping takes the
// monitored-process lock inside the state lock); the Lua lock is taken alone; each set or map
// takes its own lock for each access, never two at once, except that admission holds the
// monitored-process lock while it takes the whitelisted-pid lock.
//
// Lifetime: made by static construction on first use (RansomwareState::Instance), destroyed at
// exit. Protection (Ransomware.h) creates, resets and clears the members; what a member is
// for is said at the code that uses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/ConditionVariable.h"
#include "foundation/Mutex.h"
#include "foundation/Regex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"
#include "protection/RansomwareScript.h"

namespace gardelin {

// The file operations of a file event.
namespace RansomwareOperation {
inline constexpr uint32_t kCreation = 0;
inline constexpr uint32_t kModification = 1;
inline constexpr uint32_t kDeletion = 2;
inline constexpr uint32_t kRename = 3;
inline constexpr uint32_t kOverwrite = 4;
}  // namespace RansomwareOperation

// The bytes one file event carries; shared by the copies of the event.
struct RansomwareFileContent {
    std::vector<uint8_t> bytes;
    int64_t fileSize = -1;  // -1 when the event carried no size
    uint64_t receiptTick = 0;
};

struct RansomwareFileEvent {
    bool skip = false;  // only advances the sequence; never queued
    uint32_t pid = 0;
    uint32_t parentPid = 0;
    uint64_t receiptTick = 0;
    uint64_t sequence = 0;
    uint32_t operation = 0;
    std::u16string path;
    std::u16string previousPath;
    std::u16string lowerPath;
    std::u16string lowerPreviousPath;  // renames, filled by the parse thread
    std::u16string extension;
    std::u16string previousExtension;  // renames, filled by the parse thread
    SharedHandle<RansomwareFileContent> content;
};

// A bounded FIFO of file events between two ransomware threads.
// Push: 0; -31 (Canceled) when stopped; -110 (QueueFull) when it already holds more than its
// capacity (so it holds at most capacity + 1 items). Pop: 0 with the oldest item;
// -31 (Canceled) when the queue is stopped (the out item is emptied); otherwise waits, in
// slices of 5 s, until an item comes or the queue stops. Threads: any number of pushers and
// poppers.
class EventWorkQueue {
public:
    static constexpr uint32_t kInitialCapacity = 1024;
    static constexpr uint32_t kRunningCapacity = 8192;
    static constexpr uint32_t kWaitSliceMs = 5000;

    Status Push(const SharedHandle<RansomwareFileEvent>& item);
    Status Pop(SharedHandle<RansomwareFileEvent>* item);
    // Sets the stop flag and wakes every waiter.
    void Stop();
    // Clears the stop flag.
    void Reset();
    // Drops every item.
    void Clear();
    void SetCapacity(uint32_t capacity);
    size_t Size();
    bool IsStopped();

private:
    ConditionVariable condition_;  // its lock guards everything below
    std::list<SharedHandle<RansomwareFileEvent>> items_;
    bool stopped_ = false;
    uint32_t capacity_ = kInitialCapacity;
};

// The features the Lua thread computes for one event (reset after each event).
struct FileFeatures {
    double entropy = -1.0;  // mean block entropy of the event's bytes, -1 when none
};

// One admitted process.
struct RansomwareProcessData {
    uint32_t pid = 0;
    std::string imagePath;  // UTF-8
    std::string imageName;  // UTF-8
};

// A set of pids behind a lock of its own.
class RansomwarePidSet {
public:
    void Insert(uint32_t pid);
    void Erase(uint32_t pid);
    bool Contains(uint32_t pid);
    void Clear();
    std::set<uint32_t> Copy();

private:
    ReadWriteMutex lock_;
    std::set<uint32_t> pids_;
};

// How many file events of each pid are on their way to the script (in the parse or Lua
// queue, or being judged). A process's data is forgotten only once its count is zero, so a
// process that exits right after its last write is still judged on every write.
class RansomwarePendingEvents {
public:
    void Add(uint32_t pid);
    void Done(uint32_t pid);
    size_t Count(uint32_t pid);
    void Clear();

private:
    std::mutex lock_;
    std::map<uint32_t, size_t> counts_;
};

class RansomwareState {
public:
    static RansomwareState& Instance();

    // The built-in test script: the smallest script that keeps the script contract; it is the
    // installed script text until an artifact's script is installed.
    static const char* BuiltInTestScript();
    static constexpr char kInitialScriptVersion[] = "1.0.0";
    static constexpr char kModeOff[] = "off";
    static constexpr char kModeDetect[] = "detect";

    // ---- State lock -------------------------------------------------------------------
    ReadWriteMutex stateLock;
    std::string mode = kModeOff;
    bool mbrProtection = false;
    SharedHandle<Thread> mainThread;
    uint64_t mainThreadStarts = 0;  // main threads started so far

    // Read under the state lock (shared).
    std::string Mode();
    bool IsOff();
    bool MbrProtection();

    // ---- Resequencing (RansomwareIntake.cpp keeps the lock of these) -------------------
    uint64_t lastDelivered = 0;
    uint64_t lastDeliveryTick = 0;
    std::vector<SharedHandle<RansomwareFileEvent>> held;

    // ---- Work queues (each with its own lock) ---------------------------------------------
    EventWorkQueue parseQueue;
    EventWorkQueue luaQueue;

    // ---- Lua lock: every use of the script's interpreter -----------------------------------
    // The slot holds the installed instance (empty until a script is installed), the
    // installed version ("1.0.0" at construction) and text (the built-in test script at
    // construction), and the emit callback of every load (MonitorFunctions::OnEmit).
    ReadWriteMutex luaLock;
    RansomwareScriptSlot slot;
    // Set by RansomwareTask::Stop (without the Lua lock) while it waits for the workers: the
    // script call running then ends at once instead of at its deadline (slot.cancel).
    std::atomic<bool> cancelScript{false};

    // ---- Process sets and maps (each with its own lock) -----------------------------------
    RansomwarePidSet liveProcesses;
    RansomwarePidSet exitedProcesses;
    RansomwarePidSet whitelistedPids;
    RansomwarePendingEvents pendingEvents;

    ReadWriteMutex monitoredLock;
    std::map<uint32_t, SharedHandle<RansomwareProcessData>> monitored;

    ReadWriteMutex judgingLock;
    std::map<uint32_t, uint32_t> judging;  // thread id -> pid being judged (0 idle)

    // ---- Filters set by the script's configuration messages (each with its own lock) -----
    ReadWriteMutex extensionsLock;
    std::unordered_set<std::u16string> ignoredExtensions;

    ReadWriteMutex ignoredPathLock;
    Regex ignoredPath;  // not compiled: nothing is ignored
    size_t ignoredPathPatterns = 0;

    struct RecentFile {
        std::u16string path;
        uint64_t tick = 0;
    };
    ReadWriteMutex recentFilesLock;
    std::list<RecentFile> recentFiles;  // ordered by tick

private:
    RansomwareState();
};

}  // namespace gardelin
