// The two kinds of failure code the platform layer hands back, as types a reader (and the
// compiler) can tell apart from each other and from counts:
//
// - ErrorCode: a Win32-style code (platform/LastError.h numbering; 0 is success). Built from
//   a uint32_t (the kError* constants, a code read back from a record), never from an int, so
//   an errno cannot slip in where a Win32 code belongs.
// - Errno: an errno value (0 is success). Built from an int (errno, EINVAL), never from an
//   unsigned value, so a Win32 code cannot slip in where an errno belongs.
//
// Neither converts back to an integer by itself: Value() says where the number leaves the
// type (a log line, a document, a record), and that number is exactly the one the call gave.
// Both are [[nodiscard]]: a call whose failure nobody looks at does not compile; a caller that
// truly has nothing to do with it writes `(void)` and says why.
//
// Header-only; trivially copyable; no state.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace gardelin::Platform {

// One failure code over its own integer: Rep uint32_t for Win32 codes, int for errno values.
template <typename Rep>
class [[nodiscard]] FailureCode {
public:
    constexpr FailureCode() noexcept = default;
    constexpr FailureCode(Rep code) noexcept : value_(code) {}
    // Any other integer is another kind of number: an int is an errno or a bare literal, an
    // unsigned value a Win32 code or a count. Say which is meant.
    template <typename T>
    FailureCode(T) = delete;

    constexpr Rep Value() const noexcept { return value_; }
    constexpr bool Ok() const noexcept { return value_ == 0; }
    constexpr bool Failed() const noexcept { return value_ != 0; }

    friend constexpr bool operator==(FailureCode, FailureCode) noexcept = default;
    // `code == 0` / `code != 0`, the callers' long habit for success, stays: only a literal 0
    // converts to this pointer, never an int variable (an errno) nor a count.
    struct LiteralZero;
    friend constexpr bool operator==(FailureCode code, const LiteralZero*) noexcept { return code.value_ == 0; }

private:
    Rep value_ = 0;
};

using ErrorCode = FailureCode<uint32_t>;
using Errno = FailureCode<int>;

static_assert(sizeof(ErrorCode) == sizeof(uint32_t) && sizeof(Errno) == sizeof(int));

// The number, as test failures and streams print it.
std::ostream& operator<<(std::ostream& out, ErrorCode code);
std::ostream& operator<<(std::ostream& out, Errno err);

}  // namespace gardelin::Platform
