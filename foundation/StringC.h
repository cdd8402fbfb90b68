// Strict parsing of decimal and JSON number text on raw bytes.
//
// The texts are not zero-terminated: `length` says where they end. No white space, no
// plus sign, no leading zeros, nothing after the number. The out-value is written only
// on success. Parsing never depends on the locale. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/Status.h"

namespace gardelin::StringC {

// Decimal digits 0-9 only; "0" is the only text that may start with 0.
// -2 (InvalidParameter) null text or out-value, length 0; -3 (InvalidInput) a leading zero
// (logged) or any other character (not logged: callers use it to probe whether a text is an
// integer); -16 (Overflow) above 2^64 - 1.
Status ParseUint64(const char* text, size_t length, uint64_t* outValue) noexcept;

// ParseUint64 (whose failure is returned as is), then -16 (Overflow) above 0xFFFFFFFF.
Status ParseUint32(const char* text, size_t length, uint32_t* outValue) noexcept;

// ParseUint64 (whose failure is returned and logged), then -16 (Overflow) above 0xFFFF.
Status ParseUint16(const char* text, size_t length, uint16_t* outValue) noexcept;

// A JSON integer: an optional "-" then digits without leading zeros ("0" and "-0" are
// accepted, "00", "01", "-01" are not). -2 (InvalidParameter) null text or out-value, length
// 0; -3 (InvalidInput) malformed; -16 (Overflow) outside the signed 64-bit range (down to
// -2 (InvalidParameter)^63).
Status ParseJsonInt64(const char* text, size_t length, int64_t* outValue) noexcept;

// A JSON number without exponent: an optional leading "-", digits and at most one dot
// (".5" and "5." are accepted); a leading 0 must be followed by the dot. -2 (InvalidParameter)
// null text or out-value, length 0; -3 (InvalidInput) malformed (exponents and "+" included);
// -5 (ExternalFailure) no number at all ("." or "-."); -16 (Overflow) a magnitude too large
// for a double. A value too small for a double becomes a zero of the text's sign.
Status ParseJsonDouble(const char* text, size_t length, double* outValue) noexcept;

}  // namespace gardelin::StringC
