// Mitigations: the agent's hardening of its own process against code injection and library
// planting, run once by the run function before the Cron scheduler, any plugin or any other
// thread of the agent starts (Entry::Run).
//
// Every protection is on unless the start-up configuration switches it off: the keys below
// "inputs[0].policy.windows.advanced.mitigations." are booleans, and one that is absent or
// not a boolean leaves its protection on.
//
// What each protection is on this system:
// - "loadlibrary": the library-load filter. LoadLibraryExWHook is the agent's one way of
//   loading a library at run time: it refuses the names of a fixed list ("symsrv.dll"),
//   compared on the file-name part without regard to case, without calling the loader, and
//   hands every other load to dlopen unchanged. The filter is in force from the start of the
//   process; the key switched off lets every name through.
// - "policies.<name>": one process switch per policy, where Linux has one (ApplyProcessPolicies):
//     dep                      no "read implies exec" personality: readable memory is not
//                              executable unless mapped so;
//     aslr                     checks that the process runs with address randomisation (the
//                              kernel's setting and the personality), and clears the
//                              personality's "no randomisation" for the programs it starts;
//     prohibit_dynamic_code    PR_SET_MDWE: no memory becomes both writable and executable,
//                              none gains execute permission (not inherited by children);
//     extension_point_disable  PR_SET_DUMPABLE 0: no process of the same user may attach
//                              to the agent or read or write its memory through /proc;
//     strict_handle_check, signature, image_load: no Linux switch, reported as not
//                              supported (ERROR_NOT_SUPPORTED, which is not logged).
//   Each is attempted only on the Windows versions the policy exists on
//   (platform/WindowsVersion.h); a failure other than "not supported" is a warning.
// - Delay-load resolution (ResolveDelayLoadImports): the program is linked with immediate
//   binding and RELRO, so every import is resolved before main; the check confirms it and
//   that every library the program needs is loaded and bound.
// The search path needs no change: the dynamic loader never looks in the working directory
// unless the loader's variables (LD_LIBRARY_PATH, LD_PRELOAD and the like) say so; the agent
// is started without them and starts every child without them (platform/Spawn.h), and a
// start with one of them set is reported as a warning.
//
// Nothing here ends start-up: every failure is logged and the next step runs. The policies
// stay in force for the life of the process.
//
// Threads: HardenDllLoading and ApplyProcessPolicies run on the start-up thread before any
// other thread of the agent; LoadLibraryExWHook may be called on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "datamodel/Map.h"
#include "foundation/Status.h"

namespace gardelin::Mitigations {

// The configuration key prefix of every protection.
inline constexpr char kKeyPrefix[] = "inputs[0].policy.windows.advanced.mitigations.";

// The library names the filter refuses (file-name part, any case).
inline constexpr std::array<std::string_view, 1> kRefusedLibraries = {"symsrv.dll"};

// The process policies, numbered as the Windows policy classes.
enum class ProcessPolicy : uint32_t {
    Dep = 0,
    Aslr = 1,
    DynamicCode = 2,
    StrictHandleCheck = 3,
    ExtensionPointDisable = 6,
    Signature = 8,
    ImageLoad = 10,
};

// Switches one policy on for this process with the policy's flags; 0 or a Win32 error code
// (50, ERROR_NOT_SUPPORTED, where the system has no such switch).
using PolicySwitch = uint32_t (*)(ProcessPolicy policy, uint32_t flags);

// The whole sequence: loader variables reported, the filter switched by "loadlibrary", the
// process policies, the delay-load check ("Failed to resolve all delay-load imports.
// Proceeding best-effort." on failure). Reports nothing to its caller.
void HardenDllLoading(const Map& document);

// For each policy in the order dep, aslr, prohibit_dynamic_code, strict_handle_check,
// extension_point_disable, signature, image_load: when the Windows version has it and its key
// is true or absent, switch it on; a failure other than 50 is logged as a warning ("Failed to
// enable <name> Policy process mitigation") and the next policy runs.
void ApplyProcessPolicies(const Map& document);

// The Windows version verified greater than or equal to (major, minor, service pack).
bool IsWindowsVersionOrGreater(uint32_t major, uint32_t minor, uint32_t servicePackMajor);

// True when the major version is above 10, or is 10 with at least this build; otherwise
// false with -157 (InvalidVersion) logged at trace level.
bool IsWindows10BuildOrGreater(uint32_t build);

// Checks that the program was linked with immediate binding and RELRO and that every
// library it needs is loaded with its symbols bound; each library that is not is logged
// ("Failed to load delay-load DLL: %s"). -5 (ExternalFailure) on any failure (or without the
// program's headers).
Status ResolveDelayLoadImports();

// Whether the filter refuses the file: the part after the last "/" or "\" equals an entry of
// kRefusedLibraries without regard to case. A null name is never refused.
bool IsRefusedLibrary(const char* fileName);

// The agent's dlopen: null (without calling the loader) for a refused name while the filter
// is in force; otherwise dlopen(fileName, mode) and its result.
void* LoadLibraryExWHook(const char* fileName, int mode);

// Whether the filter is in force (true until "loadlibrary" switches it off).
bool IsLoadLibraryFilterEnabled();

// The switch used by ApplyProcessPolicies: the system's own (SwitchProcessPolicy) unless a
// test replaced it; null restores the system's.
void SetPolicySwitchForTesting(PolicySwitch policySwitch);

// The system's switch: the mapping in the header comment.
uint32_t SwitchProcessPolicy(ProcessPolicy policy, uint32_t flags);

// Puts the filter back in force (tests).
void ResetLoadLibraryFilterForTesting();

}  // namespace gardelin::Mitigations
