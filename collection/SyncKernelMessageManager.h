// Answers the driver's questions: components register pre-callbacks per question type;
// for every question the manager runs the enabled ones on a worker pool of that type,
// turns their outcome into a verdict, replies within the time limit, then runs the
// post-callbacks. A question that is too old, or that nobody is registered for, gets the
// default reply (verdict 0). A once-a-second job of the process-wide Cron
// (Cron::ProcessWide) answers tracked questions whose callbacks are slow.
//
// Questions and their replies: each queued question owns its reply until exactly one
// party answers it. For the tracked types (file modified, process creation) the worker
// and the Cron job race for it through one atomic "answered" flag on the question;
// whoever wins sends the verdict, and the sender frees the reply. Deadlines count from
// the driver's own time stamp as well as from the moment of tracking, whichever ends
// first, so no question outlives the driver's 10-second wait.
//
// Types: 0x90000001 file modified, 0x90000002 process creation (and the image-load check),
// 0x90000004 file open, 0x900000A4 boot record; registration accepts only these four.
//
// One process-wide manager, made and destroyed by the completion port (Create needs the
// process-wide Cron). The registrations are not the manager's: they are made, switched and
// removed whether or not a manager exists, and a manager made anew (the driver link lost and
// made again) runs every registration there is, exactly as the first one did. Threads: every
// function may be called from any thread; callbacks run on the pool workers, several at once,
// and never under a lock of the manager. A callback must not unregister its own registration
// (refused with -138 (SyncUnregistrationFailed)).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "collection/CompletionPort.h"
#include "foundation/Status.h"
#include "platform/Descriptor.h"

namespace gardelin {

struct SyncCallbackArgs {
    SyncCallbackArgs() = default;
    SyncCallbackArgs(std::span<const uint8_t> question, uint32_t allowed, int handedFile = -1)
        : message(question), allow(allowed), file(handedFile) {}

