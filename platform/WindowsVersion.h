// The Windows version this platform answers when asked (GetVersionEx, VerifyVersionInfo):
// the agent's version-dependent choices (which trace providers exist, which mitigations
// apply) are written against Windows version numbers, and the Linux build reports the one
// whose facilities it emulates, 10.0 with service pack 0, build 19045 (the last Windows 10
// release, RtlGetVersion's build number). Tests may replace it.
//
// Threads: reads are lock-free; replace it only while no code under test runs.
#pragma once

#include <cstdint>

namespace gardelin::Platform {

struct WindowsVersion {
    uint32_t major = 10;
    uint32_t minor = 0;
    uint32_t servicePackMajor = 0;
    uint32_t buildNumber = 19045;
};

// The version in force (10.0 SP0, build 19045, unless replaced).
WindowsVersion GetWindowsVersion() noexcept;

// Replaces the version for this process (tests); ResetWindowsVersion restores 10.0 SP0,
// build 19045.
void SetWindowsVersion(const WindowsVersion& version) noexcept;
void ResetWindowsVersion() noexcept;

// VerifyVersionInfo with greater-or-equal conditions on major, minor and service-pack
// major: the running version compared as the triple (major, minor, service pack).
bool IsVersionOrGreater(uint32_t major, uint32_t minor, uint32_t servicePackMajor) noexcept;

// VerifyVersionInfo with less-or-equal conditions on the three numbers.
bool IsVersionOrLess(uint32_t major, uint32_t minor, uint32_t servicePackMajor) noexcept;

}  // namespace gardelin::Platform
