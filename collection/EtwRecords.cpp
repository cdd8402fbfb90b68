// The fields every trace-born event takes from its record: common fields, the formatted
// top-level properties and the message made from the manifest's template.
#include "collection/EtwRecords.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "collection/Events.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "ETW";

using Platform::Trace::PropertyInfo;

// The length of a property whose length another (earlier) property carries: `length` is
// then that property's index, and its formatted value is the number. False when the index
// does not name an earlier property that was formatted to a number of at most 16 bits.
bool LengthFromProperty(const PropertyInfo& property, size_t index, const std::vector<std::u16string>& values,
                        uint16_t* length) {
    const size_t source = property.length;
    if (source >= index || source >= values.size()) return false;
    uint64_t value = 0;
    if (Utils::ParseU64(values[source], &value) != Status::Success || value > UINT16_MAX) return false;
    *length = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

namespace ETW {

void FillCommonFields(Event* event, const Platform::Trace::TraceEventInfo& info,
                      const Platform::Trace::EventRecord& record) {
    if (event == nullptr) return;
    const Platform::Trace::EventDescriptor& descriptor = record.header.descriptor;
    event->SetOpcode(descriptor.opcode);
    event->SetEventId(descriptor.id);
    event->SetTask(descriptor.task);
    event->SetKeyword(descriptor.keyword);
    event->SetTimestamp(static_cast<uint64_t>(record.header.timeStamp));
    if (!info.eventMessage.empty()) event->SetEventMessageOriginal(info.eventMessage);
    if (!info.opcodeName.empty()) event->SetOpcodeName(info.opcodeName);
}

Status FormatProperties(const Platform::Trace::EventRecord& record,
                        const Platform::Trace::TraceEventInfo& info, EtwPropertyPairs* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const uint32_t pointerSize = (record.header.flags & Platform::Trace::kHeaderFlag64BitHeader) != 0 ? 8 : 4;
    // A record without user data has no bytes to read, whatever its length says.
    const size_t total = record.userData != nullptr ? record.userDataLength : 0;
    try {
        out->clear();
        // Every property's value by index, also of those left out (empty), so that a
        // length carried by an earlier property can be found.
        std::vector<std::u16string> values;
        values.reserve(info.properties.size());
        size_t cursor = 0;
        for (size_t index = 0; index < info.properties.size(); ++index) {
            const PropertyInfo& property = info.properties[index];
            std::u16string name = property.name;
            if (name.empty()) {
                // An unnamed property is called by its 1-based index.
                const std::string number = std::to_string(index + 1);
                name.assign(number.begin(), number.end());
            }
            // Structures and arrays are not formatted; nothing of them is read, so the
            // cursor stays where it is.
            if ((property.flags &
                 (Platform::Trace::kPropertyStruct | Platform::Trace::kPropertyParamCount)) != 0 ||
                property.count > 1) {
                values.emplace_back();
                continue;
            }

            std::u16string text;
            size_t consumed = 0;
            uint16_t length = property.length;
            bool formatted = true;
            if ((property.flags & Platform::Trace::kPropertyParamLength) != 0) {
                formatted = LengthFromProperty(property, index, values, &length);
            }
            if (formatted) {
                const size_t left = total - cursor;
                const Platform::ErrorCode result = Platform::Trace::FormatProperty(
                    property.inType, property.outType, length, pointerSize,
                    left != 0 ? record.userData + cursor : nullptr, left, &text, &consumed);
                formatted = result == 0 && consumed <= left;
            }
            if (formatted) {
                // The value ends at its first NUL, as a formatted text does.
                const size_t end = text.find(u'\0');
                if (end != std::u16string::npos) text.resize(end);
                cursor += consumed;
            } else {
                // Nothing of the payload was read: the value is empty, the cursor stays.
                text.clear();
            }
            values.push_back(text);
            out->emplace_back(std::move(name), std::move(text));
        }
    } catch (const std::bad_alloc&) {
        out->clear();
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

Status FormatMessage(std::u16string* out, const std::u16string& messageTemplate,
                     const EtwPropertyPairs& pairs) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (pairs.empty()) return GLOG_FAIL(Status::UnexpectedFailure);
    std::u16string message;
    try {
        message.reserve(messageTemplate.size());
        for (size_t i = 0; i < messageTemplate.size(); ++i) {
            const char16_t c = messageTemplate[i];
            if (c != u'%') {
                message.push_back(c);
                continue;
            }
            if (i + 1 == messageTemplate.size()) return GLOG_FAIL(Status::UnexpectedFailure);
            const char16_t next = messageTemplate[++i];
            const int index = static_cast<int>(next) - '0';
            if (index < 1 || index > 9 || static_cast<size_t>(index) > pairs.size()) {
                std::string templateText;
                (void)Strings::WideToUtf8(messageTemplate, &templateText);
                GLOG(Logging::Warning, "Failed to process ETW message [%s] at index [%d]",
                     templateText.c_str(), index);
                return Status::UnexpectedFailure;
            }
            message.append(pairs[static_cast<size_t>(index) - 1].second);
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    *out = std::move(message);
    return Status::Success;
}

}  // namespace ETW

}  // namespace gardelin
