// Read leases (F_SETLEASE): the Linux form of the agent's opportunistic locks.
//
// A read lease on a descriptor lasts until another process (or another descriptor of this
// one) opens the file for writing or truncates it. The kernel then tells the holder with a
// signal and makes the other open wait until the holder gives the lease up (or until
// /proc/sys/fs/lease-break-time passes). The agent must never make other programs wait
// for it, and a lease-break signal must never end the agent, so:
// - Every leased descriptor is set to signal LeaseBreakSignal() (a real-time signal, which
//   carries the descriptor) to this process. Its handler gives up the lease of that
//   descriptor at once, inside the handler: the breaking open goes on without waiting.
// - When the real-time signal queue is full the kernel sends plain SIGIO instead, without
//   naming the descriptor. The SIGIO handler gives up every registered lease that is being
//   broken, then passes the signal on to a handler installed before it (SIGIO's default
//   action, ending the process, is never taken).
// - Only descriptors registered here (by AcquireReadLease) are touched by the handlers.
//
// After a break the lease is gone: IsReadLeaseHeld answers false from the moment the
// break starts, and the descriptor stays open until its owner closes it (which, for a read
// lease, holds nobody up).
//
// Leases are granted only on regular files, only while nobody has the file open for
// writing, and only to the file's owner or a process with CAP_LEASE (the agent runs as
// root). At most kMaxLeases descriptors hold leases at once.
//
// Threads: every call may be made from any thread; the registry of leased descriptors is
// a fixed array of atomics (the handlers read it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ErrorCode.h"

namespace gardelin::Platform {

inline constexpr size_t kMaxLeases = 4096;

// The real-time signal of lease breaks (SIGRTMIN + 3). Nothing else in the agent may use it.
int LeaseBreakSignal() noexcept;

// Installs the handlers of LeaseBreakSignal() and SIGIO (once; later calls do nothing).
// False with errno when sigaction refuses.
[[nodiscard]] bool InstallLeaseBreakHandlers() noexcept;

// Registers the descriptor, points its break signal at this process and takes a read lease
// on it. 0, or the errno of the failure: EAGAIN when the file is open for writing (or
// write-leased) somewhere, EACCES when the caller may not lease it, EINVAL for a file
// system or file kind without leases, EMFILE when kMaxLeases descriptors hold leases. On
// failure nothing stays registered. The descriptor must be open for reading only.
Errno AcquireReadLease(int fd) noexcept;

// A read lease that is not given up at a break, for a file whose bytes are being judged while
// the one who opened it waits for the verdict (an exec held by the driver): a writer that
// comes meanwhile waits in its open until the lease goes, so the bytes judged are the bytes
// that run. The lease goes with the last close of the open file description (every
// descriptor of it, in every process) or ReleaseLease; the kernel ends it itself after
// /proc/sys/fs/lease-break-time. Its break signal comes to this process like the others'
// (handlers installed here) and is left alone: the descriptor is not registered. 0 or the
// errno, as AcquireReadLease; EAGAIN while a writer has the file open.
Errno HoldReadLease(int fd) noexcept;

// True while the descriptor holds an unbroken read lease.
bool IsReadLeaseHeld(int fd) noexcept;

// Gives the lease up (when still held) and forgets the descriptor. Call before closing it.
void ReleaseLease(int fd) noexcept;

// Leases the handlers have given up since the process started.
uint64_t LeaseBreaksHandled() noexcept;

}  // namespace gardelin::Platform
