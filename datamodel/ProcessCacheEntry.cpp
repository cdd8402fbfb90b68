#include "datamodel/ProcessCacheEntry.h"

#include <unistd.h>

namespace gardelin {

ProcessCacheEntry::ProcessCacheEntry() = default;

ProcessCacheEntry::~ProcessCacheEntry() {
    const int handle = processHandle_.exchange(kInvalidProcessHandle, std::memory_order_acq_rel);
    if (handle >= 0) ::close(handle);
}

void ProcessCacheEntry::SetProcessHandle(int handle) noexcept {
    const int previous =
        processHandle_.exchange(handle < 0 ? kInvalidProcessHandle : handle, std::memory_order_acq_rel);
    if (previous >= 0 && previous != handle) ::close(previous);
}

bool ProcessCacheEntry::TrySetProcessHandle(int handle) noexcept {
    int expected = kInvalidProcessHandle;
    return processHandle_.compare_exchange_strong(expected, handle, std::memory_order_acq_rel);
}

}  // namespace gardelin
