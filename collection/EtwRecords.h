// What every trace-born event takes from its record: the common fields, the record's
// top-level properties as (name, text) pairs, and the message made from the template of
// the event's manifest.
//
// - FillCommonFields: Opcode, EventId, Task and Keyword from the descriptor, Timestamp
//   from the header (100 ns since 1601, the session's clock), EventMessageOriginal from the
//   message template and OpcodeName from the opcode name, each of those two only when the
//   manifest has one.
// - FormatProperties: the pointer size is 8 when the header has the 64-bit flag, else 4.
//   Properties are walked in order with a cursor over the user data; an unnamed one is
//   called by its 1-based index in decimal; a structure, a property whose count comes from
//   another property, or one whose count is above 1 is left out and the cursor stays; any
//   other is formatted by the platform (Platform::Trace::FormatProperty) from the cursor
//   with the bytes left: its text (up to its first NUL) on success, an empty text on
//   failure (the cursor then stays too, since nothing of the payload was read). A property
//   whose length another property carries takes it from the value of that earlier property
//   (its `length` is that property's index); when that value is not a number, the property
//   fails as above. Never reads past the record.
// - FormatMessage: "%1".."%9" of the template are replaced by the values of those pairs
//   (1-based). -37 (UnexpectedFailure) for an empty pair list, a "%" at the end, or a "%"
//   followed by anything else or by a digit beyond the pairs (the last two logged as a warning
//   "Failed to process ETW message [%s] at index [%d]" with the template and the character's
//   code minus 48); no text is produced then.
//
// Threads: no state; the consumer thread calls them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "datamodel/Event.h"
#include "foundation/Status.h"
#include "platform/TraceSession.h"

namespace gardelin {

using EtwPropertyPairs = std::vector<std::pair<std::u16string, std::u16string>>;

namespace ETW {

void FillCommonFields(Event* event, const Platform::Trace::TraceEventInfo& info,
                      const Platform::Trace::EventRecord& record);
Status FormatProperties(const Platform::Trace::EventRecord& record, const Platform::Trace::TraceEventInfo& info,
                        EtwPropertyPairs* out);
Status FormatMessage(std::u16string* out, const std::u16string& messageTemplate, const EtwPropertyPairs& pairs);

}  // namespace ETW

}  // namespace gardelin
