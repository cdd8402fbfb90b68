// Kernel events: the driver's records become typed events for the events queue.
//
// Each kernel event class is switched by its Enable/Disable pair: a subscription to the
// driver's asynchronous records of its type (CompletionPort.h) and, for process creation
// and synchronous file change, a pre-callback with the synchronous-message manager
// (SyncKernelMessageManager.h). Every record the agent cares about is decoded and queued in
// the KernelEventQueue (KernelEventQueue.h); its single listener builds a ProcessEvent,
// FileEvent, RegistryEvent, ImageLoadEvent, NetworkEvent or RemovableDeviceEvent of each and
// pushes it into the events queue (EventsState.h).
//
// Besides that:
// - a starting process is registered in the process cache while the driver still waits for
//   the verdict (RegisterProcessStart), so that the events of its first moments find it;
// - the first and last bytes of a changed file are read for ransomware protection before
//   the record is queued (ReadModifiedFile), unless the writer is trusted for files;
// - an image load in a process the cache does not know yet waits in the delayed-event queue
//   until its process is registered (or for 20 seconds);
// - when collection starts, every running process is reported once, parents first
//   (TakeProcessSnapshot).
//
// Paths: the driver's records carry native Linux paths ("/usr/bin/ls"). The native-to-DOS
// conversion (Processes::NativeToDosPathOrKeep) and the long-name expansion
// (Utils::GetLongPathName) leave such paths as they are; they stay in the chain so a
// device-form path would still be converted.
//
// Log source "Kernel".
//
// Threads: OnKernelMessage runs on the completion port's consumer threads, OnSyncKernelMessage
// on the synchronous-message workers, several at once; the builders run on the listener
// (the process builder also on the workers); Enable*/Disable* and TakeProcessSnapshot are
// called by the source switch under the events lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "collection/KernelEventQueue.h"
#include "collection/SyncKernelMessageManager.h"
#include "datamodel/Event.h"
#include "datamodel/Map.h"
#include "datamodel/ProcessCacheEntry.h"
#include "datamodel/ProcessEvent.h"
#include "driver/wire/KernelMessage.h"
#include "foundation/ProcessInfo.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

