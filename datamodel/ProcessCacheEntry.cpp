#include "datamodel/ProcessCacheEntry.h"

#include <memory>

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
    // No handle is left, so no one holds the tables' locks: the state is made again as a
    // fresh entry has it (its tables' storage goes with it; an entry holds little).
    std::destroy_at(&state_);
    std::construct_at(&state_);
}

bool ProcessCacheEntry::TrySetProcessHandle(uint64_t handle) noexcept {
    if (handle == kInvalidProcessHandle) return false;
    uint64_t expected = kInvalidProcessHandle;
    return state_.processHandle.compare_exchange_strong(expected, handle, std::memory_order_acq_rel);
}

}  // namespace gardelin
