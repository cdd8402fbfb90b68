#include "foundation/StringC.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <system_error>

#include "foundation/Logging.h"

namespace gardelin::StringC {

namespace {

constexpr char kLogSource[] = "StringC";

inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

Status ParseUint64(const char* text, size_t length, uint64_t* outValue) noexcept {
    if (!text || !outValue || length == 0) return GLOG_FAIL(Status::InvalidParameter);
    if (text[0] == '0' && length > 1) return GLOG_FAIL(Status::InvalidInput);
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        // Not logged: callers probe texts that may be other kinds of numbers.
        if (!IsDigit(text[i])) return Status::InvalidInput;
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return GLOG_FAIL(Status::Overflow);
        value = value * 10 + digit;
    }
    *outValue = value;
    return Status::Success;
}

Status ParseUint32(const char* text, size_t length, uint32_t* outValue) noexcept {
    if (!text || !outValue || length == 0) return GLOG_FAIL(Status::InvalidParameter);
    uint64_t value = 0;
    const Status status = ParseUint64(text, length, &value);
    if (status != Status::Success) return status;
    if (value > UINT32_MAX) return GLOG_FAIL(Status::Overflow);
    *outValue = static_cast<uint32_t>(value);
    return Status::Success;
}

Status ParseUint16(const char* text, size_t length, uint16_t* outValue) noexcept {
    if (!text || !outValue || length == 0) return GLOG_FAIL(Status::InvalidParameter);
    uint64_t value = 0;
    const Status status = ParseUint64(text, length, &value);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (value > UINT16_MAX) return GLOG_FAIL(Status::Overflow);
    *outValue = static_cast<uint16_t>(value);
    return Status::Success;
}

Status ParseJsonInt64(const char* text, size_t length, int64_t* outValue) noexcept {
    if (!text || !outValue || length == 0) return GLOG_FAIL(Status::InvalidParameter);
    const bool negative = text[0] == '-';
    if ((negative && length == 1) || (negative && text[1] == '0' && length > 2) ||
        (text[0] == '0' && length > 1)) {
        return GLOG_FAIL(Status::InvalidInput);
    }
    uint64_t magnitude = 0;
    const Status status =
        negative ? ParseUint64(text + 1, length - 1, &magnitude) : ParseUint64(text, length, &magnitude);
    if (status != Status::Success) return status;

    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
    if (magnitude > kMaxPositive + (negative ? 1 : 0)) return GLOG_FAIL(Status::Overflow);
    // Negate in unsigned arithmetic so that 2^63 becomes INT64_MIN without overflow.
    *outValue = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return Status::Success;
}

Status ParseJsonDouble(const char* text, size_t length, double* outValue) noexcept {
    GLOG(Logging::Trace, "Trying to parse %.*s",
         text ? static_cast<int>(length > INT_MAX ? INT_MAX : length) : 0, text ? text : "");
    if (!text || !outValue || length == 0) return GLOG_FAIL(Status::InvalidParameter);
    const bool negative = text[0] == '-';
    if ((negative && length == 1) || (negative && length > 2 && text[1] == '0' && text[2] != '.') ||
        (text[0] == '0' && length > 1 && text[1] != '.')) {
        return GLOG_FAIL(Status::InvalidInput);
    }
    size_t dots = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '.') {
            GLOG(Logging::Trace, "Found a dot!");
            if (++dots > 1) return GLOG_FAIL(Status::InvalidInput);
        } else if (c == '-' ? i != 0 : !IsDigit(c)) {
            return GLOG_FAIL(Status::InvalidInput);
        }
    }

    // std::from_chars reads the C locale's form whatever the process locale is.
    double value = 0;
    const char* end = text + length;
    const std::from_chars_result result = std::from_chars(text, end, value, std::chars_format::fixed);
    if (result.ec == std::errc::result_out_of_range && result.ptr == end) {
        // Without an exponent, a text can only be out of range by a non-zero integer part
        // too large for a double, or by a fraction too small for one.
        const char* digits = negative ? text + 1 : text;
        if (digits[0] != '.' && digits[0] != '0') return GLOG_FAIL(Status::Overflow);
        *outValue = negative ? -0.0 : 0.0;
        return Status::Success;
    }
    if (result.ec != std::errc() || result.ptr != end) return GLOG_FAIL(Status::ExternalFailure);
    *outValue = value;
    return Status::Success;
}

}  // namespace gardelin::StringC
