#include "platform/LastError.h"

#include <cerrno>
#include <ostream>

namespace gardelin::Platform {

namespace {

thread_local uint32_t t_lastError = 0;

struct ErrorText {
    uint32_t code;
    const char* text;
};

// Texts in the form the system gives them, line end included.
constexpr ErrorText kTexts[] = {
    {kErrorSuccess, "The operation completed successfully.\r\n"},
    {kErrorInvalidFunction, "Incorrect function.\r\n"},
    {kErrorFileNotFound, "The system cannot find the file specified.\r\n"},
    {kErrorPathNotFound, "The system cannot find the path specified.\r\n"},
    {kErrorTooManyOpenFiles, "The system cannot open the file.\r\n"},
    {kErrorAccessDenied, "Access is denied.\r\n"},
    {kErrorInvalidHandle, "The handle is invalid.\r\n"},
    {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command.\r\n"},
    {kErrorInvalidData, "The data is invalid.\r\n"},
    {kErrorOutOfMemory, "Not enough memory resources are available to complete this operation.\r\n"},
    {kErrorNoMoreFiles, "There are no more files.\r\n"},
    {kErrorWriteProtect, "The media is write protected.\r\n"},
    {kErrorNotReady, "The device is not ready.\r\n"},
    {kErrorBadLength, "The program issued a command but the command length is incorrect.\r\n"},
    {kErrorSeek, "The drive cannot locate a specific area or track on the disk.\r\n"},
    {kErrorReadFault, "The system cannot read from the specified device.\r\n"},
    {kErrorGenFailure, "A device attached to the system is not functioning.\r\n"},
    {kErrorSharingViolation,
     "The process cannot access the file because it is being used by another process.\r\n"},
    {kErrorLockViolation,
     "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {kErrorHandleEof, "Reached the end of the file.\r\n"},
    {kErrorNotSupported, "The request is not supported.\r\n"},
    {kErrorFileExists, "The file exists.\r\n"},
    {kErrorInvalidParameter, "The parameter is incorrect.\r\n"},
    {kErrorBrokenPipe, "The pipe has been ended.\r\n"},
    {kErrorDiskFull, "There is not enough space on the disk.\r\n"},
    {kErrorInsufficientBuffer, "The data area passed to a system call is too small.\r\n"},
    {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {kErrorModNotFound, "The specified module could not be found.\r\n"},
    {kErrorProcNotFound, "The specified procedure could not be found.\r\n"},
    {kErrorDirNotEmpty, "The directory is not empty.\r\n"},
    {kErrorBusy, "The requested resource is in use.\r\n"},
    {kErrorAlreadyExists, "Cannot create a file when that file already exists.\r\n"},
    {kErrorFilenameExcedRange, "The filename or extension is too long.\r\n"},
    {kErrorPipeBusy, "All pipe instances are busy.\r\n"},
    {kErrorNoData, "The pipe is being closed.\r\n"},
    {kErrorPipeNotConnected, "No process is on the other end of the pipe.\r\n"},
    {kErrorMoreData, "More data is available.\r\n"},
    {kErrorDirectory, "The directory name is invalid.\r\n"},
    {kErrorNotOwner, "Attempt to release mutex not owned by caller.\r\n"},
    {kErrorOperationAborted,
     "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {kErrorIoPending, "Overlapped I/O operation is in progress.\r\n"},
    {kErrorNoaccess, "Invalid access to memory location.\r\n"},
    {kErrorServiceDoesNotExist, "The specified service does not exist as an installed service.\r\n"},
    {kErrorTooManyLinks, "An attempt was made to create more links on a file than the file system supports.\r\n"},
    {kErrorNotFound, "Element not found.\r\n"},
    {kErrorConnectionRefused, "The remote computer refused the network connection.\r\n"},
    {kErrorNetworkUnreachable, "The network location cannot be reached.\r\n"},
    {kErrorHostUnreachable, "The remote system is not reachable by the transport.\r\n"},
    {kErrorConnectionAborted, "The network connection was aborted by the local system.\r\n"},
    {kErrorPrivilegeNotHeld, "A required privilege is not held by the client.\r\n"},
    {kErrorNoUnicodeTranslation,
     "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {kErrorBadPathname, "The specified path is invalid.\r\n"},
    {kErrorNoMoreItems, "No more data is available.\r\n"},
    {kErrorKeyDeleted, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {kErrorChildMustBeVolatile,
     "Cannot create a stable subkey under a volatile parent key.\r\n"},
    {kErrorTimeout, "This operation returned because the timeout period expired.\r\n"},
    {kErrorCantResolveFilename, "The name of the file cannot be resolved by the system.\r\n"},
    {kWsaeWouldBlock, "A non-blocking socket operation could not be completed immediately.\r\n"},
    {kWsaeAddrInUse, "Only one usage of each socket address (protocol/network address/port) is normally permitted.\r\n"},
    {kWsaeAddrNotAvail, "The requested address is not valid in its context.\r\n"},
    {kWsaeConnReset, "An existing connection was forcibly closed by the remote host.\r\n"},
    {kWsaeNotConn, "A request to send or receive data was disallowed because the socket is not connected.\r\n"},
};

}  // namespace

ErrorCode Win32FromErrno(int err) noexcept {
    switch (err) {
        case 0: return kErrorSuccess;
        case ENOENT: return kErrorFileNotFound;
        case ENOTDIR: return kErrorPathNotFound;
        case EMFILE:
        case ENFILE: return kErrorTooManyOpenFiles;
        case EACCES:
        case EPERM: return kErrorAccessDenied;
        case EBADF: return kErrorInvalidHandle;
        case ENOMEM: return kErrorNotEnoughMemory;
        case EROFS: return kErrorWriteProtect;
        case ETXTBSY: return kErrorSharingViolation;
        case EAGAIN: return kErrorLockViolation;
        case ENOSYS:
        case EOPNOTSUPP: return kErrorNotSupported;
        case EEXIST: return kErrorAlreadyExists;
        case EINVAL: return kErrorInvalidParameter;
        case EPIPE: return kErrorBrokenPipe;
        case ENOSPC:
        case EDQUOT: return kErrorDiskFull;
        case ERANGE:
        case EOVERFLOW:
        case EMSGSIZE: return kErrorInsufficientBuffer;
        case ENAMETOOLONG: return kErrorFilenameExcedRange;
        case ENOTEMPTY: return kErrorDirNotEmpty;
        case EBUSY: return kErrorBusy;
        case EISDIR: return kErrorDirectory;
        case EMLINK: return kErrorTooManyLinks;
        case ECANCELED:
        case EINTR: return kErrorOperationAborted;
        case EINPROGRESS: return kErrorIoPending;
        case EFAULT: return kErrorNoaccess;
        case ESRCH: return kErrorNotFound;
        case ETIMEDOUT: return kErrorTimeout;
        case ECONNREFUSED: return kErrorConnectionRefused;
        case ENETUNREACH: return kErrorNetworkUnreachable;
        case EHOSTUNREACH: return kErrorHostUnreachable;
        case ECONNABORTED: return kErrorConnectionAborted;
        case ECONNRESET: return kWsaeConnReset;
        case EADDRINUSE: return kWsaeAddrInUse;
        case EADDRNOTAVAIL: return kWsaeAddrNotAvail;
        case ENOTCONN: return kWsaeNotConn;
        case EIO: return kErrorReadFault;
        case ENXIO:
        case ENODEV: return kErrorNotReady;
        case ELOOP: return kErrorCantResolveFilename;
        case EILSEQ: return kErrorInvalidData;
        default: return kErrorGenFailure;
    }
}

ErrorCode GetLastError() noexcept { return t_lastError; }

void SetLastError(ErrorCode code) noexcept { t_lastError = code.Value(); }

ErrorCode SetLastErrorFromErrno(int err) noexcept {
    t_lastError = Win32FromErrno(err).Value();
    return t_lastError;
}

const char* FormatMessage(ErrorCode code) noexcept {
    for (const auto& entry : kTexts) {
        if (entry.code == code.Value()) return entry.text;
    }
    return nullptr;
}

std::ostream& operator<<(std::ostream& out, ErrorCode code) {
    return out << code.Value();
}

std::ostream& operator<<(std::ostream& out, Errno err) {
    return out << err.Value();
}

}  // namespace gardelin::Platform
