// The NTSTATUS values the driver answers with, and the agent reads back, on the control
// device, the communication port and in its replies.
//
// One X-macro holds value and name so the two can never drift apart. The values are the
// kernel's own: the agent logs them in hex and compares them with what it expects, so an
// answer has to be bit for bit the value a Windows driver would give. Only the values the
// driver really returns are listed; add a row when a new answer appears.
//
// An NTSTATUS is a signed 32-bit value: severity in the top two bits, so every error is
// negative, 0 and the informational values (such as STATUS_TIMEOUT) are successes, and
// warnings (0x8...) are negative but not errors.
#pragma once

#include <cstdint>
#include <string_view>

// clang-format off
#define GARDELIN_NTSTATUS_TABLE(X) \
  X(0x00000000u, STATUS_SUCCESS) \
  X(0x00000102u, STATUS_TIMEOUT) \
  X(0x80000005u, STATUS_BUFFER_OVERFLOW) \
  X(0x80000011u, STATUS_DEVICE_BUSY) \
  X(0xC0000001u, STATUS_UNSUCCESSFUL) \
  X(0xC0000004u, STATUS_INFO_LENGTH_MISMATCH) \
  X(0xC0000008u, STATUS_INVALID_HANDLE) \
  X(0xC000000Du, STATUS_INVALID_PARAMETER) \
  X(0xC0000010u, STATUS_INVALID_DEVICE_REQUEST) \
  X(0xC0000011u, STATUS_END_OF_FILE) \
  X(0xC0000022u, STATUS_ACCESS_DENIED) \
  X(0xC0000034u, STATUS_OBJECT_NAME_NOT_FOUND) \
  X(0xC0000035u, STATUS_OBJECT_NAME_COLLISION) \
  X(0xC0000037u, STATUS_PORT_DISCONNECTED) \
  X(0xC0000043u, STATUS_SHARING_VIOLATION) \
  X(0xC0000056u, STATUS_DELETE_PENDING) \
  X(0xC0000080u, STATUS_SERVER_DISABLED) \
  X(0xC000009Au, STATUS_INSUFFICIENT_RESOURCES) \
  X(0xC00000BAu, STATUS_FILE_IS_A_DIRECTORY) \
  X(0xC00000BBu, STATUS_NOT_SUPPORTED) \
  X(0xC00000D4u, STATUS_NOT_SAME_DEVICE) \
  X(0xC00000DCu, STATUS_INVALID_SERVER_STATE) \
  X(0xC00000F0u, STATUS_INVALID_PARAMETER_2) \
  X(0xC00000F1u, STATUS_INVALID_PARAMETER_3) \
  X(0xC0000103u, STATUS_NOT_A_DIRECTORY) \
  X(0xC000014Du, STATUS_REGISTRY_IO_FAILED) \
  X(0xC0000225u, STATUS_NOT_FOUND) \
  X(0xC0000246u, STATUS_CONNECTION_COUNT_LIMIT) \
  X(0xC000026Eu, STATUS_VOLUME_DISMOUNTED) \
  X(0xC00002F3u, STATUS_CRYPTO_SYSTEM_INVALID) \
  X(0xC0000353u, STATUS_PORT_NOT_SET) \
  X(0xC0000718u, STATUS_ALREADY_REGISTERED) \
  X(0xC0000906u, STATUS_VIRUS_INFECTED) \
  X(0xC000A003u, STATUS_INVALID_STATE_TRANSITION) \
  X(0xC01C000Fu, STATUS_FLT_DO_NOT_ATTACH) \
  X(0xC01C0010u, STATUS_FLT_DO_NOT_DETACH) \
  X(0xC01C0011u, STATUS_FLT_INSTANCE_ALTITUDE_COLLISION) \
  X(0xC0220001u, STATUS_FWP_CALLOUT_NOT_FOUND) \
  X(0xC0220007u, STATUS_FWP_SUBLAYER_NOT_FOUND) \
  X(0xC0220008u, STATUS_FWP_NOT_FOUND) \
  X(0xC0220009u, STATUS_FWP_ALREADY_EXISTS) \
  X(0xC022000Du, STATUS_FWP_NO_TXN_IN_PROGRESS) \
  X(0xC022000Eu, STATUS_FWP_TXN_IN_PROGRESS) \
  X(0xC0220028u, STATUS_FWP_OUT_OF_BOUNDS)
// clang-format on

namespace gardelin::driver {

// The named values, as int32_t like every NTSTATUS. The unsigned literal converts
// modulo 2^32, which C++20 defines.
struct NtStatus {
#define GARDELIN_NTSTATUS_CONSTANT(value, name) static constexpr int32_t name = static_cast<int32_t>(value);
    GARDELIN_NTSTATUS_TABLE(GARDELIN_NTSTATUS_CONSTANT)
#undef GARDELIN_NTSTATUS_CONSTANT

    // NT_SUCCESS: 0 and the informational values succeed, warnings and errors do not.
    static constexpr bool IsSuccess(int32_t status) noexcept {
        return status >= 0;
    }

    // The row's name ("STATUS_ACCESS_DENIED"), or an empty view for a value without a
    // row. Static storage, no allocation.
    static constexpr std::string_view Name(int32_t status) noexcept {
#define GARDELIN_NTSTATUS_NAME(value, name) \
    if (status == static_cast<int32_t>(value)) return #name;
        GARDELIN_NTSTATUS_TABLE(GARDELIN_NTSTATUS_NAME)
#undef GARDELIN_NTSTATUS_NAME
        return {};
    }
};

static_assert(NtStatus::STATUS_ACCESS_DENIED == -1073741790);
static_assert(NtStatus::IsSuccess(NtStatus::STATUS_TIMEOUT));
static_assert(!NtStatus::IsSuccess(NtStatus::STATUS_BUFFER_OVERFLOW));

}  // namespace gardelin::driver
