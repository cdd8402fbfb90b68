// Fuzzes the walk of a version block (VerQueryValueW) over hostile node lengths: no crash,
// no read outside the block, and every value found lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/ByteReader.h"
#include "platform/VersionResource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gardelin;
    if (size < 6 || size > 0x10000) return 0;
    // The block as GetFileVersionInfoExW hands it out: its length word never claims more
    // than the bytes it holds.
    std::vector<uint8_t> block(data, data + size);
    if (byteorder::LoadLittle<uint16_t>(block.data()) > size)
        byteorder::StoreLittle<uint16_t>(block.data(), static_cast<uint16_t>(size));
    const uint16_t length = byteorder::LoadLittle<uint16_t>(block.data());
    const char16_t* queries[] = {u"\\", u"\\VarFileInfo\\Translation",
                                 u"\\StringFileInfo\\040904b0\\CompanyName",
                                 u"\\StringFileInfo\\040904B0\\FileVersion"};
    for (const char16_t* query : queries) {
        void* value = nullptr;
        uint32_t count = 0;
        if (!Platform::VerQueryValueW(block.data(), query, &value, &count)) continue;
        const auto* at = static_cast<const uint8_t*>(value);
        if (at < block.data() || at > block.data() + length || count > length) std::abort();
    }
    return 0;
}
