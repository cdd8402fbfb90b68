// Accessors of two record kinds the system reads but never makes.
// - ApiEvent (type code 14), 5 marks: the raw API event as received (its payload is a
//   MessagePack map), the fields Msgpack::ExtractFields picked from it, and the target
//   process's entity id, name and path.
// - ClrEvent (type code 11): only the guarded getter of Payload, mark 6 of its 7 marks.
// Neither class renders or serialises itself: both are abstract, and a source that one day
// makes such records derives from them and supplies the virtual operations (the protected
// constructors set the type code; nothing else is assigned).
//
// Threads: as Event.
#pragma once

#include <cstdint>

#include "datamodel/Event.h"
#include "datamodel/MsgpackExtract.h"
#include "foundation/Buffer.h"
#include "foundation/SharedHandle.h"
#include "foundation/Unicode.h"

namespace gardelin {

// An API event as received.
struct RawApiEvent {
    Buffer payload;  // a MessagePack map
};
using ApiEventHandle = SharedHandle<RawApiEvent>;

// What Msgpack::ExtractFields found in an API event's payload ("acting_process_id",
// "target_process_id", ...).
struct ApiFilteredFields {
    uint32_t keptCount = 0;
    Msgpack::IntegerValues integerValues;
    Msgpack::StringValues stringValues;
};
using ApiFilteredFieldsHandle = SharedHandle<ApiFilteredFields>;

class ApiEvent : public Event {
public:
    ~ApiEvent() override = default;

    GARDELIN_EVENT_RECORD_PROPERTIES(ApiEvent, GARDELIN_API_EVENT_TABLE, GARDELIN_API_EVENT_MARK_COUNT)

protected:
    ApiEvent() : Event(EventType::Api) {}
};

class ClrEvent : public Event {
public:
    ~ClrEvent() override = default;

    GARDELIN_EVENT_RECORD_PROPERTIES(ClrEvent, GARDELIN_CLR_EVENT_TABLE, GARDELIN_CLR_EVENT_MARK_COUNT)

protected:
    ClrEvent() : Event(EventType::Clr) {}
};

}  // namespace gardelin
