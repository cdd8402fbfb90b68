#include "collection/SyncKernelMessageManager.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "collection/SyncKernelMessageState.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/Uuid.h"
#include "platform/NamedThread.h"
#include "platform/ServedFiles.h"

namespace gardelin::SyncKernelMessageManager {

namespace {

constexpr char kLogSource[] = "SyncKernelMessageManager";

constexpr uint32_t kKeys[] = {kFileModified, kProcessCreation, kFileOpen, kOtherKey};

std::atomic<uint64_t> g_refusedQueueFull{0};

bool IsRegistrableType(uint32_t type) {
    return type == kFileModified || type == kProcessCreation || type == kFileOpen || type == kMbrChange;
}

}  // namespace

namespace internal {

// ---- Initialisation and teardown ---------------------------------------------------------

Status Manager::Initialize() {
    if (ready_.load()) return Status::Success;
    Cron* cron = Cron::ProcessWide();
    if (cron == nullptr) return GLOG_FAIL(Status::InvalidState);

    Status status = Status::Success;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const uint32_t processors = online > 0 ? static_cast<uint32_t>(online) : 1;
    const struct {
        uint32_t key;
        uint32_t workers;
        uint32_t timeoutSeconds;
    } kPools[] = {
        {kFileModified, std::min(2 * processors, 8u), kFileModifiedSeconds},
        {kProcessCreation, std::min(processors, 4u), kProcessCreationSeconds},
        {kFileOpen, std::min(2 * processors, 8u), 0},
        {kOtherKey, 1, 0},
        {kServedKey, kServedWorkers, kProcessCreationSeconds},
    };
    for (const auto& row : kPools) {
        if (status != Status::Success) break;
        auto pool = MakeShared<SyncWorkerPool>();
        if (!pool) {
            status = GLOG_FAIL(Status::OutOfMemory);
            break;
        }
        pool->key = row.key;
        pool->threadCount = row.workers;
        pool->timeoutSeconds = row.timeoutSeconds;
        pool->manager = this;
        pools_[row.key] = pool;
        (void)StartPool(*pool);
        std::lock_guard<ConditionVariable> guard(pool->wake);
        if (!pool->ready) status = GLOG_FAIL(Status::SyncQueueCreateFailed);
    }

    if (status == Status::Success) {
        status = cron->AddJob(&Manager::ExpirePendingReplies, this);
        if (status == Status::Success) cron_ = cron;
    }
    if (status != Status::Success) {
        GLOG_STATUS(status);
        Teardown();
        return status;
    }
    ready_.store(true);
    return Status::Success;
}

void Manager::Teardown() {
    ready_.store(false);
    // The job goes first: removing it waits for a tick in progress, and none runs after.
    if (cron_ != nullptr) {
        cron_->RemoveJob(&Manager::ExpirePendingReplies, this);
        cron_ = nullptr;
    }
    // No new question is taken; then every tracked one is answered at once, so the driver
    // does not wait for callbacks that the joins below may still have to wait for.
    for (auto& [key, pool] : pools_) BeginStopPool(*pool);
    Expire(true);
    for (auto& [key, pool] : pools_) FinishStopPool(*pool);
    {
        std::lock_guard<std::mutex> guard(poolsLock_);
        pools_.clear();
    }
    Expire(true);
    // The registrations stay: they are their owners', and the next manager runs them (the
    // workers that ran their callbacks are joined, so none of them runs now).
}

SharedHandle<SyncRegistrationList> Manager::ListOf(uint32_t type) {
    // Made once, never destroyed: a registrant may unregister at any time, also while the
    // process ends.
    static const auto* lists = [] {
        auto* made = new std::map<uint32_t, SharedHandle<SyncRegistrationList>>();
        for (uint32_t key : kKeys) {
            auto list = MakeShared<SyncRegistrationList>();
            if (!list) continue;  // no memory: that type's registrations fail (InvalidState)
            list->key = key;
            (*made)[key] = list;
        }
        return made;
    }();
    const auto found = lists->find(KeyOf(type));
    return found != lists->end() ? found->second : SharedHandle<SyncRegistrationList>();
}

SharedHandle<SyncWorkerPool> Manager::PoolOf(uint32_t type) const {
    const auto found = pools_.find(type == kServedKey ? kServedKey : KeyOf(type));
    return found != pools_.end() ? found->second : SharedHandle<SyncWorkerPool>();
}

// ---- Registration lists ------------------------------------------------------------------

Status Manager::ChangeRegistration(uint32_t type, int kind, SyncRegistrationHandle* handle,
                                   const SyncPreCallback* record) {
    if (handle == nullptr) return GLOG_FAIL(Status::InvalidInput);
    const SharedHandle<SyncRegistrationList> list = ListOf(type);
    if (!list) return GLOG_FAIL(Status::InvalidState);
    switch (kind) {
        case 0: return Register(*list, record, handle);
        case 1: return Unregister(*list, *handle);
        case 2: return SetEnabled(*list, *handle, 1);
        case 3: return SetEnabled(*list, *handle, 0);
        default: return GLOG_FAIL(Status::InvalidOperation);
    }
}

Status Manager::Register(SyncRegistrationList& list, const SyncPreCallback* record,
                         SyncRegistrationHandle* handle) {
    if (record == nullptr || handle == nullptr || record->name == nullptr)
        return GLOG_FAIL(Status::InvalidParameter);
    std::string text;
    Status status = Uuid::Generate(&text);
    if (status != Status::Success) return status;
    SyncRegistrationHandle made;
    size_t filled = 0;
    for (size_t i = 0; i + 1 < text.size() && filled < made.bytes.size(); ++i) {
        if (text[i] == '-') continue;
        uint32_t byte = 0;
        if (Strings::ParseHex32(text.data() + i, 2, &byte) != Status::Success)
            return GLOG_FAIL(Status::UnexpectedFailure);
        made.bytes[filled++] = static_cast<uint8_t>(byte);
        ++i;
    }
    if (filled != made.bytes.size()) return GLOG_FAIL(Status::UnexpectedFailure);

    auto registration = MakeShared<SyncRegistration>();
    if (!registration) return GLOG_FAIL(Status::OutOfMemory);
    registration->type = record->type;
    registration->context = record->context;
    registration->preCallback = record->preCallback;
    registration->postCallback = record->postCallback;
    registration->enabled.store(record->enabled);
    registration->name = record->name;
    registration->handle = made;
    {
        ExclusiveLockGuard guard(list.lock);
        list.registrations[made] = registration;
        ++list.count;
    }
    *handle = made;
    return Status::Success;
}

Status Manager::Unregister(SyncRegistrationList& list, const SyncRegistrationHandle& handle) {
    SharedHandle<SyncRegistration> registration;
    {
        SharedLockGuard guard(list.lock);
        const auto found = list.registrations.find(handle);
        if (found == list.registrations.end() || !found->second->rundown.Acquire()) return Status::Success;
        registration = found->second;
    }
    registration->rundown.Release();
    if (t_runningRegistration == registration.Get()) return GLOG_FAIL(Status::SyncUnregistrationFailed);
    registration->rundown.WaitForRundown();
    ExclusiveLockGuard guard(list.lock);
    if (list.registrations.erase(handle) != 0) --list.count;
    return Status::Success;
}

Status Manager::SetEnabled(SyncRegistrationList& list, const SyncRegistrationHandle& handle, uint32_t value) {
    SharedLockGuard guard(list.lock);
    const auto found = list.registrations.find(handle);
    if (found == list.registrations.end()) return GLOG_FAIL(Status::NotFound);
    found->second->enabled.exchange(value);
    return Status::Success;
}

bool Manager::HasEnabled(uint32_t type) {
    const SharedHandle<SyncRegistrationList> list = ListOf(type);
    if (!list) return false;
    SharedLockGuard guard(list->lock);
    for (const auto& [handle, registration] : list->registrations) {
        if (registration->type == type && registration->enabled.load() != 0) return true;
    }
    return false;
}

// ---- Queueing and the worker pools ---------------------------------------------------

Status Manager::Enqueue(std::span<const uint8_t> message, KernelReply* reply,
                        std::shared_ptr<Platform::Descriptor> file) {
    if (!ready_.load()) return GLOG_FAIL(Status::InvalidState);
    auto item = MakeShared<SyncQueueItem>();
    if (!item) return GLOG_FAIL(Status::OutOfMemory);
    std::memcpy(item->message.data(), message.data(), item->message.size());
    item->file = std::move(file);
    const uint32_t type = item->Type();
    if ((type & kSynchronousBit) == 0) return GLOG_FAIL(Status::InvalidInput);
    // While held, a question waits for its judges instead of getting the default answer now.
    item->held = g_questionsHeld.load(std::memory_order_acquire);
    if (!item->held && !HasEnabled(type)) return GLOG_FAIL(Status::InvalidState);
    // The agent's own children are not asked about: its own start-ups must never wait on
    // its own verdict.
    if (type == kProcessCreation && item->Read(driver::process::kParentIsAgent) != 0)
        return GLOG_FAIL(Status::MessageIgnored);

    // A start whose image a user's server answers for (platform/ServedFiles.h) waits apart:
    // its judgement may wait on that server, never in the turn of the other starts.
    const bool served = type == kProcessCreation && item->file && item->file->Valid() &&
                        Platform::ServedByUser(item->file->Get(), item->Read(driver::process::kProcessId));
    const SharedHandle<SyncWorkerPool> pool = PoolOf(served ? kServedKey : type);
    if (!pool) return GLOG_FAIL(Status::InvalidState);
    {
        std::lock_guard<ConditionVariable> guard(pool->wake);
        if (!pool->ready) return GLOG_FAIL(Status::InvalidState);
        if (pool->queue.size() >= kQueueLimit) {
            g_refusedQueueFull.fetch_add(1);
            return GLOG_FAIL(Status::QueueFull);
        }
        // Only now the item owns the reply: on any refusal above the caller keeps it.
        item->reply = reply;
        pool->queue.push_back(item);
    }
    if (item->held) g_takenWhileHeld.fetch_add(1, std::memory_order_relaxed);
    pool->wake.NotifyOne();
    return Status::Success;
}

Status Manager::StartPool(SyncWorkerPool& pool) {
    for (uint32_t i = 0; i < pool.threadCount; ++i) {
        auto thread = MakeShared<Thread>("KernelSyncMessageThread");
        const Status status =
            thread ? thread->Start(&Manager::WorkerThread, &pool) : Status(Status::OutOfMemory);
        if (status != Status::Success) {
            GLOG(Logging::Notice, "Failed to create/start SyncKernelMsgQueueThread!");
            (void)GLOG_FAIL(Status::ThreadCreateFailed);
            BeginStopPool(pool);
            FinishStopPool(pool);
            return Status::ThreadCreateFailed;
        }
        pool.threads.push_back(thread);
    }
    std::lock_guard<ConditionVariable> guard(pool.wake);
    pool.ready = true;
    return Status::Success;
}

void Manager::BeginStopPool(SyncWorkerPool& pool) {
    {
        std::lock_guard<ConditionVariable> guard(pool.wake);
        pool.ready = false;
        pool.stop = true;
    }
    pool.wake.NotifyAll();
}

void Manager::FinishStopPool(SyncWorkerPool& pool) {
    for (auto it = pool.threads.rbegin(); it != pool.threads.rend(); ++it) (void)(*it)->Join();
    pool.threads.clear();
    // What no worker took is answered now: the driver is still connected and waiting.
    std::deque<SharedHandle<SyncQueueItem>> left;
    {
        std::lock_guard<ConditionVariable> guard(pool.wake);
        left.swap(pool.queue);
    }
    for (const auto& item : left) {
        if (KernelReply* reply = item->Claim()) (void)CompletionPort::SendDefaultReply(item->message, reply);
    }
}

uint32_t Manager::WorkerThread(void* argument) {
    auto* pool = static_cast<SyncWorkerPool*>(argument);
    // Files the callbacks open on this thread must never wait on an oplock break that the
    // question being answered holds up.
    (void)Thread::SetCurrentProperty("SyncWorker", "1");
    // Woken by a port consumer that goes on to its next frame or to sleep.
    (void)Platform::RunWithoutWakeUpPreemption();
    for (;;) {
        SharedHandle<SyncQueueItem> item;
        {
            std::lock_guard<ConditionVariable> guard(pool->wake);
            for (;;) {
                // At shutdown the queue is left to the stop, which answers it at once rather
                // than after every callback has run.
                if (pool->stop) return 0;
                if (pool->queue.empty()) {
                    (void)pool->wake.Wait();
                    continue;
                }
                // A held question waits for the release (WakeWorkers), or until its wait is
                // over; the questions behind it asked later, so they wait no less.
                const uint32_t heldMs = HeldWaitMs(*pool->queue.front());
                if (heldMs == 0) break;
                (void)pool->wake.WaitFor(heldMs);
            }
            item = std::move(pool->queue.front());
            pool->queue.pop_front();
        }
        if (item->held && g_questionsHeld.load(std::memory_order_acquire))
            g_answeredWhileHeld.fetch_add(1, std::memory_order_relaxed);
        pool->manager->Handle(item);
    }
}

void Manager::WakeWorkers() {
    std::lock_guard<std::mutex> guard(poolsLock_);
    for (auto& [key, pool] : pools_) {
        // Taking the lock orders the release before any worker's next look at it: one that
        // looked before is waiting by now, and is woken.
        { std::lock_guard<ConditionVariable> poolGuard(pool->wake); }
        pool->wake.NotifyAll();
    }
}

}  // namespace internal

namespace {

using internal::Manager;

std::mutex g_instanceLock;
SharedHandle<Manager> g_instance;

SharedHandle<Manager> Instance() {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    return g_instance;
}

// The registration calls share the check of the type; they need no manager.
Status CheckType(uint32_t type) {
    if (!IsRegistrableType(type)) return GLOG_FAIL(Status::UnexpectedFailure);
    return Status::Success;
}

}  // namespace

// ---- Public interface ----------------------------------------------------------------------

Status Create() {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (g_instance) return Status::Success;
    auto manager = MakeShared<Manager>();
    if (!manager) return GLOG_FAIL(Status::OutOfMemory);
    const Status status = manager->Initialize();
    if (status != Status::Success) return GLOG_FAIL(Status::ExternalFailure);
    g_instance = manager;
    return Status::Success;
}

void Destroy() {
    SharedHandle<Manager> manager;
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        manager = std::move(g_instance);
    }
    if (manager) manager->Teardown();
}

