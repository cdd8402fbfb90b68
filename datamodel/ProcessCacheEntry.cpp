#include "datamodel/ProcessCacheEntry.h"

namespace gardelin {

ProcessCacheEntry::ProcessCacheEntry() = default;

ProcessCacheEntry::~ProcessCacheEntry() = default;

bool ProcessCacheEntry::TrySetProcessHandle(uint64_t handle) noexcept {
    if (handle == kInvalidProcessHandle) return false;
    uint64_t expected = kInvalidProcessHandle;
    return processHandle_.compare_exchange_strong(expected, handle, std::memory_order_acq_rel);
}

}  // namespace gardelin
