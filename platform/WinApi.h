// The table of routines the agent binds by name at run time, in place of loading system
// libraries and asking them for exported routines.
//
// Platform code registers its own stand-ins for the routines the agent looks up by module
// and name ("ntdll.dll" / "NtQueryObject" and the like); LoadModule and GetRoutine then
// play the parts of LoadLibrary and GetProcAddress over this table only. Nothing here
// ever opens a shared library, so no name coming from a caller can pull code into the
// process.
//
// - Module names match without regard to ASCII case, as system module names do; routine
//   names match exactly.
// - A module exists once at least one routine is registered under it. Module entries are
//   never removed, so a handle stays valid for the life of the process.
// - Failures leave a Win32 code in the thread's last-error slot (platform/LastError.h):
//   87 for a null or empty name, 126 for an unknown module, 127 for a routine the module
//   lacks, 6 for a null handle or a module freed more often than loaded.
//
// Stand-ins built into the platform are listed in WinApi.cpp (listing them there, rather
// than registering them from static objects, keeps the linker from dropping them); other
// code (tests included) may add routines with RegisterRoutine at any time.
//
// Threads: every call may be made from any thread; the table has its own lock.
#pragma once

#include <cstdint>

namespace gardelin::Platform {

// A routine's address; callers cast it to the routine's real type.
using Routine = void (*)();

struct RoutineModule;
using ModuleHandle = RoutineModule*;

// Adds a routine under a module. True when it is registered (also when the same routine
// was registered under the same names before); false for null or empty names, a null
// routine, or a name already taken by another routine (the first registration stays).
[[nodiscard]] bool RegisterRoutine(const char* module, const char* name, Routine routine) noexcept;

// The module's handle with its load count raised by one; null when no routine is
// registered under the name.
ModuleHandle LoadModule(const char* module) noexcept;

// The routine of a loaded module; null when the module lacks it (127).
Routine GetRoutine(ModuleHandle module, const char* name) noexcept;

// Lowers the module's load count; false when it was not loaded (6).
[[nodiscard]] bool FreeModule(ModuleHandle module) noexcept;

// The module's current load count; 0 for a module that is unknown or not loaded.
uint32_t ModuleLoadCount(const char* module) noexcept;

}  // namespace gardelin::Platform
