// Security Center: the machine's record of its antivirus product and the service that keeps
// it, as the agent's Security Center integration talks to them.
//
// Linux has no Security Center; this is the agent's own record, kept in the emulated
// registry (platform/Registry.h), which nothing on the machine displays:
// - the service "wscsvc" is running unless it was stopped: StopService marks it stopped in a
//   volatile key (so a reboot finds it running again), StartService clears the mark unless
//   the service is disabled ("Start" = 4 under HKLM\SYSTEM\CurrentControlSet\Services\wscsvc);
// - a registration is one key per registering program under
//   HKLM\SOFTWARE\Microsoft\Security Center\Provider\Av, named by a digest of the program's
//   executable path, holding "DisplayName" and "RemediationPath" (REG_SZ, UTF-16LE),
//   "ProductState" and "UpToDate" (REG_DWORD) and "Program" (the executable, REG_SZ);
// - the registration interface (Register, Unregister, UpdateStatus) acts for the calling
//   program and answers HRESULT values: 0, or a negative code when the service is not
//   running (kServiceUnavailable), the program is not registered (kNotRegistered), an
//   argument is unusable (kInvalidArgument) or the registry refuses (kFailure);
// - the server-edition fact is "InstallationType" = "Server" beside the OS facts under
//   HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion;
// - the uptime is /proc/uptime (seconds since boot, suspend included), replaceable by tests.
//
// Thread-safe: the registry serialises writers across processes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ErrorCode.h"

namespace gardelin::Platform::SecurityCenter {

inline constexpr char kServiceName[] = "wscsvc";
inline constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\wscsvc";
inline constexpr char kProductsKey[] = "SOFTWARE\\Microsoft\\Security Center\\Provider\\Av";
inline constexpr uint32_t kStartDisabled = 4;

// HRESULT values of the registration interface.
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kFailure = static_cast<int32_t>(0x80004005u);           // E_FAIL
inline constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057u);   // E_INVALIDARG
inline constexpr int32_t kNotRegistered = static_cast<int32_t>(0x80070490u);     // ERROR_NOT_FOUND
inline constexpr int32_t kServiceUnavailable = static_cast<int32_t>(0x800706BAu);  // RPC server unavailable

// Win32 code of a start refused because the service is disabled.
inline constexpr uint32_t kErrorServiceDisabled = 1058;

// ---- The service ------------------------------------------------------------------------

// Platform::kServiceRunning (4) or kServiceStopped (1) into *state; 0, or the registry's code.
ErrorCode QueryServiceState(uint32_t* state);
// Marks the service running: 0; 1058 while it is disabled; 1056 when it already runs.
ErrorCode StartService();
// Marks the service stopped until it is started again or the machine reboots: 0; 1062
// when it is not running.
ErrorCode StopService();
// "Start" of the service's key (2 automatic, 3 on demand, 4 disabled).
ErrorCode SetServiceStartType(uint32_t startType);

// ---- Facts -------------------------------------------------------------------------------

// True when the OS facts name a server installation.
bool IsServerEdition();
// Marks the installation a server (or not), as the OS facts are kept beside the registry's.
ErrorCode SetServerEdition(bool server);

// Seconds since boot; 0 when /proc/uptime cannot be read.
uint64_t UptimeSeconds();
// Tests: a replacement for /proc/uptime (null restores it).
using UptimeSource = uint64_t (*)();
void SetUptimeSourceForTesting(UptimeSource source);

// ---- The registration interface ---------------------------------------------------------

struct Registration {
    std::u16string displayName;
    std::u16string remediationPath;
    uint32_t productState = 0;
    bool upToDate = false;
};

// The key name of a program's registration: 16 lower-case hexadecimal digits.
std::string ProductKeyName(const std::string& executablePath);

// Registers the calling program as the machine's antivirus product (replacing a registration
// it had). The two numbers belong to Security Center and are not kept.
[[nodiscard]] int32_t Register(const std::u16string& remediationPath, const std::u16string& displayName, int32_t reserved1,
                 int32_t reserved2);
// Removes the calling program's registration.
[[nodiscard]] int32_t Unregister();
// Records the calling program's product state and up-to-date flag; kNotRegistered without a
// registration.
[[nodiscard]] int32_t UpdateStatus(int32_t productState, int32_t upToDate);

// The registration of the program at the executable path; false when it has none.
[[nodiscard]] bool ReadRegistration(const std::string& executablePath, Registration* out);

}  // namespace gardelin::Platform::SecurityCenter
