// The synchronous-message manager's own state, shared by its two source files
// (SyncKernelMessageManager.cpp: the instance, registration and the worker pools;
// SyncKernelMessageHandlers.cpp: the handlers, the pending replies and the callback runs).
// Nothing outside collection/SyncKernelMessage*.cpp includes it.
//
// Ownership: the registration lists are process-wide and belong to the registrants: they
// outlive every manager, so that a link that goes down and comes up again (the driver
// restarted) finds every registration in place. The manager owns its pools through
// SharedHandle; the pool workers point back at the manager, which joins them in its teardown
// before it goes.
// Locks: a list's ReadWriteMutex, a pool's mutex and the pending-list mutex are each held
// for single container operations only, never while a callback runs and never two at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "collection/CompletionPort.h"
#include "collection/SyncKernelMessageManager.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Cron.h"
#include "foundation/Mutex.h"
#include "foundation/RundownProtection.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"

namespace gardelin::SyncKernelMessageManager::internal {

namespace layout = driver::layout;
namespace record = driver::record;

inline constexpr uint32_t kSynchronousBit = driver::kSynchronousMessageBit;
inline constexpr uint64_t kUnitsPerMs = 10000;  // system time counts 100 ns
inline constexpr uint32_t kFileModifiedSeconds = 9;
inline constexpr uint32_t kProcessCreationSeconds = 5;
inline constexpr uint32_t kOtherLimitMs = 10000;

// The questions are held (SyncKernelMessageManager::HoldQuestions), and the held questions
// answered by default after waiting their whole time.
inline std::atomic<bool> g_questionsHeld{false};
inline std::atomic<uint64_t> g_answeredWhileHeld{0};
// Questions taken while held, since the process started.
inline std::atomic<uint64_t> g_takenWhileHeld{0};

// Test overrides of the limits in milliseconds, 0 for the specified ones.
inline std::atomic<uint32_t> g_fileModifiedLimitMs{0};
inline std::atomic<uint32_t> g_processCreationLimitMs{0};
inline std::atomic<uint32_t> g_otherLimitMs{0};

// The pool and registration list of a type.
inline uint32_t KeyOf(uint32_t type) {
    return (type == kFileModified || type == kProcessCreation || type == kFileOpen) ? type : kOtherKey;
}

// ---- Data --------------------------------------------------------------------------

struct SyncRegistration {
    virtual ~SyncRegistration() = default;
    uint32_t type = 0;
    void* context = nullptr;
    SyncPreCallbackFunction preCallback = nullptr;
    SyncPostCallbackFunction postCallback = nullptr;
    std::atomic<uint32_t> enabled{0};
    std::string name;
    SyncRegistrationHandle handle;
    RundownProtection rundown;
};

// The registration whose callback runs on this thread, so that a callback unregistering
// itself is refused instead of waiting for its own return forever.
inline thread_local const SyncRegistration* t_runningRegistration = nullptr;

struct SyncRegistrationList {
    virtual ~SyncRegistrationList() = default;
    uint32_t key = 0;
    ReadWriteMutex lock;
    std::map<SyncRegistrationHandle, SharedHandle<SyncRegistration>> registrations;
    size_t count = 0;
};

// One queued question: a copy of the record and its reply. `answered` is the claim: the
// one party that flips it sends the reply (and the sender frees it); nobody else touches
// the reply afterwards.
struct SyncQueueItem {
    virtual ~SyncQueueItem() {
        // Every path answers a question; a reply still held here was never sent.
        if (reply != nullptr) CompletionPort::FreeReply(reply);
    }
    std::array<uint8_t, driver::kKernelMessageSize> message{};
    KernelReply* reply = nullptr;
    std::atomic<bool> answered{false};
    // Taken while the questions were held: it waits for the release (kHeldWaitMs at most) and
    // has kHeldLimitMs to be judged in.
    bool held = false;
    // The file the driver handed with the question, if any (an empty one when it could not
    // be taken in, FilterLibrary.h).
    std::shared_ptr<Platform::Descriptor> file;

    // SyncCallbackArgs::file: the descriptor, -1 without one, kFileCut for a cut one.
    int FileDescriptor() const {
        if (!file) return -1;
        return file->Valid() ? file->Get() : SyncCallbackArgs::kFileCut;
    }

