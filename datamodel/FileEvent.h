// File and registry records.
// - FileEvent: a file operation seen by the driver (type code 2, kind name "file_event"),
//   21 marks; mark 9 is an unused slot. Md5, Sha1 and Sha256 have no setter: nothing in the
//   system hashes the file of a file event, so they are never rendered.
// - RegistryEvent: a registry value was set or a key changed (type code 5, kind name
//   "registry_event"), 15 marks. SetRegistryDataStrings(text, index) replaces the element
//   at the index, or appends when the index is past the end.
// Accessors, marks and rendering come from the tables in EventRecordTables.h; see Event.h.
//
// Threads: as Event.
#pragma once

#include "datamodel/Event.h"
#include "foundation/Buffer.h"

namespace gardelin {

class FileEvent final : public Event {
public:
    FileEvent();
    ~FileEvent() override;

    // A record used again (EventPool): the base and this class's properties.
    void Empty() noexcept;

    GARDELIN_EVENT_RECORD_OPERATIONS()
    GARDELIN_EVENT_RECORD_PROPERTIES(FileEvent, GARDELIN_FILE_EVENT_TABLE, GARDELIN_FILE_EVENT_MARK_COUNT)
};

class RegistryEvent final : public Event {
public:
    RegistryEvent();
    ~RegistryEvent() override;

    // A record used again (EventPool): the base and this class's properties.
    void Empty() noexcept;

    GARDELIN_EVENT_RECORD_OPERATIONS()
    GARDELIN_EVENT_RECORD_PROPERTIES(RegistryEvent, GARDELIN_REGISTRY_EVENT_TABLE,
                                     GARDELIN_REGISTRY_EVENT_MARK_COUNT)
};

}  // namespace gardelin
