// The one rule by which process queries turn a native path into a drive-letter path: the
// process-wide device-name map when there is one, else a fresh look-up of the system's
// devices. Native Linux paths ("/usr/bin/sleep") pass through unchanged, and a path whose
// conversion fails is kept as it is.
#pragma once

#include <string>

#include "foundation/DiskDeviceNameMap.h"

namespace gardelin::Processes {

inline std::u16string NativeToDosPathOrKeep(const std::u16string& nativePath) {
    std::u16string converted;
    if (DiskDeviceNameMap::ConvertToDos(nativePath, &converted) != Status::Success) return nativePath;
    return converted;
}

}  // namespace gardelin::Processes
