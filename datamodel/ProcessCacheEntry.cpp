#include "datamodel/ProcessCacheEntry.h"

#include "datamodel/EventPool.h"

namespace gardelin {

ProcessCacheEntry::ProcessCacheEntry() = default;

ProcessCacheEntry::~ProcessCacheEntry() = default;

namespace {
// Entries a pool keeps: the shared list, and a batch a thread holds to itself.
constexpr size_t kPooledEntries = 256;
constexpr size_t kPooledBatch = 8;
}  // namespace

SharedHandle<ProcessCacheEntry> ProcessCacheEntry::Make() {
    return EventPool<ProcessCacheEntry, kPooledEntries, kPooledBatch>::Make();
}

void ProcessCacheEntry::Empty() noexcept {
    ProcessEvent::Empty();
    retireDeadline_.store(0, std::memory_order_release);
    processHandle_.store(kInvalidProcessHandle, std::memory_order_release);
    // No handle is left, so no one holds the tables' locks.
    fileTable_.clear();
    registryTable_.clear();
    imageSet_.clear();
}

bool ProcessCacheEntry::TrySetProcessHandle(uint64_t handle) noexcept {
    if (handle == kInvalidProcessHandle) return false;
    uint64_t expected = kInvalidProcessHandle;
    return processHandle_.compare_exchange_strong(expected, handle, std::memory_order_acq_rel);
}

}  // namespace gardelin
