// Small queries about one process (image path, parent, protection signer, command line,
// mapped file names, raw memory reads) and the privileges the agent enables in itself.
//
// A process "handle" is a Platform::ProcessRef: a pid with the start time seen when it was
// opened. Every query through a handle re-checks that start time after reading, so a pid
// that was reused by a new process never answers for the old one; a process that ended is
// a failure (-5 (ExternalFailure)) like a handle to an exited process on Windows.
//
// Image and mapped-file paths go through the process-wide native-to-DOS path rule; native
// Linux paths come back unchanged.
//
// Every failure is logged at trace level where it is found. All functions may be called from
// any thread; nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Status.h"
#include "foundation/Unicode.h"
#include "platform/ProcFs.h"

namespace gardelin {

using ProcessHandle = Platform::ProcessRef;

namespace Processes {

// Source of the log lines: "Processes".
Status GetImagePath(uint32_t pid, std::u16string* path);
// Null handle: -2 (InvalidParameter). The image can no longer be read (the process ended):
// -5 (ExternalFailure).
Status GetImagePathFromHandle(const ProcessHandle* process, std::u16string* path);
Status GetParentPid(uint32_t pid, uint32_t* parentPid);
Status GetParentPidFromHandle(const ProcessHandle* process, uint32_t* parentPid);
// Linux has no protected processes: a process that can be opened has signer 0.
Status GetProtectionSigner(uint32_t pid, uint32_t* signer);
// The path of the file mapped at the address in the process; -5 (ExternalFailure) when no file
// is mapped there.
Status GetMappedFileName(const ProcessHandle* process, uint64_t address, std::u16string* path);
// Reads size bytes at address, region by region. Unreadable regions (not mapped, no read
// access) end the read, or with fill are replaced by fillByte. The output holds the bytes
// obtained (0 with fewer bytes than asked when the read stopped early).
Status ReadRemoteMemory(const ProcessHandle* process, uint64_t address, std::vector<uint8_t>* out,
                        size_t size, bool fill, uint8_t fillByte);

}  // namespace Processes

namespace ProcessUtils {

// Source of the log lines: "Utils".
// The command line as one Windows-form text: the process's arguments joined by blanks,
// each quoted by the rules SplitCommandLine undoes. An ended process: -5 (ExternalFailure).
Status GetCommandLine(uint32_t pid, std::u16string* commandLine);
// The same through a handle. The argument area is read out of the process's memory; tail,
// when given, gets the text that follows the arguments in that memory (the environment),
// cut at its first NUL. peb is not used on this system (no PEB) and may be null.
Status ReadRemoteCommandLine(const ProcessHandle* process, std::u16string* commandLine, uint8_t* peb,
                             std::u16string* tail);
// There is no process environment block on this system: -106 (NotSupported).
Status ReadRemotePeb(const ProcessHandle* process, uint8_t* buffer, uint64_t* pebAddress);

// Privileges are capabilities of the process (SeDebugPrivilege is CAP_SYS_PTRACE,
// SeSecurityPrivilege CAP_AUDIT_CONTROL, ...). A name without a counterpart:
// -5 (ExternalFailure); a capability the process is not permitted to raise:
// -15 (NotPermitted).
Status EnablePrivilege(const std::u16string& name);
// Threads carry no token of their own here, as a thread that is not impersonating:
// -5 (ExternalFailure).
Status EnableThreadPrivilege(const std::u16string& name);
// Enabled once per process; a failure is retried by the next call.
Status EnableDebugPrivilege();
Status EnableSecurityPrivilege();

// Splits a Windows command line into its arguments by the system's rules (backslashes
// escape quotes only, "" inside quotes is a quote, the program name takes no escapes). An
// empty line gives the running program's path alone. Replaces *out.
Status SplitCommandLine(const Unicode& commandLine, std::vector<std::u16string>* out);
Status SplitCommandLine(const std::u16string& commandLine, std::vector<std::u16string>* out);
// Joins arguments into the form SplitCommandLine reads back.
std::u16string JoinCommandLine(const std::vector<std::u16string>& arguments);
// Kept per thread; nothing on this system reacts to it.
Status SetThreadErrorMode(uint32_t mode);
uint32_t GetThreadErrorMode();

}  // namespace ProcessUtils

}  // namespace gardelin
