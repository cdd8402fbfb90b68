#include "datamodel/EventDocument.h"

#include "datamodel/DocumentHeader.h"
#include "datamodel/Event.h"
#include "datamodel/FileEvent.h"
#include "datamodel/ImageLoadEvent.h"
#include "datamodel/KordexFields.h"
#include "datamodel/NetworkEvent.h"
#include "datamodel/ProcessEvent.h"
#include "datamodel/SecurityEvent.h"
#include "datamodel/Vector.h"

namespace gardelin {

namespace EventRender {

bool ResolveParent(Map& document, std::string_view path, Map* holder, Map** parent, std::string_view* key) {
    Map* current = &document;
    for (;;) {
        const size_t dot = path.find('.');
        if (dot == std::string_view::npos) break;
        std::string_view segment = path.substr(0, dot);
        path.remove_prefix(dot + 1);
        Map next;
        if (segment.size() > 2 && segment.substr(segment.size() - 2) == "[]") {
            segment.remove_suffix(2);
            Vector* array = nullptr;
            if (current->GetOrAddVector(segment, &array) != Status::Success) return false;
            if (array->IsEmpty()) {
                Map element;
                if (array->AppendMap(element) != Status::Success) return false;
            }
            if (array->GetMapAt(0, &next) != Status::Success) return false;
        } else if (current->GetOrAddMap(segment, &next) != Status::Success) {
            return false;
        }
        *holder = std::move(next);
        current = holder;
    }
    *parent = current;
    *key = path;
    return true;
}

void WriteValue(Map& group, std::string_view key, const std::string& value) {
    (void)group.SetUnicode(key, Unicode(value));
}

void WriteValue(Map& group, std::string_view key, const std::u16string& value) {
    (void)group.SetUnicode(key, Unicode(value));
}

void WriteValue(Map& group, std::string_view key, const Unicode& value) {
    (void)group.SetUnicode(key, value);
}

void WriteValue(Map& group, std::string_view key, uint32_t value) {
    (void)group.SetU32(key, value);
}

void WriteValue(Map& group, std::string_view key, int32_t value) {
    (void)group.SetS32(key, value);
}

void WriteValue(Map& group, std::string_view key, int64_t value) {
    (void)group.SetS64(key, value);
}

void WriteValue(Map& group, std::string_view key, bool value) {
    (void)group.SetBool(key, value);
}

void AppendElements(Map& group, std::string_view key, const std::vector<std::string>& values) {
    for (const std::string& value : values) (void)group.AppendStringCopy(key, value);
}

void AppendElements(Map& group, std::string_view key, const std::vector<std::u16string>& values) {
    for (const std::u16string& value : values) (void)group.AppendUnicode(key, Unicode(value));
}

void WriteTime(Map& group, std::string_view key, uint64_t fileTime) {
    (void)group.SetString(key, KordexUtilities::FormatFileTime(fileTime));
}

}  // namespace EventRender

#define GARDELIN_RENDER_BASE_PROPERTY(C, mark, Name, Type, Access, R, Path) \
    EventRender::Field<EventRender::Rule::R>(document_, Path, baseMarks_.Test(mark), prop##Name##_);
#define GARDELIN_RENDER_OWN_PROPERTY(C, mark, Name, Type, Access, R, Path) \
    EventRender::Field<EventRender::Rule::R>(document_, Path, ownMarks_.Test(mark), prop##Name##_);

// clang-format off
void Event::RenderBaseFields() {
    GARDELIN_EVENT_BASE_TABLE(GARDELIN_RENDER_BASE_PROPERTY)
}
// clang-format on

Status Event::FinishRender() {
    // The header's result is not the record's: a document without its header is still the
    // event's document.
    if (baseMarks_.Test(kMarkEventDocType)) (void)Kordex::WriteHeader(document_, propEventDocType_);
    MarkClean();
    return Status::Success;
}

Status Event::RenderCommon() {
    (void)document_.Clear();
    RenderBaseFields();
    return FinishRender();
}

// The renderer of a class whose own table feeds the document.
#define GARDELIN_DEFINE_TABLE_RENDER(C, TABLE) \
    Status C::Render() {                       \
        (void)document_.Clear();               \
        TABLE(GARDELIN_RENDER_OWN_PROPERTY)    \
        RenderBaseFields();                    \
        return FinishRender();                 \
    }

GARDELIN_DEFINE_TABLE_RENDER(ProcessEvent, GARDELIN_PROCESS_EVENT_TABLE)
GARDELIN_DEFINE_TABLE_RENDER(ImageLoadEvent, GARDELIN_IMAGE_LOAD_EVENT_TABLE)
GARDELIN_DEFINE_TABLE_RENDER(FileEvent, GARDELIN_FILE_EVENT_TABLE)
GARDELIN_DEFINE_TABLE_RENDER(RegistryEvent, GARDELIN_REGISTRY_EVENT_TABLE)
GARDELIN_DEFINE_TABLE_RENDER(NetworkEvent, GARDELIN_NETWORK_EVENT_TABLE)
GARDELIN_DEFINE_TABLE_RENDER(DnsEvent, GARDELIN_DNS_EVENT_TABLE)

Status SecurityEvent::Render() {
    return RenderCommon();
}

Status EtwEvent::Render() {
    return RenderCommon();
}

Status RemovableDeviceEvent::Render() {
    return RenderCommon();
}

#undef GARDELIN_DEFINE_TABLE_RENDER
#undef GARDELIN_RENDER_BASE_PROPERTY
#undef GARDELIN_RENDER_OWN_PROPERTY

}  // namespace gardelin
