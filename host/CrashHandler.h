// Exception: what the agent does when it crashes (log source "Exception").
//
// The crash filter is a signal handler for the signals that end the process when nothing
// handles them: SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. It runs on an alternate stack
// where the thread has one (the installing thread gets one if it has none, so that a stack
// overflow of the core thread still reaches the handler), and in this order:
//   1. the driver forgets every protected process (API::ClearProcessProtection);
//   2. in a crash loop (IsCrashLoop), launch protection is switched off and the
//      installation resources unprotected (Util::DisablePplAndUnprotect);
//   3. unless a debugger is attached:
//      a. a crash dump (kind 0) of the process is written to "corvanegardelin.dmp" in the
//         installation's cache directory: a child forked at this moment writes it with the
//         minidump writer; the child's memory is the parent's at the instant of the crash,
//         so the dump is consistent whatever the other threads do next. The file is written
//         under a temporary name (0600, created exclusively, never through a link) and
//         renamed into place. The child's own alarm bounds the wait for it: a child stuck on
//         a lock that some other thread held at the fork dies and the crash goes on;
//      b. the crash dump is scheduled for deletion at the next restart of the machine: a
//         marker beside it records the boot, and the first agent start of another boot
//         deletes both (InstallFilter);
//      c. the watchdog is woken: 60 seconds later it ends the process with exit code 1
//         whatever the crash path is doing;
//      d. every other thread but the watchdog is stopped (SuspendOtherThreads);
//      e. the driver link's handles are closed (API::CloseDriverHandles);
//   4. the handler that was installed before ours (a sanitizer's, say) runs; with none, the
//      signal's default action ends the process with that signal.
// The watchdog is woken first, before step 1, rather than at step 3c: the driver requests
// of steps 1 and 2 take locks that the crashing thread may never get, and the process must
// end within a minute all the same. It is a thread started with the filter and parked on a
// pipe, because no thread can be started safely from inside a signal handler.
//
// Linux has no safe way to suspend another thread from a signal handler. Stopping the
// others is done with a real-time signal (SIGRTMIN + 4; nothing else in the agent may use
// it) whose handler, installed with the filter, parks the thread until the process ends.
// The dump does not depend on it (the forked child is the consistent copy); it keeps the
// other threads from acting on a process that is going down.
//
// Everything the parent does on the crash path is async-signal-safe (open, read, write,
// poll, fork, waitpid, tgkill, sigaction) except the two driver requests and what they log,
// which is why the watchdog bounds them. A crash while the crash path runs ends the process
// at once with the default action; a crash of a second thread meanwhile parks that thread.
//
// A crash loop: the service was started with "restarted" and the plugins finished loading
// less than 30 seconds before the crash, or never did.
//
// Threads: InstallFilter and RestoreFilter are called by the run function's thread; the
// handler runs on the crashing thread.
#pragma once

#include <signal.h>

#include <string>

#include "foundation/Minidump.h"
#include "foundation/Status.h"
#include "foundation/Time.h"
#include "foundation/Unicode.h"

namespace gardelin::Exception {

inline constexpr char kDumpFileName[] = "corvanegardelin.dmp";
// How long the watchdog lets a crashing process live.
inline constexpr int kWatchdogMilliseconds = 60000;
// How long the crash handler waits for the watchdog to say it runs.
inline constexpr int kWatchdogStartMilliseconds = 1000;
// How long the child writing the crash dump may take before its alarm ends it.
inline constexpr unsigned kDumpChildSeconds = 30;
// The crash-loop window after the plugins finished loading.
inline constexpr int64_t kCrashLoopSeconds = 30;

// Installs the crash filter for the five signals (remembering each previous action), the
// thread-stop signal's handler and, when the calling thread has none, an alternate stack;
// starts the watchdog; computes the dump path and checks the dump directory (a directory
// that fails the check is logged and crash dumps are not written); records the build
// identity the dumps carry and whether the service was started with "restarted"; deletes a
// crash dump left by an earlier boot. -4 (InvalidState) when the filter is installed already
// (tested and set in one atomic step); -5 (ExternalFailure) when a signal action cannot be set
// (nothing stays installed).
Status InstallFilter();

// Puts the previous actions back, stops the watchdog and forgets the filter. -4 (InvalidState)
// when none is installed.
Status RestoreFilter();

// The crash filter (a SA_SIGINFO handler).
void UnhandledExceptionFilter(int signal, siginfo_t* info, void* context);

// The crash-loop rule: restarted and either the plugin-initialisation time never recorded
// (all zero) or `now` less than kCrashLoopSeconds after it (an earlier `now` counts too).
// A null `now` (the clock could not be read) counts only the never-recorded case.
bool IsCrashLoop(bool restarted, const TimeSpec& pluginInitialization, const TimeSpec* now);
// The rule over the recorded state and the wall clock; safe in a signal handler.
bool IsCrashLoop();

// The run function records here when the plugins finished loading (read by the crash path
// without locks).
void NotePluginInitializationTime(const TimeSpec& time);

// The dump's path: the installation's cache directory joined with "corvanegardelin.dmp".
// Always 0.
Status GetDumpPath(Unicode* out);

// Hands this build's identity (version and commit) to the minidump writer.
void RecordBuildIdentity();

// The path of the marker that schedules a crash dump for deletion at the next boot.
std::string BootMarkerPath(const std::string& dumpPath);

namespace Internal {

// The temporary name a dump is written under before it is renamed into place (one for the
// crash path, one for dumps on request).
std::string TemporaryDumpPath(const std::string& dumpPath, bool crash);

// Writes a dump of this process (kind 0 or 1) to dumpPath through the temporary path: any
// file at the temporary name is removed, the new one created exclusively (0600, not through
// a link), written by the minidump writer and renamed over dumpPath. -52 (FileWriteFailed)
// when the file cannot be created or renamed; otherwise the writer's status. A failure leaves
// no temporary file.
Status WriteDumpFile(const std::string& dumpPath, const std::string& temporaryPath, uint32_t kind,
                     const MinidumpExceptionInformation* exception);

}  // namespace Internal

}  // namespace gardelin::Exception
