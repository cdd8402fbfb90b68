#include "datamodel/EventDocument.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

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

bool TreeScope::Empty(Map& document) noexcept {
    {
        // The previous render's tree goes back to its arena in one step.
        JsonParseArena::Collect collect;
        (void)document.Clear();
    }
    // The table, with room for the top-level groups that the renderers write out of order, is
    // made before the arena opens: made in it, it would keep this render's arena alive through
    // every later render of the record.
    return document.Reserve(kTopLevelGroups) == Status::Success;
}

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

Map* GroupCache::Group(std::string_view prefix) {
    // Newest first: the rows come in key order, so a row's group is nearly always the one the
    // row before it used, or one resolved shortly before.
    for (size_t i = used_; i-- > 0;) {
        if (KeyEquals(prefixes_[i], prefix)) return &groups_[i];
    }
    if (used_ == kSlots) return nullptr;
    const size_t dot = prefix.rfind('.');
    Map* current = &document_;
    std::string_view segment = prefix;
    if (dot != std::string_view::npos) {
        current = Group(prefix.substr(0, dot));
        if (current == nullptr || used_ == kSlots) return nullptr;
        segment = prefix.substr(dot + 1);
    }
    Map next;
    if (segment.size() > 2 && segment.substr(segment.size() - 2) == "[]") {
        segment.remove_suffix(2);
        Vector* array = nullptr;
        if (current->GetOrAddVector(segment, &array) != Status::Success) return nullptr;
        if (array->IsEmpty()) {
            Map element;
            if (array->AppendMap(element) != Status::Success) return nullptr;
        }
        if (array->GetMapAt(0, &next) != Status::Success) return nullptr;
    } else if (current->GetOrAddMap(segment, &next) != Status::Success) {
        return nullptr;
    }
    prefixes_[used_] = prefix;
    groups_[used_].MoveFrom(next);
    return &groups_[used_++];
}

bool GroupCache::Resolve(const FieldPath& path, Map* holder, Map** parent, std::string_view* key) {
    if (path.dot == std::string_view::npos) {
        *parent = &document_;
        *key = path.path;
        return true;
    }
    Map* group = Group(path.path.substr(0, path.dot));
    if (group == nullptr) {
        // A key on the way that holds another class (logged by the Map) skips the property;
        // a full cache resolves the path afresh.
        if (used_ < kSlots) return false;
        return ResolveParent(document_, path.path, holder, parent, key);
    }
    *parent = group;
    *key = path.path.substr(path.dot + 1);
    return true;
}

