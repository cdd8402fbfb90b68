// Number parsing for the event sources: the texts of event properties ("0x1c", "28").
#include <cstdint>
#include <limits>
#include <string>

#include "collection/Events.h"
#include "foundation/Logging.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Utils";

// Base 16 when the text contains 'x' (an optional "0x" or "0X" in front of the digits),
// else base 10. Only digits of the base follow: no sign, no blank, no other text, at least
// one digit, and a value no greater than max.
bool ParseUnsigned(const std::u16string& text, uint64_t max, uint64_t* out) {
    const bool hexadecimal = text.find(u'x') != std::u16string::npos;
    size_t position = 0;
    if (hexadecimal && text.size() >= 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        position = 2;
    }
    if (position == text.size()) return false;
    const uint64_t base = hexadecimal ? 16 : 10;
    uint64_t value = 0;
    for (; position < text.size(); ++position) {
        const char16_t c = text[position];
        uint64_t digit = 0;
        if (c >= u'0' && c <= u'9') {
            digit = static_cast<uint64_t>(c - u'0');
        } else if (hexadecimal && c >= u'a' && c <= u'f') {
            digit = static_cast<uint64_t>(c - u'a' + 10);
        } else if (hexadecimal && c >= u'A' && c <= u'F') {
            digit = static_cast<uint64_t>(c - u'A' + 10);
        } else {
            return false;
        }
        if (value > (max - digit) / base) return false;
        value = value * base + digit;
    }
    *out = value;
    return true;
}

}  // namespace

Status Utils::ParseU32(const std::u16string& text, uint32_t* out) {
    uint64_t value = 0;
    if (out == nullptr || !ParseUnsigned(text, std::numeric_limits<uint32_t>::max(), &value)) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    *out = static_cast<uint32_t>(value);
    return Status::Success;
}

Status Utils::ParseU64(const std::u16string& text, uint64_t* out) {
    uint64_t value = 0;
    if (out == nullptr || !ParseUnsigned(text, std::numeric_limits<uint64_t>::max(), &value)) {
        return Status::InvalidParameter;
    }
    *out = value;
    return Status::Success;
}

}  // namespace gardelin
