// Facts about the operating system (log source "System"): its version and product name,
// whether it is a server, the uptime, the SMBIOS UUID and a stable system UUID; and the
// conversions of Windows times into TimeSpec.
//
// On Linux the version numbers are the kernel release's (uname: "6.1.0-13-amd64" gives 6,
// 1 and build 0), the product name is the registry's fact (os-release PRETTY_NAME), and
// there is no product type: the system counts as a workstation (IsServer false). The
// SMBIOS UUID comes through the management-instrumentation client (foundation/Wmi.h).
//
// Threads: no state; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Status.h"
#include "foundation/Time.h"
#include "foundation/Unicode.h"

namespace gardelin {

struct OsVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    bool isServer = false;
    std::string servicePack;
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint8_t productType = 0;  // 1 workstation, 2 domain controller, 3 server
    uint16_t suiteMask = 0;
    std::string productName;
    std::string releaseId;
    uint32_t updateBuildRevision = 0;
    bool updateBuildRevisionRead = false;
};

namespace System {

// False on this platform (no server editions). Null out: -2 (InvalidParameter).
Status IsServer(bool* out);

// The version facts; -5 (ExternalFailure, with the system status) when the kernel release
// cannot be read. The registry's ProductName, ReleaseId and UBR are read when present. Null
// out: -2 (InvalidParameter).
Status GetOsVersion(OsVersion* out);

// Leading "major.minor.patch" numbers of a kernel release text (missing ones 0); false
// when the text does not start with a number.
bool ParseKernelRelease(std::string_view release, uint32_t* major, uint32_t* minor, uint32_t* build);

// The monotonic clock's milliseconds / 1000. Null out: -2 (InvalidParameter).
Status GetUptimeSeconds(uint64_t* out);

// The UUID property of "SELECT UUID FROM Win32_ComputerSystemProduct" in "ROOT\CIMV2",
// unchanged. -7 (NotFound) when there is none or it has no value (the firmware gives none, or
// it cannot be read); the client's failure otherwise. Null out: -2 (InvalidParameter).
Status GetSmbiosUuid(std::string* out);

// A 36-character UUID-shaped lower-case text: the SHA-256 of the SMBIOS UUID (when asked
// for and readable) followed by the machine GUID, digest characters 0-7, 8-11, 12-15,
// 16-19 and 20-31. The machine GUID's failure is returned; -5 (ExternalFailure) when hashing
// fails.
Status GenerateSystemUuid(Unicode* out, bool useSmbios);

// FILETIME (100-ns units since 1601) -> TimeSpec. Times before 1970 give negative seconds
// with non-negative nanoseconds (no wrap-around). Null out: nothing.
void FileTimeToTimespec(uint64_t fileTime, TimeSpec* out);

// A duration in 100-ns ticks -> TimeSpec. Null out: nothing.
void TicksToTimespec(uint64_t ticks, TimeSpec* out);

}  // namespace System
}  // namespace gardelin