namespace Kernel {

// A modified file contributes its whole content up to this size, else its first and last
// kModifiedFileBlock bytes.
inline constexpr uint64_t kModifiedFileWhole = 8192;
inline constexpr uint64_t kModifiedFileBlock = 4096;
// The asynchronous read of a changed file tries this often, this far apart, while the file
// is busy.
inline constexpr uint32_t kModifiedFileAttempts = 20;
inline constexpr uint32_t kModifiedFileRetryMs = 50;

// ---- Event classes (on the process-wide KernelEventQueue) ---------------------------------

// 0 at once when the class is on already; otherwise the class's subscription and
// registration as described at the top, then its flag. A failing step is logged and
// returned, with what the earlier steps did undone and the flag clear.
Status EnableProcessEvents();
Status EnableFileEvents();
Status EnableRegistryEvents();
Status EnableImageLoadEvents();
Status EnableNetworkEvents();
Status EnableVolumeEvents();
// Undo the above: the registration is unregistered (which waits for its running callbacks)
// and its handle zeroed, the subscription removed (which waits for running dispatches), the
// flag cleared. The process class is always undone, the others only while their flag is set.
// Always 0.
Status DisableProcessEvents();
Status DisableFileEvents();
Status DisableRegistryEvents();
Status DisableImageLoadEvents();
Status DisableNetworkEvents();
Status DisableVolumeEvents();

// ---- Intake -------------------------------------------------------------------------------

// The subscriber callback of every subscribed type; context is the KernelEventQueue. Decodes
// the record and queues it (a file change after reading the file); records of other types,
// and image-load checks (a creation record with its image-load-check word set), are ignored.
void OnKernelMessage(std::span<const uint8_t> message, void* context);

// The pre-callback of process creation and synchronous file change: reads the changed file
// (one attempt, no waiting) and queues the record as OnKernelMessage does, or builds and
// registers the starting process; it lets the operation go ahead (args->allow = 1): it never
// blocks anything. -3 (InvalidInput) for a null context, arguments or an empty message;
// else 0.
Status OnSyncKernelMessage(void* context, SyncCallbackArgs* args, uint32_t* out);
// The post-callback of process creation: given the verdict the driver gets (args->allow 0:
// refused), queues the creation's record, marked refused or not, so that the start's event
// says what became of it. Image-load checks are not queued. Always 0.
int OnSyncProcessVerdict(void* context, SyncCallbackArgs* args, uint32_t value);

// Registers a starting process (Opcode 1) in the process cache: the parent's path, name and
// ancestry when the parent is cached, then Utils::TakeProcessStart and Cache::AddProcess. The
// record (the synchronous BuildProcessEvent's) becomes the cache entry, or its values move
// into the cached entry of the same process: the caller does not use it afterwards.
// -37 (UnexpectedFailure) for a null record or another opcode.
Status RegisterProcessStart(const SharedHandle<ProcessCacheEntry>& record);

// ---- Changed files ------------------------------------------------------------------------

// Whether the writing process of a file-change record is trusted for files: a trust list
// holds filters and matches the record's trust document.
bool IsTrustedWriter(const driver::FileModifiedRecord& record);
// The document the trust lists are asked about for a file written by the process: the common
// header of a file event (kind 2) at the current time; "process" with pid, executable and
// name (from the process cache, else from /proc); "event"."category" ["file"]; "file"."path".
Status BuildTrustDocument(uint32_t processId, const std::u16string& path, Map* document);
// Reads what ransomware protection wants of a changed file into *out: its size and its
// bytes (see kModifiedFileWhole). A deletion only marks the size unknown. With retry the file
// is opened under a read lease, up to kModifiedFileAttempts times while it is busy, giving
// up (-31 (Canceled)) once the process is stopping; without retry once, refused
// (-151 (SharingViolation)) while the file is busy. -3 (InvalidInput) null record or out;
// -79 (OpenFileFailed) the size cannot be read; -115 (ReadFileFailed) a short read; the open's
// failure otherwise. Every failure is logged; what was learnt before it (the size) stays.
Status ReadModifiedFile(const driver::FileModifiedRecord* record, bool retry, ModifiedFileData* out);

// ---- Builders -----------------------------------------------------------------------------
// Each turns one record (with the message time) into its event; *push says whether the event
// is to go into the events queue. -3 (InvalidInput) for a null record; out and push must not
// be null (-2 (InvalidParameter)).

// A creation yields Opcode 1 (also for a process the start-up snapshot found running: its
// exec comes after what the snapshot saw), a termination Opcode 2. Unless synchronous, the image's user, hashes and signature facts are added; a synchronous
// build's event is a ProcessCacheEntry, made to be registered (RegisterProcessStart).
Status BuildProcessEvent(uint64_t time, const driver::ProcessRecord* record, SharedHandle<Event>* out,
                         bool* push, bool synchronous);
// data: what ReadModifiedFile learnt (null: nothing).
Status BuildFileEvent(uint64_t time, const driver::FileModifiedRecord* record, const ModifiedFileData* data,
                      SharedHandle<Event>* out, bool* push);
// -121 (CorruptEvent) without an event when the key path is empty.
Status BuildRegistryEvent(uint64_t time, const driver::RegistryRecord* record, SharedHandle<Event>* out,
                          bool* push);
// No event (0) for the agent's own process. An image load in a process the cache does not
// hold goes to the delayed-event queue (*push false); when that queue is full it goes on at
// once, without the process name.
Status BuildImageLoadEvent(uint64_t time, const driver::ImageLoadRecord* record, SharedHandle<Event>* out,
                           bool* push);
// No event (0) for the agent's own process, a transport other than TCP or an unknown kind.
Status BuildNetworkEvent(uint64_t time, const driver::NetworkRecord* record, SharedHandle<Event>* out,
                         bool* push);
// No event (0) for the agent's own process or a bus other than USB and IEEE 1394.
Status BuildRemovableDeviceEvent(uint64_t time, const driver::VolumeRecord* record, SharedHandle<Event>* out,
                                 bool* push);

// The listener's work on one item: the builder of its kind; the event pushed into the events
// queue when the builder says so (a refusal is counted by that queue); after a process event
// the delayed events of its pid are released.
void HandleItem(const KernelEventItem& item);

// ---- Running processes --------------------------------------------------------------------

// One process event (Opcode 3) per running process, parents before children, each enriched
// with its image's facts and pushed into the events queue; a process whose start the agent
// registered already (the cache's active entry is that start, Opcode 1 with the process's
// start time) is left to its start's event. The listing's failure is returned.
Status TakeProcessSnapshot();

}  // namespace Kernel

namespace Utilities {

// Reorders a list sorted by creation time (then pid) so that among processes with equal
// creation times every parent comes before its children; everything else keeps its order.
// A topological order within each group of equal times, linear in the list's length, safe
// against parent loops (pid reuse). -3 (InvalidInput) for a null or empty list.
Status OrderParentsFirst(std::vector<ProcessInfo>* processes);

}  // namespace Utilities

}  // namespace gardelin
