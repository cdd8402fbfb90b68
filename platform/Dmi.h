// The firmware's SMBIOS (DMI) facts as the kernel publishes them under /sys/class/dmi/id:
// the source of the one management-instrumentation class the agent queries.
//
// Files are read under Platform::UnderRoot, so tests supply their own tree. Some fields
// (product_uuid, product_serial) are readable by root only. Threads: no state.
#pragma once

#include <string>

namespace gardelin::Platform::Dmi {

// The field's text without its trailing line end and blanks. False (errno kept, EINVAL for
// a name that is not a plain file name) when it cannot be read.
[[nodiscard]] bool ReadField(const std::string& name, std::string* out);

}  // namespace gardelin::Platform::Dmi
