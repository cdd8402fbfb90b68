#include "platform/PeImage.h"

#include "platform/ByteReader.h"

namespace gardelin::Platform {

const void* RtlImageNtHeader(const void* base, uint64_t size) noexcept {
    if (base == nullptr || size > SIZE_MAX) return nullptr;
    const ByteReader image(base, static_cast<size_t>(size));
    uint16_t mz = 0;
    uint32_t lfanew = 0;
    uint32_t signature = 0;
    if (!image.PeekAt(0, &mz) || mz != 0x5A4D) return nullptr;
    if (!image.PeekAt(0x3C, &lfanew)) return nullptr;
    if (!image.PeekAt(lfanew, &signature) || signature != 0x00004550) return nullptr;
    return image.Data() + lfanew;
}

}  // namespace gardelin::Platform
