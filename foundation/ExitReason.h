// The process-wide exit reason and the process's own end.
//
// The host sets the reason when a restart is requested (kExitReasonRestart); the run
// function turns it into the exit status, the hard-shutdown thread ends the process with
// it, and the Security Center integration keeps its registration when it says restart.
// The reason starts at 0 and is read and written under its own lock; all calls are
// thread-safe.
#pragma once

#include <cstdint>

#include "foundation/Status.h"

namespace gardelin::Interface {

inline constexpr int32_t kExitReasonNone = 0;
inline constexpr int32_t kExitReasonRestart = 2;
// The exit code of a process that ends for a restart.
inline constexpr uint32_t kRestartExitCode = 209;

void SetExitReason(int32_t reason);
int32_t GetExitReason();

// Logs "Terminating self" (warning) and ends the process at once: exit code 209 when the
// reason is a restart, else 0. Returns only when that fails: -37 (UnexpectedFailure).
Status TerminateSelf();

}  // namespace gardelin::Interface
