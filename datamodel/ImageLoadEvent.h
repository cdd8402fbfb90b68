// ImageLoadEvent: an executable image was mapped into a process (type code 10, kind name
// "image_load_event"), with 18 marks of its own. Accessors, marks and rendering come from
// GARDELIN_IMAGE_LOAD_EVENT_TABLE (EventRecordTables.h); see Event.h. The image-load source
// sets IsDriver and Opcode together (1 with true, 0 with false): SetIsDriver changes only
// the flag.
//
// Threads: as Event.
#pragma once

#include "datamodel/Event.h"
#include "foundation/Unicode.h"

namespace gardelin {

class ImageLoadEvent final : public Event {
public:
    ImageLoadEvent();
    ~ImageLoadEvent() override;

    // A record used again (EventPool): the base and this class's properties.
    void Empty() noexcept;

    GARDELIN_EVENT_RECORD_OPERATIONS()
    GARDELIN_EVENT_RECORD_PROPERTIES(ImageLoadEvent, GARDELIN_IMAGE_LOAD_EVENT_TABLE,
                                     GARDELIN_IMAGE_LOAD_EVENT_MARK_COUNT)
};

}  // namespace gardelin
