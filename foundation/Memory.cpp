#include "foundation/Memory.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/Logging.h"

namespace gardelin::Memory {

namespace {

constexpr char kLogSource[] = "Memory";

// The header keeps the requested size and pads to 16 bytes so that user data keeps the
// allocator's alignment.
constexpr size_t kHeader = 16;

size_t* HeaderOf(const void* pointer) {
    return reinterpret_cast<size_t*>(static_cast<unsigned char*>(const_cast<void*>(pointer)) - kHeader);
}

}  // namespace

void* Alloc(size_t size) noexcept {
    if (size == 0 || size > SIZE_MAX - kHeader) {
        GLOG_STATUS(Status::InvalidParameter);
        return nullptr;
    }
    void* block = std::calloc(1, size + kHeader);
    if (!block) {
        GLOG_STATUS(Status::OutOfMemory);
        return nullptr;
    }
    *static_cast<size_t*>(block) = size;
    return static_cast<unsigned char*>(block) + kHeader;
}

void Free(void* pointer) noexcept {
    if (!pointer) return;
    std::free(HeaderOf(pointer));
}

void* Realloc(void* pointer, size_t size) noexcept {
    if (!pointer) return Alloc(size);
    if (size > SIZE_MAX - kHeader) {
        GLOG_STATUS(Status::InvalidParameter);
        return nullptr;
    }
    size_t* header = HeaderOf(pointer);
    const size_t oldSize = *header;
    void* block = std::realloc(header, size + kHeader);
    if (!block) {
        GLOG_STATUS(Status::OutOfMemory);
        return nullptr;
    }
    unsigned char* data = static_cast<unsigned char*>(block) + kHeader;
    if (size > oldSize) std::memset(data + oldSize, 0, size - oldSize);
    *static_cast<size_t*>(block) = size;
    return data;
}

size_t SizeOf(const void* pointer) noexcept { return pointer ? *HeaderOf(pointer) : 0; }

Status TuneAllocator() noexcept {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator stands in for the C library's: it has no such thresholds and
    // refuses every setting.
    return Status::Success;
#else
    // Fixing the mapping threshold also ends glibc's own moving threshold, which only rises
    // after a mapped block has been freed, i.e. after the first munmap.
    if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) != 1) {
        return GLOG_FAIL(Status::ExternalFailure);
    }
    if (mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold)) != 1) {
        return GLOG_FAIL(Status::ExternalFailure);
    }
    return Status::Success;
#endif
}

}  // namespace gardelin::Memory
