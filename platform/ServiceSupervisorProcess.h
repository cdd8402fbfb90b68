// The supervisor process of the emulated service manager (platform/ServiceSupervisor.cpp):
// one per started service, forked from the starter and living on its own.
//
// It starts the service, keeps the service's state in the record's status file, reads the
// service's notify socket (READY, STOPPING, STATUS, EXIT_STATUS, as a notify-type unit's
// manager would), stops the service on SIGTERM (SIGKILL for its whole process group after
// the grace period) and carries out the failure actions. Before its first status it
// records who it is ("pid starttime") so that the manager never mistakes another process
// that later holds its pid for it.
//
// Everything here runs after a fork of a possibly multithreaded process: system calls
// only, on data the plan prepared before the fork; no allocation, no locks. Used by
// ServiceSupervisor.cpp only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/ServiceManager.h"

namespace gardelin::Platform::Supervisor {

inline constexpr size_t kMaxActions = 16;

struct Plan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    // The service's environment, NOTIFY_SOCKET included.
    char* const* envp = nullptr;
    const char* statusPath = nullptr;
    const char* statusTemporary = nullptr;
    const char* identityPath = nullptr;
    const char* identityTemporary = nullptr;
    int devNull = -1;
    // Receives {supervisor pid, errno of the first start or 0}, then is closed.
    int reportFd = -1;
    // The bound datagram socket NOTIFY_SOCKET names, with SO_PASSCRED set.
    int notifyFd = -1;
    uint32_t graceMs = 0;
    uint32_t resetSeconds = 0;
    size_t actionCount = 0;
    ServiceFailureAction actions[kMaxActions];
    unsigned maxFd = 0;
};

// The supervisor's life; never returns.
[[noreturn]] void Run(const Plan& plan);

// The start time (field 22) of a /proc/<pid>/stat text, 0 when the text has none; *zombie
// (optional) tells whether the process is a zombie. Allocation-free.
uint64_t ParseStatStartTime(const char* text, size_t length, bool* zombie);

// Closes every descriptor from 3 up except those in keep (any order).
void CloseAllExcept(const int* keep, size_t count, unsigned maxFd);

}  // namespace gardelin::Platform::Supervisor
