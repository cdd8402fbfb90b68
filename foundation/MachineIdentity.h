// The machine's identity as the registry keeps it (log source "SystemLib").
//
// On this platform the registry serves it from /etc/machine-id (platform/Registry.h), so it
// is stable for the life of the installation. Threads: no state; any thread may call.
#pragma once

#include <string>

#include "foundation/Status.h"

namespace gardelin::SystemLib {

// The string value "MachineGuid" of HKEY_LOCAL_MACHINE "Software\Microsoft\Cryptography"
// (a lower-case GUID text without braces). Failures of the read are logged and returned.
Status GetMachineGuid(std::string* out);

}  // namespace gardelin::SystemLib