namespace {

// Texts up to this length live inside their String (a short string's inline room).
constexpr size_t kInlineText = 15;

// The owner of the render's texts in its arena: one allocation of the open arena, which the
// references to those texts share, so that the arena stays as long as any of them. Made on
// the first long text of a render and dropped when its TreeScope closes.
struct TextOwner {
    JsonParseArena* arena = nullptr;
    SharedHandle<const char> owner;
};
thread_local TextOwner tTextOwner;

// Room for `length` bytes of text in this thread's open arena, or null (no open arena, or no
// memory): the caller stores the text on the heap then. The owner that keeps them is
// tTextOwner.owner, which the caller's reference shares (TextRef).
char* ArenaText(size_t length) noexcept {
    JsonParseArena* arena = ValueArena::Current();
    if (arena == nullptr) return nullptr;
    try {
        if (tTextOwner.arena != arena) {
            tTextOwner.owner = SharedHandle<const char>(
                std::shared_ptr<const char>(std::allocate_shared<char>(JsonArena::Allocator<char>(arena))));
            tTextOwner.arena = arena;
        }
        return static_cast<char*>(arena->AllocateBytes(length, 1));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// A reference to bytes of ArenaText, sharing their owner straight from where it is kept: one
// count taken, where a copy of the owner on the way costs an atomic operation each way.
StringRef TextRef(const char* bytes, size_t length) noexcept {
    return StringRef(tTextOwner.owner, bytes, length);
}

// A reference to a copy of the text in the open arena, or one without data.
StringRef ArenaCopy(std::string_view text) noexcept {
    char* bytes = ArenaText(text.size());
    if (bytes == nullptr) return StringRef();
    std::memcpy(bytes, text.data(), text.size());
    return TextRef(bytes, text.size());
}

// The length of an ASCII UTF-16 text up to its first zero unit; 0 for an empty text or one
// with any other unit, which goes through the checked conversion.
size_t AsciiLength(const std::u16string& value) noexcept {
    size_t length = 0;
    while (length < value.size() && value[length] != 0) {
        if (value[length] >= 0x80) return 0;
        ++length;
    }
    return length;
}

void Narrow(const std::u16string& value, size_t length, char* out) noexcept {
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>(value[i]);
}

// The UTF-8 text of ASCII UTF-16 text up to its first zero unit, as the checked conversion
// would give it; false for an empty text or one with any other unit.
bool AsciiText(const std::u16string& value, std::string* out) {
    const size_t length = AsciiLength(value);
    if (length == 0) return false;
    out->resize(length);
    Narrow(value, length, out->data());
    return true;
}

// Stores the text, a long one in the arena and a short one inline: checked as SetString
// checks (escaped, and copied, when it is not UTF-8), or as it is for a text known to be
// UTF-8.
void StoreText(Map& group, std::string_view key, std::string_view text, bool checked) {
    if (text.size() > kInlineText) {
        StringRef ref = ArenaCopy(text);
        if (ref.HasData()) {
            (void)(checked ? group.SetStringRef(key, std::move(ref)) : group.SetRawStringRef(key, std::move(ref)));
            return;
        }
    }
    (void)(checked ? group.SetString(key, std::string(text)) : group.SetRawString(key, std::string(text)));
}

}  // namespace

TreeScope::~TreeScope() {
    // The texts of this render keep the owner they took; the next render makes its own.
    if (tTextOwner.arena != nullptr && tTextOwner.arena == ValueArena::Current()) tTextOwner = TextOwner();
}

// Both writers give what Map::SetUnicode gives for Unicode(value), without the copy into a
// Unicode and back: the text up to its first zero, checked UTF-8 stored as it is or
// escaped, UTF-16 converted.
void WriteValue(Map& group, std::string_view key, const std::string& value) {
    StoreText(group, key, std::string_view(value.data(), std::min(value.find('\0'), value.size())), true);
}

void WriteValue(Map& group, std::string_view key, const std::u16string& value) {
    const size_t length = AsciiLength(value);
    if (length == 0) {
        (void)group.SetUnicode(key, Unicode(value));
        return;
    }
    if (length > kInlineText) {
        if (char* bytes = ArenaText(length)) {
            Narrow(value, length, bytes);
            (void)group.SetRawStringRef(key, TextRef(bytes, length));
            return;
        }
    }
    std::string text(length, '\0');
    Narrow(value, length, text.data());
    (void)group.SetRawString(key, std::move(text));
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
    for (const std::string& value : values) {
        if (value.size() > kInlineText) {
            // Checked as AppendStringCopy checks.
            StringRef ref = ArenaCopy(value);
            if (ref.HasData()) {
                (void)group.AppendStringRef(key, std::move(ref));
                continue;
            }
        }
        (void)group.AppendStringCopy(key, value);
    }
}

void AppendElements(Map& group, std::string_view key, const std::vector<std::u16string>& values) {
    for (const std::u16string& value : values) {
        std::string text;
        Vector* array = nullptr;
        if (AsciiText(value, &text) && group.GetOrAddVector(key, &array) == Status::Success) {
            (void)array->AppendString(std::move(text));
        } else {
            (void)group.AppendUnicode(key, Unicode(value));
        }
    }
}

void WriteTime(Map& group, std::string_view key, uint64_t fileTime) {
    // The timestamp text is ASCII: stored as it is, without the UTF-8 check.
    char buffer[KordexUtilities::kTimestampRoom];
    StoreText(group, key, std::string_view(buffer, KordexUtilities::FormatFileTimeTo(fileTime, buffer)), false);
}

}  // namespace EventRender

// A row of a class's renderer: its writer reaches the record's properties as the
// renderer's own code does.
#define GARDELIN_RENDER_ROW(C, assigned, mark, Name, R, Path)                                       \
    {EventRender::Rule::R == EventRender::Rule::None ? std::string_view() : std::string_view(Path), \
     [](C& record, EventRender::GroupCache& groups) {                                               \
         constexpr EventRender::FieldPath kPath = EventRender::SplitPath(Path);                     \
         EventRender::Field<EventRender::Rule::R>(groups, kPath, record.assigned(mark),             \
                                                  record.prop##Name##_);                            \
     }},
#define GARDELIN_RENDER_BASE_ROW(C, mark, Name, Type, Access, R, Path) \
    GARDELIN_RENDER_ROW(Self, IsBaseAssigned, mark, Name, R, Path)
#define GARDELIN_RENDER_OWN_ROW(C, mark, Name, Type, Access, R, Path) \
    GARDELIN_RENDER_ROW(C, IsOwnAssigned, mark, Name, R, Path)

void Event::RenderBaseFields() {
    EventRender::GroupCache groups(document_);
    RenderBaseFields(groups);
}

void Event::RenderBaseFields(EventRender::GroupCache& groups) {
    using Self = Event;
    static constexpr EventRender::Writer<Event> kWriters[] = {
        GARDELIN_EVENT_BASE_TABLE(GARDELIN_RENDER_BASE_ROW)};
    static constexpr auto kOrder = EventRender::KeyOrder(kWriters);
    for (size_t i = 0; i < kOrder.count; ++i) kWriters[kOrder.rows[i]].write(*this, groups);
}

Status Event::FinishRender() {
    // The header's result is not the record's: a document without its header is still the
    // event's document.
    if (baseMarks_.Test(kMarkEventDocType)) (void)Kordex::WriteHeader(document_, propEventDocType_);
    MarkClean();
    return Status::Success;
}

Status Event::RenderCommon() {
    EventRender::TreeScope scope(document_);
    RenderBaseFields();
    return FinishRender();
}

// The renderer of a class whose own table feeds the document: its own and the base
// properties in key order (EventRender::KeyOrder), then the header.
#define GARDELIN_DEFINE_TABLE_RENDER(C, TABLE)                                                   \
    Status C::Render() {                                                                         \
        using Self = C;                                                                          \
        static constexpr EventRender::Writer<C> kWriters[] = {                                   \
            TABLE(GARDELIN_RENDER_OWN_ROW) GARDELIN_EVENT_BASE_TABLE(GARDELIN_RENDER_BASE_ROW)}; \
        static constexpr auto kOrder = EventRender::KeyOrder(kWriters);                          \
        EventRender::TreeScope scope(document_);                                                 \
        EventRender::GroupCache groups(document_);                                               \
        for (size_t i = 0; i < kOrder.count; ++i) kWriters[kOrder.rows[i]].write(*this, groups); \
        return FinishRender();                                                                   \
    }

GARDELIN_DEFINE_TABLE_RENDER(ProcessEvent, GARDELIN_PROCESS_EVENT_TABLE)
GARDELIN_DEFINE_TABLE_RENDER(ImageLoadEvent, GARDELIN_IMAGE_LOAD_EVENT_TABLE)
GARDELIN_DEFINE_TABLE_RENDER(FileEvent, GARDELIN_FILE_EVENT_TABLE)
GARDELIN_DEFINE_TABLE_RENDER(RegistryEvent, GARDELIN_REGISTRY_EVENT_TABLE)
GARDELIN_DEFINE_TABLE_RENDER(NetworkEvent, GARDELIN_NETWORK_EVENT_TABLE)
GARDELIN_DEFINE_TABLE_RENDER(DnsEvent, GARDELIN_DNS_EVENT_TABLE)
GARDELIN_DEFINE_TABLE_RENDER(SecurityEvent, GARDELIN_SECURITY_EVENT_TABLE)

Status EtwEvent::Render() {
    return RenderCommon();
}

Status RemovableDeviceEvent::Render() {
    return RenderCommon();
}

#undef GARDELIN_DEFINE_TABLE_RENDER
#undef GARDELIN_RENDER_BASE_ROW
#undef GARDELIN_RENDER_OWN_ROW
#undef GARDELIN_RENDER_ROW

}  // namespace gardelin
