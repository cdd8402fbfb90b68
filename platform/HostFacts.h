// Facts about the host that Linux keeps in files: the machine identifier and the
// description of the installed OS release.
//
// Both are read under Platform::UnderRoot, so tests (and a private root) supply their own
// files. Reads are fresh on every call; nothing is cached. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace gardelin::Platform {

// The machine identifier (32 hexadecimal digits, as in /etc/machine-id) as a lower-case
// GUID text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx". False for any other text (an empty or
// "uninitialized" identifier included); a trailing line end is allowed.
[[nodiscard]] bool MachineGuidFromMachineId(std::string_view text, std::string* guid);

// ${root}/etc/machine-id through MachineGuidFromMachineId; false when it cannot be read.
[[nodiscard]] bool ReadMachineGuid(std::string* guid);

// Whether the machine has an identifier: kNone when ${root}/etc/machine-id does not exist
// or holds no identifier (nothing can be derived from it until it changes), kUnreadable
// when it could not be read now (descriptors used up, access refused): a state that can end.
enum class MachineId { kPresent, kNone, kUnreadable };
MachineId ProbeMachineId();

// The fields of os-release(5) the agent reports; empty when absent.
struct OsRelease {
    std::string name;        // NAME
    std::string prettyName;  // PRETTY_NAME
    std::string version;     // VERSION
    std::string versionId;   // VERSION_ID
    std::string buildId;     // BUILD_ID
};

// Parses os-release text: KEY=value lines, values bare, in single quotes (literal) or in
// double quotes (with \" \\ \$ \` escapes); comments and malformed lines are skipped.
OsRelease ParseOsRelease(std::string_view text);

// ${root}/etc/os-release, else ${root}/usr/lib/os-release; false when neither can be read.
[[nodiscard]] bool ReadOsRelease(OsRelease* out);

}  // namespace gardelin::Platform
