// Native-to-DOS path conversion that asks the system each time (log source "Processes").
// For the process-wide rule (map when there is one, this otherwise) see
// DiskDeviceNameMap::ConvertToDos.
//
// Threads: no state; any thread may call.
#pragma once

#include <string>

#include "foundation/Status.h"

namespace gardelin::Processes {

// "\SystemRoot\rest" (prefix in any case) -> "%SYSTEMROOT%\rest" expanded from the
// environment (the expansion's status). "\Device\<name>\rest" (exact prefix) -> the drive
// whose device is <name> + "\rest"; -7 (NotFound) when no drive letter has that device. A
// native Linux path (leading "/") comes back unchanged. Anything else: -2 (InvalidParameter).
// On failure *out is left alone; `in` is taken by value, so `out` may point at the caller's
// input. Null out: -2 (InvalidParameter).
Status NtPathToDosPath(std::u16string in, std::u16string* out);

// True when `text` begins with the ASCII `prefix`, ASCII letters compared without case
// (device and namespace prefixes are ASCII; other units must match exactly).
bool StartsWithNoCase(const std::u16string& text, const char* prefix);

}  // namespace gardelin::Processes
