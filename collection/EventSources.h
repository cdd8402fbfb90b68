// Starting and stopping every event source by the collect mask: the trace session (DNS and
// configured providers), the kernel-event queue with its listener and the start-up process
// snapshot, each class of kernel events, and the security log.
//
// StartAllSources stops everything first, then starts each source the mask selects; a
// source that fails loses its bits and appends its sentence to the error text ("Failed to
// start DNS events. ", "Failed to start process events. ", "Failed to start network
// events. ", ...). -10001 (PartialEventingFailure) when some bits remain and some were cleared
// (the reduced mask is stored), -113 (EventCreateFailed) when none remain (the mask is left as
// requested), else 0. A start with a non-zero mask holds the driver's questions
// (SyncKernelMessageManager::HoldQuestions) from before the stop until the kernel intake is
// open again, so that a restart of the sources judges no start without its event.
// StopAllSources returns every source to off, letting the kernel listener build what it holds
// first (5 s at most; what is left is dropped with a warning), and empties the process
// cache.
//
// Threads: called with the events lock held.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Status.h"

namespace gardelin {

namespace ETW {
Status StartAllSources(uint32_t* collectMask, std::string* errorText);
Status StopAllSources();
// The first half of StopAllSources, for an orderly stop that keeps what was taken in: every
// source stops taking events (the DNS capture, the trace session and its consumer, the
// security log, the driver's records), having pushed what it held; the kernel-event queue's
// listener, the process cache and the delayed queue stay, so that the events queue thread
// can still enrich and send everything. StopAllSources does the rest.
Status StopIntake();
// The kernel intake: the queue's enabled flag and stop signal, the process-cache
// maintenance job on the process-wide Cron (-4 (InvalidState) without one), and the driver's
// process events (-58 (KernelIoctlFailed) when they fail); undone on any failure.
Status StartKernelIntake();
// The kernel listener thread: -37 (UnexpectedFailure) when it runs already,
// -112 (ThreadCreateFailed) when it cannot start.
Status StartKernelListener();
}  // namespace ETW

}  // namespace gardelin