    uint32_t Type() const { return Read(record::kType); }
    template <typename T>
    T Read(layout::Scalar<T> field) const {
        return layout::FieldReader(message).Get(field);
    }
    std::u16string Text(layout::Field region) const { return layout::FieldReader(message).Utf16(region); }
    // The reply when this caller wins the claim, else null.
    KernelReply* Claim() {
        if (answered.exchange(true, std::memory_order_acq_rel)) return nullptr;
        return std::exchange(reply, nullptr);
    }
};

struct PendingSyncReply {
    virtual ~PendingSyncReply() = default;
    SharedHandle<SyncQueueItem> item;
    bool imageLoad = false;
    uint32_t type = 0;
    uint64_t deadline = 0;  // TickCount64 milliseconds
};

class Manager;

struct SyncWorkerPool {
    virtual ~SyncWorkerPool() = default;
    uint32_t key = 0;
    // Its lock guards everything below it.
    ConditionVariable wake;
    bool stop = false;
    bool ready = false;
    std::deque<SharedHandle<SyncQueueItem>> queue;
    std::vector<SharedHandle<Thread>> threads;
    uint32_t threadCount = 0;
    uint32_t timeoutSeconds = 0;
    Manager* manager = nullptr;
};

// What one judge answered, and the judge itself, kept from its pre-callback to its
// post-callback: a disable or an unregistration in between (the unregistration waits for
// the post-callback) never tears the pair apart, so a start judged while the event sources
// restart still has its record queued.
struct CallbackResult {
    CallbackResult() = default;
    CallbackResult(uint32_t value, Status result, SharedHandle<SyncRegistration> held)
        : out(value), status(result), registration(std::move(held)) {}
    CallbackResult(CallbackResult&& other) noexcept
        : out(other.out), status(other.status), registration(std::move(other.registration)) {
        other.registration.Reset();
    }
    CallbackResult& operator=(CallbackResult&& other) noexcept {
        if (this != &other) {
            Drop();
            out = other.out;
            status = other.status;
            registration = std::move(other.registration);
            other.registration.Reset();
        }
        return *this;
    }
    CallbackResult(const CallbackResult&) = delete;
    CallbackResult& operator=(const CallbackResult&) = delete;
    ~CallbackResult() { Drop(); }

    // Lets an unregistration waiting for this judge go on.
    void Drop() {
        if (registration) registration->rundown.Release();
        registration.Reset();
    }

    uint32_t out = 0;
    Status status;
    SharedHandle<SyncRegistration> registration;
};
using ResultMap = std::map<SyncRegistrationHandle, CallbackResult>;

// ---- The manager ---------------------------------------------------------------------

class Manager {
public:
    virtual ~Manager() = default;

    Status Initialize();
    void Teardown();

    // The registrations: process-wide, with or without a manager.
    static Status ChangeRegistration(uint32_t type, int kind, SyncRegistrationHandle* handle,
                                     const SyncPreCallback* record);
    static bool HasEnabled(uint32_t type);
    Status Enqueue(std::span<const uint8_t> message, KernelReply* reply, std::shared_ptr<Platform::Descriptor> file);

    static uint32_t WorkerThread(void* argument);
    static void ExpirePendingReplies(void* context);
    // Wakes every worker, so that those waiting for a release see it.
    void WakeWorkers();

private:
    static SharedHandle<SyncRegistrationList> ListOf(uint32_t type);
    SharedHandle<SyncWorkerPool> PoolOf(uint32_t type) const;

    static Status Register(SyncRegistrationList& list, const SyncPreCallback* record,
                           SyncRegistrationHandle* handle);
    static Status Unregister(SyncRegistrationList& list, const SyncRegistrationHandle& handle);
    static Status SetEnabled(SyncRegistrationList& list, const SyncRegistrationHandle& handle, uint32_t value);

    Status StartPool(SyncWorkerPool& pool);
    static void BeginStopPool(SyncWorkerPool& pool);
    static void FinishStopPool(SyncWorkerPool& pool);

    void Handle(const SharedHandle<SyncQueueItem>& item);
    Status HandleFileModified(const SharedHandle<SyncQueueItem>& item);
    Status HandleProcessCreation(const SharedHandle<SyncQueueItem>& item);
    Status HandleFileOpen(const SharedHandle<SyncQueueItem>& item);
    Status HandleMbrChange(const SharedHandle<SyncQueueItem>& item);

    // The time the question has from the driver's asking, held or not.
    static uint32_t LimitMs(const SyncQueueItem& item);
    // How long the worker that would take `item` waits for a release: 0 when it is not held
    // (or no longer), else what is left of its kHeldWaitMs.
    static uint32_t HeldWaitMs(const SyncQueueItem& item);
    void TrackPendingReply(const SharedHandle<SyncQueueItem>& item, bool imageLoad, uint32_t type,
                           uint64_t limitMs);
    KernelReply* ClaimPendingReply(const SharedHandle<SyncQueueItem>& item);
    // Removes and answers (verdict 0) every record whose deadline has passed, or all.
    void Expire(bool all);

    std::vector<SharedHandle<SyncRegistration>> Collect(uint32_t type, bool eventsFirst);
    Status RunPreCallbacks(uint32_t type, SyncQueueItem& item, SyncCallbackArgs* args, uint32_t* allowed,
                           ResultMap* results);
    void RunPostCallbacks(uint32_t type, SyncCallbackArgs* args, ResultMap& results);
    // Only the callbacks that make events ("events"): for a question too late to judge,
    // whose operation went ahead all the same.
    void RunEventCallbacks(uint32_t type, const SyncQueueItem& item);

    std::mutex pendingLock_;
    std::list<SharedHandle<PendingSyncReply>> pending_;
    // Guards pools_ against the release's wake while the teardown drops them (the question
    // path reads it only while the manager is ready).
    std::mutex poolsLock_;
    std::map<uint32_t, SharedHandle<SyncWorkerPool>> pools_;
    Cron* cron_ = nullptr;
    std::atomic<bool> ready_{false};
};

}  // namespace gardelin::SyncKernelMessageManager::internal
