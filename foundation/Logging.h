// The logging core: one call, nine levels, per-level lists of sinks.
//
// Every message of every thread goes through Logging::Report. A report is handed to each
// sink registered for its level, in registration order, under one process-wide recursive
// lock, so sinks never run concurrently. A report made from inside a sink (on the
// dispatching thread) is dropped instead of recursing; sink registration from inside a
// sink is refused with -4 (InvalidState). Sinks must not wait for another thread that may be
// logging.
//
// Use the GLOG macros rather than Report: they pass the source name and the line twice,
// as the report's own arguments and as the first two arguments of the format, so every
// message begins with "source:line ". Each source file names itself with
//     namespace { constexpr char kLogSource[] = "Memory"; }
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "foundation/Status.h"
#include "foundation/SystemStatus.h"

namespace gardelin::Logging {

using LogLevel = int32_t;
inline constexpr LogLevel Emergency = 0;
inline constexpr LogLevel Alert = 1;
inline constexpr LogLevel Critical = 2;
inline constexpr LogLevel Error = 3;
inline constexpr LogLevel Warning = 4;
inline constexpr LogLevel Notice = 5;
inline constexpr LogLevel Info = 6;
inline constexpr LogLevel Debug = 7;
inline constexpr LogLevel Trace = 8;
inline constexpr int kLevelCount = 9;

// A sink gets the caller's arguments in its own copy of the list: it may consume it.
using LogSink = void (*)(LogLevel level, const char* source, unsigned line, const char* format, va_list args);

// The name of a level ("emergency" .. "trace"); null outside 0..8.
const char* LevelName(LogLevel level) noexcept;

// The level named by a text ("info" -> 6); -2 (InvalidParameter) for a null name,
// -7 (NotFound) for an unknown one.
Status LevelFromName(const char* name, LogLevel* level) noexcept;

namespace Detail {
// Per level: whether any sink is registered (kept by AddSink, RemoveSink, RemoveAllSinks).
extern std::atomic<bool> levelActive[kLevelCount];
}  // namespace Detail

// Whether a report at the level would reach any sink; false outside 0..8. One atomic load:
// GLOG asks it before its arguments are evaluated.
inline bool Enabled(LogLevel level) noexcept {
    return static_cast<uint32_t>(level) < static_cast<uint32_t>(kLevelCount) &&
           Detail::levelActive[level].load(std::memory_order_acquire);
}

void Report(LogLevel level, const char* source, unsigned line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void ReportV(LogLevel level, const char* source, unsigned line, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

// -2 (InvalidParameter) null sink or level outside 0..8; -4 (InvalidState) not initialised or
// called from inside a sink; -6 (OutOfMemory) no memory; 0 otherwise (also when already
// registered: nothing is added).
Status AddSink(LogLevel level, LogSink sink) noexcept;
// -2 (InvalidParameter) and -4 (InvalidState) as AddSink; 0 otherwise (also when the sink was
// not registered).
Status RemoveSink(LogLevel level, LogSink sink) noexcept;
// Empties every list; does nothing from inside a sink.
void RemoveAllSinks() noexcept;

// Initialises the core on first use; true once it is initialised.
bool EnsureInitialized() noexcept;

// Writes the current UTC time as "%Y-%m-%d %H:%M:%S: " into the buffer (clipped to
// capacity - 1 and terminated); the length goes to outLength when given.
void FormatTimestamp(char* buffer, size_t capacity, size_t* outLength) noexcept;

// The built-in sinks: "stdout", "stderr" and "debugview".
void StdoutSink(LogLevel level, const char* source, unsigned line, const char* format, va_list args);
void StderrSink(LogLevel level, const char* source, unsigned line, const char* format, va_list args);
void DebuggerSink(LogLevel level, const char* source, unsigned line, const char* format, va_list args);

// Runs a function exactly once per record, however many threads call at once. The
// function must not call back into the same record.
struct OnceRecord {
    std::atomic<uint32_t> done{0};
    std::atomic<uint32_t> spin{0};
};
void CallOnce(OnceRecord* record, void (*function)()) noexcept;

// Thin critical-section wrappers (recursive for the owning thread).
struct CriticalSection {
    std::recursive_mutex mutex;
};
Status InitCriticalSection(CriticalSection* section) noexcept;
Status EnterCriticalSection(CriticalSection* section) noexcept;
Status LeaveCriticalSection(CriticalSection* section) noexcept;

uint32_t CurrentThreadId() noexcept;

// The failure reporters behind GLOG_FAIL and its kin: each logs the standard failure
// line at trace level as coming from `source`:`line` and hands `status` back unchanged.
Status Failed(const char* source, unsigned line, Status status) noexcept;
// Adds the Win32 code the caller stored with SystemStatus::Set and its text.
Status FailedSystem(const char* source, unsigned line, Status status) noexcept;
// Stores errno's Win32 code for this thread first, then logs as FailedSystem.
Status FailedErrno(const char* source, unsigned line, Status status, int err) noexcept;
inline Status FailedErrno(const char* source, unsigned line, Status status, Platform::Errno err) noexcept {
    return FailedErrno(source, line, status, err.Value());
}

}  // namespace gardelin::Logging

// The one logging macro. `fmt` must be a string literal; arguments follow printf rules.
// The arguments are evaluated (and any text converted for them) only when a sink listens at
// the level: a debug line on a hot path costs one atomic load while debug is off.
#define GLOG(level, fmt, ...)                                                                     \
    (::gardelin::Logging::Enabled(level)                                                          \
         ? ::gardelin::Logging::Report((level), kLogSource, __LINE__, "%s:%u " fmt, kLogSource,   \
                                       static_cast<unsigned>(__LINE__) __VA_OPT__(, ) __VA_ARGS__) \
         : (void)0)

// The standard failure line, at trace level, where a failure is detected.
#define GLOG_STATUS(status)                                                 \
    GLOG(::gardelin::Logging::Trace, "Function returned error status (%s)", \
         ::gardelin::Status::ToString(status))

// The standard failure line after a failed system call whose Win32 code the caller
// stored with SystemStatus::Set.
#define GLOG_SYSTEM_STATUS(status)                                                   \
    do {                                                                             \
        int glogFound_ = 0;                                                          \
        const int32_t glogCode_ = ::gardelin::SystemStatus::Get(&glogFound_);        \
        GLOG(::gardelin::Logging::Trace,                                             \
             "Function returned error status (%s) because of system status (%d/%s)", \
             ::gardelin::Status::ToString(status), static_cast<int>(glogCode_),      \
             ::gardelin::SystemStatus::ToString(glogCode_));                         \
    } while (0)

// A failure detected here: logs the standard failure line with this file and line and
// yields the status, so the usual form is `return GLOG_FAIL(Status::NotFound);`. Every
// function that detects a failure reports it through these, never through a local helper
// (whose line would stand for every caller). Where the caller then fails in another form
// (null, false, skipping an entry), the logged line is the report: `(void)GLOG_FAIL(...);`.
#define GLOG_FAIL(status) ::gardelin::Logging::Failed(kLogSource, __LINE__, (status))
// As GLOG_FAIL after a failed system call whose Win32 code was stored with SystemStatus::Set.
#define GLOG_FAIL_SYSTEM(status) ::gardelin::Logging::FailedSystem(kLogSource, __LINE__, (status))
// As GLOG_FAIL_SYSTEM, storing errno's Win32 code for this thread first.
#define GLOG_FAIL_ERRNO(status, err) ::gardelin::Logging::FailedErrno(kLogSource, __LINE__, (status), (err))

// Stores errno's Win32 code for this thread and logs the system-status failure line.
#define GLOG_ERRNO_STATUS(status, err)                                                                  \
    do {                                                                                                \
        ::gardelin::SystemStatus::Set(::gardelin::Platform::Win32FromErrno(err)); \
        GLOG_SYSTEM_STATUS(status);                                                                     \
    } while (0)