bool Exists() {
    return static_cast<bool>(Instance());
}

Status RegisterPreCallback(uint32_t type, const SyncPreCallback* record, SyncRegistrationHandle* handle) {
    Status status = CheckType(type);
    if (status != Status::Success) return status;
    if (record == nullptr || handle == nullptr) return GLOG_FAIL(Status::InvalidInput);
    SyncRegistrationHandle made;
    status = Manager::ChangeRegistration(type, 0, &made, record);
    if (status != Status::Success) return GLOG_FAIL(Status::SyncRegistrationFailed);
    *handle = made;
    return Status::Success;
}

Status UnregisterPreCallback(uint32_t type, const SyncRegistrationHandle* handle) {
    Status status = CheckType(type);
    if (status != Status::Success) return status;
    if (!IsValidHandle(handle)) return GLOG_FAIL(Status::InvalidInput);
    SyncRegistrationHandle copy = *handle;
    status = Manager::ChangeRegistration(type, 1, &copy, nullptr);
    if (status != Status::Success) return GLOG_FAIL(Status::SyncUnregistrationFailed);
    return Status::Success;
}

Status EnablePreCallback(uint32_t type, const SyncRegistrationHandle* handle) {
    const Status status = CheckType(type);
    if (status != Status::Success) return status;
    if (!IsValidHandle(handle)) return GLOG_FAIL(Status::InvalidInput);
    SyncRegistrationHandle copy = *handle;
    // A handle that names no registration enables nothing: its owner must not report its
    // hooks as on (logged by the list).
    return Manager::ChangeRegistration(type, 2, &copy, nullptr);
}

