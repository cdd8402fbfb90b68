// The fixed header of one fanotify event as the kernel writes it into a read buffer
// (struct fanotify_event_metadata: u32 event length, u8 version, u8 reserved, u16 metadata
// length, u64 mask, s32 descriptor, s32 pid), read through the bounds-checked byte reader so
// that a short or foreign buffer can never be read past its end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ByteReader.h"

namespace gardelin::driver::kernel {

struct FanotifyEvent {
    size_t start = 0;  // offset of the event in the buffer
    uint32_t eventLength = 0;
    uint8_t version = 0;
    uint16_t metadataLength = 0;
    uint64_t mask = 0;
    int32_t fd = -1;
    int32_t pid = 0;
};

// Reads the header at the reader's position; false when it does not fit. The caller checks
// the version and the lengths against the buffer, and owns (closes) `fd` in every case.
inline bool ReadFanotifyEvent(ByteReader& reader, FanotifyEvent* event) {
    event->start = reader.Offset();
    uint8_t reserved = 0;
    reader.ReadU32(&event->eventLength);
    reader.ReadU8(&event->version);
    reader.ReadU8(&reserved);
    reader.ReadU16(&event->metadataLength);
    reader.ReadU64(&event->mask);
    reader.ReadI32(&event->fd);
    reader.ReadI32(&event->pid);
    return reader.Ok();
}

}  // namespace gardelin::driver::kernel