    // The question: the 6,016-byte record.
    std::span<const uint8_t> message;
    // 0 when the run begins; a pre-callback that lets the operation go ahead sets it.
    uint32_t allow = 0;
    // The very file the question is about (the image of an exec, the file being opened) when
    // the driver handed its descriptor with the record, else -1. Valid while the callbacks
    // run; never closed by them. Judge this, not the record's path (collection/KernelFile.h).
    // kFileCut: the driver handed it, but this process had no descriptor left to take it in;
    // the file cannot be read, and its path is no stand-in for it.
    static constexpr int kFileCut = -2;
    int file = -1;
};

using SyncPreCallbackFunction = Status (*)(void* context, SyncCallbackArgs* args, uint32_t* out);
using SyncPostCallbackFunction = int (*)(void* context, SyncCallbackArgs* args, uint32_t value);

struct SyncPreCallback {
    uint32_t type = 0;
    void* context = nullptr;
    SyncPreCallbackFunction preCallback = nullptr;
    SyncPostCallbackFunction postCallback = nullptr;
    uint32_t enabled = 0;
    // Required; copied at registration. The registration named "events" (any case) runs
    // first.
    const char* name = nullptr;
};

struct SyncRegistrationHandle {
    std::array<uint8_t, 16> bytes{};
    bool operator<(const SyncRegistrationHandle& other) const { return bytes < other.bytes; }
    bool operator==(const SyncRegistrationHandle& other) const = default;
};

namespace SyncKernelMessageManager {

inline constexpr uint32_t kFileModified = 0x90000001;
inline constexpr uint32_t kProcessCreation = 0x90000002;
inline constexpr uint32_t kFileOpen = 0x90000004;
inline constexpr uint32_t kMbrChange = 0x900000A4;
// The key of the pool and registration list for every other synchronous type.
inline constexpr uint32_t kOtherKey = 0xFFFFFFFE;
// The pool of the process starts whose image a user's server answers for, and its workers.
inline constexpr uint32_t kServedKey = 0xFFFFFFFD;
inline constexpr uint32_t kServedWorkers = 2;
// Questions waiting in one pool at most; the next is refused with -110 (QueueFull).
inline constexpr uint32_t kQueueLimit = 1024;

// 0 made (or already there); -6 (OutOfMemory) no memory; -5 (ExternalFailure) the
// initialisation failed (no process-wide Cron, a pool whose workers did not all start, the
// Cron refusing the job: the cause is logged) and was undone.
Status Create();
void Destroy();
bool Exists();

// -37 (UnexpectedFailure) a type other than the four; -3 (InvalidInput) null record or handle;
// -137 (SyncRegistrationFailed) the registration failed (a record without a name), the handle
// then not written.
Status RegisterPreCallback(uint32_t type, const SyncPreCallback* record, SyncRegistrationHandle* handle);
// -37 (UnexpectedFailure) as above; -3 (InvalidInput) null or all-zero handle;
// -138 (SyncUnregistrationFailed) a callback unregistering its own registration; else 0, also
// for a handle not registered. Waits until the registration's running callbacks have returned.
Status UnregisterPreCallback(uint32_t type, const SyncRegistrationHandle* handle);
// -37 (UnexpectedFailure), -3 (InvalidInput) as above; -7 (NotFound) from Enable for a handle
// that names no registration (nothing was switched on); Disable answers 0 for it.
Status EnablePreCallback(uint32_t type, const SyncRegistrationHandle* handle);
Status DisablePreCallback(uint32_t type, const SyncRegistrationHandle* handle);
// True unless null or all 16 bytes are zero.
bool IsValidHandle(const SyncRegistrationHandle* handle);

// Whether a question of this type would be judged now: a manager runs and an enabled
// registration of exactly this type exists. (While the questions are held, QuestionsHeld, a
// question is taken all the same.)
bool HasEnabledPreCallback(uint32_t type);
// Hands one question (exactly the 6,016-byte record) and its reply to the type's pool; on
// any non-zero status the caller answers with the default reply and keeps the reply:
// -3 (InvalidInput) null reply, a span that is not one record, or an asynchronous type;
// -4 (InvalidState) no manager, or no enabled pre-callback while the questions are not held;
// -205 (MessageIgnored) a process creation whose parent is the agent itself; -110 (QueueFull)
// the pool already holds 1,024 questions. `file`: the descriptor the driver handed with the
// question (may be empty), kept until the question's callbacks have run.
Status Enqueue(std::span<const uint8_t> message, KernelReply* reply,
               std::shared_ptr<Platform::Descriptor> file = nullptr);

// Questions refused because their pool was full, since the process started.
uint64_t RefusedQueueFull();

// Holding the questions until the agent can judge them. From HoldQuestions to
// ReleaseQuestions every question of the four types is taken (Enqueue) whether or not a
// pre-callback of its type is enabled yet, and waits in its pool; at the release it is
// answered as any other (the default reply when still nobody is enabled for it). A held
// question waits at most kHeldWaitMs after the driver asked, and is then judged within
// kHeldLimitMs of that time (in place of its type's limit): both within the driver's own 10
// seconds. The kernel plugin holds the questions from its start (collection/Vellick.h): its
// section links to the driver, which asks from then on, before the sections that put the
// judges and the event intake in place. The event intake releases them once it is open, which
// the apply does after every section that registers a judge; the end of the apply's sections
// releases them in any case. Questions that waited their whole time and were answered by
// default are counted, and the release tells how many. Both calls are cheap when nothing
// changes; from any thread.
inline constexpr uint32_t kHeldWaitMs = 8000;
inline constexpr uint32_t kHeldLimitMs = 9000;
void HoldQuestions();
void ReleaseQuestions();
bool QuestionsHeld();

// Tests shorten the time limits, in milliseconds: of the file-modified and
// process-creation pools (0 keeps the specified 9 and 5 seconds) and the 10 seconds of the
// other types (0 keeps 10 s).
void SetTimeLimitsForTesting(uint32_t fileModifiedMs, uint32_t processCreationMs, uint32_t otherMs);

}  // namespace SyncKernelMessageManager
}  // namespace gardelin