Status DisablePreCallback(uint32_t type, const SyncRegistrationHandle* handle) {
    const Status status = CheckType(type);
    if (status != Status::Success) return status;
    if (!IsValidHandle(handle)) return GLOG_FAIL(Status::InvalidInput);
    SyncRegistrationHandle copy = *handle;
    // An unknown handle has nothing enabled: only logged.
    (void)Manager::ChangeRegistration(type, 3, &copy, nullptr);
    return Status::Success;
}

bool IsValidHandle(const SyncRegistrationHandle* handle) {
    if (handle == nullptr) return false;
    return std::any_of(handle->bytes.begin(), handle->bytes.end(), [](uint8_t b) { return b != 0; });
}

bool HasEnabledPreCallback(uint32_t type) {
    const SharedHandle<Manager> manager = Instance();
    return manager && manager->HasEnabled(type);
}

Status Enqueue(std::span<const uint8_t> message, KernelReply* reply, std::shared_ptr<Platform::Descriptor> file) {
    if (reply == nullptr || message.data() == nullptr || message.size() != driver::kKernelMessageSize)
        return GLOG_FAIL(Status::InvalidInput);
    const SharedHandle<Manager> manager = Instance();
    if (!manager) return GLOG_FAIL(Status::InvalidState);
    return manager->Enqueue(message, reply, std::move(file));
}

