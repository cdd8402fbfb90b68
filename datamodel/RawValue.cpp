// The raw-value helpers (see RawValue.h): side keys and the strict UTF-8 check behind the
// Map string setters.
#include "datamodel/RawValue.h"

#include <cstdint>
#include <cstring>

#include "foundation/UnicodeC.h"

namespace gardelin::RawValue {

std::string SideKey(std::string_view key) {
    std::string side;
    side.reserve(key.size() + sizeof(kSideKeySuffix) - 1);
    side.append(key);
    side.append(kSideKeySuffix);
    return side;
}

bool IsValidUtf8(const char* bytes, size_t length) noexcept {
    if (!bytes) return length == 0;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes);
    size_t i = 0;
    while (i < length) {
        // ASCII runs, eight bytes at a time.
        while (i + 8 <= length) {
            uint64_t word;
            std::memcpy(&word, p + i, sizeof(word));
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i >= length) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t step = UnicodeC::Utf8SequenceLength(p + i, length - i, nullptr);
        if (step == 0) return false;
        i += step;
    }
    return true;
}

}  // namespace gardelin::RawValue
