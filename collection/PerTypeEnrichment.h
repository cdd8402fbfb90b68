// The per-type enrichment steps: what one event type learns between the dispatch's pre-step
// and post-step (EnrichmentCommon.h), beyond the acting process's facts.
//
// Every step has the dispatch table's shape (EnrichmentSteps.h): the event and the handle
// of its acting process's cache entry, empty when the event has no pid or the cache does
// not know it. 0 lets the event go on; any other status makes the caller drop it:
// -37 (UnexpectedFailure) a null event or handle, or an event of another class;
// -172 (ProcessTrusted) the acting process is trusted; -21 (AlreadyExists) a repeat (a file or
// registry key already modified by the process, an image already loaded into it);
// -121 (CorruptEvent) a file modification without a path; an API event's payload that cannot
// be read gives the reader's status, one whose acting process is not the event's pid
// -37 (UnexpectedFailure).
//
// - DNS, network, removable device: the acting-process copy, then the categoriser (the
//   removable-device step has none).
// - File: a modification (opcode 1) is reported once per path and process; once a process
//   has modified more than 1,000 paths its table is full and its modifications are all
//   reported (de-duplication stops for it). A created file gets its zone from its companion
//   file "<path>:Zone.Identifier" (or from itself when it is one): Linux has no alternate
//   data streams.
// - Registry: the written value is decoded by its type (RegistryEvent::ValueTypeName and
//   one of BytesWrittenString, BytesWritten32, BytesWritten64, BytesWrittenStringList); a
//   modification is reported once per key path and process while the process's table
//   holds fewer than 1,000 key paths; after that all are reported.
// - Image load: once per image path and process, with the image file's hashes and
//   analysed facts from a process-wide cache of image facts (500 paths; ImageVersionCache.h:
//   reused only while the file stays the version they were computed from, and never kept
//   for a file changed in the last moments).
// - Process: parent facts and ancestry from the parent's entry; a start (opcode 1, or 3
//   for a process found running) registers the process in the cache and releases the
//   events that waited for it in the delayed queue; an end (opcode 2) takes the start's
//   facts from the entry (or the image's facts when the cache never saw the start), gives
//   the entry what it lacked, and retires it.
// - API: the payload's kept-field count and the acting and target process ids; the target
//   process's entity id, name and path from the cache.
// - CLR: the payload (as MessagePack bytes) is remembered under the event's id in the
//   five-entry CLR payload cache.
// - PowerShell trace events (type 12; no source makes them yet): the acting-process copy.
//
// Threads: the events queue thread. The per-process tables are changed only under their
// own locks (ProcessCacheEntry.h); the image-facts and CLR payload caches have theirs.
#pragma once

#include <cstdint>
#include <string>

#include "datamodel/Event.h"
#include "datamodel/ProcessCacheEntry.h"
#include "foundation/Buffer.h"
#include "foundation/LruCache.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

namespace PerTypeEnrichment {

using EntryHandle = SharedHandle<ProcessCacheEntry>;

// A process's file table accepts new paths while it holds this many or fewer (so at most
// one more); its registry table while it holds fewer than this many.
inline constexpr size_t kModifiedFilesLimit = 1000;
inline constexpr size_t kModifiedKeysLimit = 1000;
// The zone stream is read only this far.
inline constexpr size_t kZoneTextLimit = 63;
inline constexpr size_t kImageFactsCapacity = 500;
inline constexpr size_t kClrPayloadCapacity = 5;

Status EnrichDnsEvent(Event* event, EntryHandle* entry);              // type 1
Status EnrichFileEvent(Event* event, EntryHandle* entry);             // type 2
Status EnrichNetworkEvent(Event* event, EntryHandle* entry);          // type 3
Status EnrichProcessEvent(Event* event, EntryHandle* entry);          // type 4
// Whether an enriched event is the end of a process the agent never knew (neither its start
// nor the start-up snapshot was seen): a child forked without an exec, a start on an
// unmarked filesystem. It still reaches the post-enrichment callbacks, which follow every
// process that wrote, but it is no document: it would name nothing but a pid.
bool IsEndOfUnknownProcess(const Event& event);
Status EnrichRegistryEvent(Event* event, EntryHandle* entry);         // type 5
Status EnrichImageLoadEvent(Event* event, EntryHandle* entry);        // type 10
Status EnrichClrEvent(Event* event, EntryHandle* entry);              // type 11
Status EnrichApiEvent(Event* event, EntryHandle* entry);              // type 14
Status EnrichRemovableDeviceEvent(Event* event, EntryHandle* entry);  // type 15
Status EnrichPsEtwEvent(Event* event, EntryHandle* entry);            // type 12

// The zone of a file: read from the path itself when it names a zone file
// (":Zone.Identifier"), else from its companion "<path>:Zone.Identifier"; -1 when there is
// none (no companion is not an error) and for a text without "="; otherwise the number
// after the first "=" that is followed by a number other than 0, else the last one read (a
// non-number reads as 0; numbers beyond the 32-bit range are clamped to it). Only the first
// 63 bytes are read, and only from a regular file opened without following a link and
// without waiting; a zone file that cannot be opened or read is -14 (InvalidFile) with *zone
// left at -1. -2 (InvalidParameter) for a null path or zone.
Status ReadZoneId(const char16_t* path, int32_t* zone);

// The process-wide CLR payload cache: event id -> payload bytes, five entries, least
// recently used dropped first.
LruCache<std::string, Buffer>& ClrPayloadCache();

// Forgets every cached image fact (tests, and a caller that knows files changed under the
// same size and time).
void ClearImageFacts();

}  // namespace PerTypeEnrichment

}  // namespace gardelin