uint64_t RefusedQueueFull() {
    return g_refusedQueueFull.load();
}

namespace {
// The counts when the questions were last held, so the release tells only its own.
std::atomic<uint64_t> g_takenAtHold{0};
std::atomic<uint64_t> g_answeredAtHold{0};
}  // namespace

void HoldQuestions() {
    if (internal::g_questionsHeld.load()) return;
    g_takenAtHold.store(internal::g_takenWhileHeld.load());
    g_answeredAtHold.store(internal::g_answeredWhileHeld.load());
    internal::g_questionsHeld.store(true, std::memory_order_release);
}

void ReleaseQuestions() {
    if (!internal::g_questionsHeld.exchange(false, std::memory_order_acq_rel)) return;
    if (const SharedHandle<Manager> manager = Instance()) manager->WakeWorkers();
    const auto taken =
        static_cast<unsigned long long>(internal::g_takenWhileHeld.load() - g_takenAtHold.load());
    const auto late =
        static_cast<unsigned long long>(internal::g_answeredWhileHeld.load() - g_answeredAtHold.load());
    if (taken != 0) {
        GLOG(Logging::Info, "%llu driver questions waited for the agent to be ready to judge them", taken);
    }
    if (late != 0) {
        GLOG(Logging::Warning,
             "%llu driver questions waited %u ms for the agent to be ready to judge them and were answered "
             "before it was",
             late, static_cast<unsigned>(kHeldWaitMs));
    }
}

bool QuestionsHeld() {
    return internal::g_questionsHeld.load(std::memory_order_acquire);
}

void SetTimeLimitsForTesting(uint32_t fileModifiedMs, uint32_t processCreationMs, uint32_t otherMs) {
    internal::g_fileModifiedLimitMs.store(fileModifiedMs);
    internal::g_processCreationLimitMs.store(processCreationMs);
    internal::g_otherLimitMs.store(otherMs);
}

}  // namespace gardelin::SyncKernelMessageManager
