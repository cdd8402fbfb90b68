// Records of the Windows event log, Event Tracing for Windows and the driver's volume
// notifications. Their own properties serve the stages that fill and enrich them; only the
// base properties reach the document (the common renderer, EventDocument.cpp), and of a
// security entry also the source and terminal of a logon.
// - SecurityEvent: one entry of the "Security" channel (type code 7, kind name
//   "security_event"), 37 marks. ClearUserSID clears mark 6 and keeps the text.
// - EtwEvent: one event of a configured ETW provider (type code 13, kind name "etw_event"),
//   3 marks. SetProperties replaces the whole map with a copy of the given one.
// - RemovableDeviceEvent: a removable volume arrived or left (type code 15, kind name
//   "removable_device_event"), 5 marks.
// Accessors and marks come from the tables in EventRecordTables.h; see Event.h.
//
// Threads: as Event.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "datamodel/Event.h"

namespace gardelin {

// One decoded ETW property: held in `number` when isNumber, else in `text`.
struct EtwValue {
    std::u16string text;
    uint64_t number = 0;
    bool isNumber = false;

    friend bool operator==(const EtwValue&, const EtwValue&) = default;
};

using EtwPropertyMap = std::unordered_map<std::u16string, EtwValue>;

class SecurityEvent final : public Event {
public:
    SecurityEvent();
    ~SecurityEvent() override;

    GARDELIN_EVENT_RECORD_OPERATIONS()
    GARDELIN_EVENT_RECORD_PROPERTIES(SecurityEvent, GARDELIN_SECURITY_EVENT_TABLE,
                                     GARDELIN_SECURITY_EVENT_MARK_COUNT)
};

class EtwEvent final : public Event {
public:
    EtwEvent();
    ~EtwEvent() override;

    GARDELIN_EVENT_RECORD_OPERATIONS()
    GARDELIN_EVENT_RECORD_PROPERTIES(EtwEvent, GARDELIN_ETW_EVENT_TABLE, GARDELIN_ETW_EVENT_MARK_COUNT)
};

class RemovableDeviceEvent final : public Event {
public:
    RemovableDeviceEvent();
    ~RemovableDeviceEvent() override;

    GARDELIN_EVENT_RECORD_OPERATIONS()
    GARDELIN_EVENT_RECORD_PROPERTIES(RemovableDeviceEvent, GARDELIN_REMOVABLE_DEVICE_EVENT_TABLE,
                                     GARDELIN_REMOVABLE_DEVICE_EVENT_MARK_COUNT)
};

}  // namespace gardelin
