#include "platform/WideText.h"

#include <cstdio>
#include <utility>

namespace gardelin::Platform {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (civil-from-days).
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[position].
bool ReadHex(const std::u16string& text, size_t position, size_t digits, uint64_t* value) {
    uint64_t result = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int digit = HexDigit(text[position + i]);
        if (digit < 0) return false;
        result = (result << 4) | static_cast<uint64_t>(digit);
    }
    *value = result;
    return true;
}

}  // namespace

void AppendAscii(std::u16string* out, const char* text) {
    for (; *text; ++text) out->push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
}

std::u16string AsciiText(const char* text) {
    std::u16string out;
    AppendAscii(&out, text);
    return out;
}

std::u16string Utf8ToUtf16Lossy(const uint8_t* bytes, size_t size) {
    std::u16string out;
    out.reserve(size);
    size_t i = 0;
    while (i < size) {
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        size_t length = 0;
        uint32_t value = 0;
        uint32_t minimum = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, value = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, value = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, value = lead & 0x07, minimum = 0x10000;
        }
        bool good = length != 0 && length <= size - i;
        for (size_t k = 1; good && k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) good = false;
            value = (value << 6) | (bytes[i + k] & 0x3F);
        }
        if (good && (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) good = false;
        if (!good) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        if (value >= 0x10000) {
            value -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(value));
        }
        i += length;
    }
    return out;
}

std::u16string GuidText(const Guid& guid) {
    char text[48];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.data1, guid.data2,
                  guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4],
                  guid.data4[5], guid.data4[6], guid.data4[7]);
    return AsciiText(text);
}

bool GuidFromText(const std::u16string& text, Guid* guid) {
    if (text.size() != 38 || text[0] != u'{' || text[37] != u'}' || text[9] != u'-' || text[14] != u'-' ||
        text[19] != u'-' || text[24] != u'-') {
        return false;
    }
    uint64_t value = 0;
    Guid result;
    if (!ReadHex(text, 1, 8, &value)) return false;
    result.data1 = static_cast<uint32_t>(value);
    if (!ReadHex(text, 10, 4, &value)) return false;
    result.data2 = static_cast<uint16_t>(value);
    if (!ReadHex(text, 15, 4, &value)) return false;
    result.data3 = static_cast<uint16_t>(value);
    static constexpr size_t kBytePositions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (size_t i = 0; i < 8; ++i) {
        if (!ReadHex(text, kBytePositions[i], 2, &value)) return false;
        result.data4[i] = static_cast<uint8_t>(value);
    }
    *guid = result;
    return true;
}

bool SidText(const uint8_t* sid, size_t size, std::u16string* out) {
    if (sid == nullptr || out == nullptr || size < 8 || sid[0] != 1) return false;
    const size_t count = sid[1];
    if (count > 15 || size != 8 + 4 * count) return false;
    uint64_t authority = 0;
    for (size_t i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
    char part[24];
    if (authority >> 32) {
        std::snprintf(part, sizeof(part), "S-1-0x%012llX", static_cast<unsigned long long>(authority));
    } else {
        std::snprintf(part, sizeof(part), "S-1-%llu", static_cast<unsigned long long>(authority));
    }
    std::u16string text = AsciiText(part);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* at = sid + 8 + 4 * i;
        const uint32_t value = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                               static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
        std::snprintf(part, sizeof(part), "-%u", value);
        AppendAscii(&text, part);
    }
    *out = std::move(text);
    return true;
}

std::u16string FileTimeText(uint64_t fileTime) {
    // Days from 1601-01-01 to 1970-01-01.
    constexpr int64_t kDays1601To1970 = 134774;
    constexpr uint64_t kTicksPerDay = 864000000000ULL;
    const auto days = static_cast<int64_t>(fileTime / kTicksPerDay) - kDays1601To1970;
    const uint64_t inDay = fileTime % kTicksPerDay;
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, &year, &month, &day);
    const uint64_t seconds = inDay / 10000000ULL;
    char text[64];
    std::snprintf(text, sizeof(text), "%04lld-%02u-%02uT%02llu:%02llu:%02llu.%07lluZ", static_cast<long long>(year),
                  month, day, static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60),
                  static_cast<unsigned long long>(inDay % 10000000ULL));
    return AsciiText(text);
}

}  // namespace gardelin::Platform
