// The per-thread "last error" of the platform calls, in Win32 numbering.
//
// The agent's failure lines name the system error of the failed call with a Win32 code
// and its text ("because of system status (%d/%s)"). On Linux the code is mapped from
// errno; the texts are our own table. Thread-safe: the slot is thread-local and the
// table is constant.
#pragma once

#include <cstdint>

#include "platform/ErrorCode.h"

namespace gardelin::Platform {

// Win32 codes the platform layer produces.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorOutOfMemory = 14;
inline constexpr uint32_t kErrorNoMoreFiles = 18;
inline constexpr uint32_t kErrorWriteProtect = 19;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorLockViolation = 33;
inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorModNotFound = 126;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorBusy = 170;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorPipeBusy = 231;
inline constexpr uint32_t kErrorNoData = 232;
inline constexpr uint32_t kErrorPipeNotConnected = 233;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorDirectory = 267;
inline constexpr uint32_t kErrorNotOwner = 288;
inline constexpr uint32_t kErrorTooManyLinks = 1142;
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kErrorIoPending = 997;
inline constexpr uint32_t kErrorNoaccess = 998;
inline constexpr uint32_t kErrorCantResolveFilename = 1921;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorPrivilegeNotHeld = 1314;
inline constexpr uint32_t kErrorTimeout = 1460;
inline constexpr uint32_t kErrorBadPathname = 161;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorKeyDeleted = 1018;
inline constexpr uint32_t kErrorChildMustBeVolatile = 1021;
inline constexpr uint32_t kErrorNoUnicodeTranslation = 1113;
inline constexpr uint32_t kErrorConnectionRefused = 1225;
inline constexpr uint32_t kErrorNetworkUnreachable = 1231;
inline constexpr uint32_t kErrorHostUnreachable = 1232;
inline constexpr uint32_t kErrorConnectionAborted = 1236;
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr uint32_t kErrorBadLength = 24;
inline constexpr uint32_t kErrorSeek = 25;
inline constexpr uint32_t kErrorReadFault = 30;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kWsaeConnReset = 10054;
inline constexpr uint32_t kWsaeAddrInUse = 10048;
inline constexpr uint32_t kWsaeAddrNotAvail = 10049;
inline constexpr uint32_t kWsaeWouldBlock = 10035;
inline constexpr uint32_t kWsaeNotConn = 10057;

// Maps an errno value to its Win32 code (ENOENT 2, EACCES 5, EEXIST 183, EINVAL 87,
// ETIMEDOUT 1460, ...). Unmapped values become ERROR_GEN_FAILURE (31). The one mapping from
// errno to Win32 codes.
ErrorCode Win32FromErrno(int err) noexcept;
inline ErrorCode Win32FromErrno(Errno err) noexcept {
    return Win32FromErrno(err.Value());
}

// The calling thread's last-error slot (GetLastError / SetLastError).
ErrorCode GetLastError() noexcept;
void SetLastError(ErrorCode code) noexcept;

// Stores Win32FromErrno(err) in the calling thread's slot and returns it.
ErrorCode SetLastErrorFromErrno(int err) noexcept;

// The system's text for a Win32 code ("The system cannot find the file specified."),
// with a trailing line end as the system gives it; null when the code has no text.
const char* FormatMessage(ErrorCode code) noexcept;

}  // namespace gardelin::Platform
