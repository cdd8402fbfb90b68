// What a failed listen on a socket path means to the driver, as the NTSTATUS the object
// manager gives when it cannot create a named object.
//
// Shared by the device object and the communication port, whose names are socket files.
#pragma once

#include <cerrno>
#include <cstdint>

#include "driver/wire/NtStatus.h"

namespace gardelin::driver::kernel {

// A live server at the path or something else in its place is a name collision; a
// directory that fails its ownership checks is a refusal; anything else is a plain failure.
inline int32_t StatusFromListenError(int err) noexcept {
    switch (err) {
        case 0: return NtStatus::STATUS_SUCCESS;
        case EADDRINUSE:
        case EEXIST: return NtStatus::STATUS_OBJECT_NAME_COLLISION;
        case EACCES:
        case EPERM:
        case ELOOP:
        case ENOTDIR: return NtStatus::STATUS_ACCESS_DENIED;
        case ENAMETOOLONG: return NtStatus::STATUS_INVALID_PARAMETER;
        case ENOMEM:
        case ENOBUFS:
        case EMFILE:
        case ENFILE: return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
        default: return NtStatus::STATUS_UNSUCCESSFUL;
    }
}

}  // namespace gardelin::driver::kernel
