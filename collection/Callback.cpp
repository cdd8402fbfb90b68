// The registry of post-enrichment callbacks: other components see every enriched event
// through them, on the events queue thread.
#include <atomic>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "collection/Events.h"
#include "foundation/Logging.h"
#include "foundation/Mutex.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Callback";

struct Registration {
    PostEnrichmentCallback callback = nullptr;
    void* context = nullptr;
};

struct Registry {
    RecursiveMutex lock;
    std::map<std::string, SharedHandle<Registration>> entries;  // ordered by name
    // The size of `entries`, kept under the lock, so that every event need not take the
    // lock to learn that nobody is registered (the common case).
    std::atomic<size_t> count{0};
};

Registry& GetRegistry() {
    // Never destroyed: the queue thread may run callbacks while static objects go at exit.
    static Registry* registry = new Registry();
    return *registry;
}

}  // namespace

Status Callback::Register(const std::string& name, PostEnrichmentCallback callback, void* context) {
    if (callback == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedHandle<Registration> registration = MakeShared<Registration>();
    if (!registration) return GLOG_FAIL(Status::OutOfMemory);
    registration->callback = callback;
    registration->context = context;
    Registry& registry = GetRegistry();
    MutexGuard guard(registry.lock);
    try {
        if (!registry.entries.emplace(name, registration).second) return GLOG_FAIL(Status::AlreadyExists);
        registry.count.store(registry.entries.size(), std::memory_order_release);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

Status Callback::Unregister(const std::string& name) {
    Registry& registry = GetRegistry();
    MutexGuard guard(registry.lock);
    if (registry.entries.erase(name) == 0) return GLOG_FAIL(Status::NotFound);
    registry.count.store(registry.entries.size(), std::memory_order_release);
    return Status::Success;
}

void Callback::RunAll(SharedHandle<Event>* event) {
    Registry& registry = GetRegistry();
    if (registry.count.load(std::memory_order_acquire) == 0) return;
    MutexGuard guard(registry.lock);
    if (registry.entries.empty()) return;
    // The lock is recursive, so a callback may register or unregister: the calls run from a
    // copy of the list, which such a change cannot invalidate.
    std::vector<SharedHandle<Registration>> registrations;
    try {
        registrations.reserve(registry.entries.size());
        for (const auto& entry : registry.entries) registrations.push_back(entry.second);
    } catch (const std::bad_alloc&) {
        GLOG_STATUS(Status::OutOfMemory);
        return;
    }
    for (const SharedHandle<Registration>& registration : registrations) {
        registration->callback(event, registration->context);
    }
}

}  // namespace gardelin
