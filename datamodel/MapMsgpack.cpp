// The MessagePack form of the value tree: Base::WriteMsgpack, Map::ToMsgpack,
// Map::FromMsgpack and the Deserializer's walk of msgpack-c objects.
#include "datamodel/MapMsgpack.h"

#include <msgpack.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "datamodel/Map.h"
#include "datamodel/MsgpackC.h"
#include "datamodel/MsgpackCursor.h"
#include "datamodel/RawValue.h"
#include "datamodel/ValueSupport.h"
#include "datamodel/Vector.h"
#include "foundation/Encoding.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/Strings.h"
#include "foundation/WriteBuffer.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Deserializer";

// ---- Writing ---------------------------------------------------------------------------

const char* SourceOf(ValueType type) {
    switch (type) {
        case ValueType::Null: return "Null";
        case ValueType::Bool: return "Bool";
        case ValueType::U64: return "U64";
        case ValueType::S64: return "S64";
        case ValueType::Double: return "Double";
        case ValueType::String: return "String";
        case ValueType::Vector: return "Vector";
        case ValueType::Map: return "Map";
        default: return "Base";
    }
}

// A string header and its bytes (no body write for an empty text: the write callback
// refuses a null source, which an empty view may carry).
int PackText(msgpack_packer* packer, std::string_view text) {
    int result = msgpack_pack_str(packer, text.size());
    if (result == 0 && !text.empty()) result = msgpack_pack_str_body(packer, text.data(), text.size());
    return result;
}

// ---- Reading ---------------------------------------------------------------------------

Status Refuse() {
    return GLOG_FAIL(Status::InvalidInput);
}

// Walks the headers of the one object at the start of the bytes, checking every payload
// length and element count against what remains and the nesting against the limit, and
// gives the offset just past the object. msgpack-c allocates a table for every container
// before it reads the elements; this pass makes sure each such table is backed by bytes.
Status CheckObject(std::string_view bytes, size_t* end) {
    MsgpackCursor cursor(bytes);
    MsgpackC::Context context;
    cursor.Attach(&context);

    // Elements still to come in each open container, innermost last.
    uint64_t pending[Deserializer::kMaxMsgpackDepth];
    size_t open = 0;
    do {
        MsgpackC::Object object;
        if (!MsgpackC::ReadObject(&context, &object)) return Refuse();
        if (open > 0) --pending[open - 1];

        uint64_t payload = 0;
        if (MsgpackC::IsString(object) || MsgpackC::IsBinary(object)) payload = object.as.size;
        if (MsgpackC::IsExt(object)) payload = object.as.ext.size;
        if (payload > cursor.Remaining() || !cursor.Skip(static_cast<size_t>(payload))) return Refuse();

        uint64_t elements = 0;
        if (MsgpackC::IsArray(object)) elements = object.as.size;
        if (MsgpackC::IsMap(object)) elements = 2ull * object.as.size;
        if (elements > 0) {
            // Every element takes at least one byte.
            if (elements > cursor.Remaining() || open == Deserializer::kMaxMsgpackDepth) return Refuse();
            pending[open++] = elements;
        }
        while (open > 0 && pending[open - 1] == 0) --open;
    } while (open > 0);
    *end = cursor.Position();
    return Status::Success;
}

// The key text of a map entry: str and bin keys are taken byte for byte.
bool KeyText(const msgpack_object& key, std::string_view* out) {
    if (key.type == MSGPACK_OBJECT_STR) {
        *out = std::string_view(key.via.str.ptr, key.via.str.size);
        return true;
    }
    if (key.type == MSGPACK_OBJECT_BIN) {
        *out = std::string_view(key.via.bin.ptr, key.via.bin.size);
        return true;
    }
    return false;
}

Status Base64Text(const msgpack_object& bin, std::string* out) {
    char* text = nullptr;
    size_t length = 0;
    // A zero-length bin may carry a null pointer; the encoder wants a real one.
    static const char kNothing = 0;
    const char* bytes = bin.via.bin.size == 0 ? &kNothing : bin.via.bin.ptr;
    const Status status = Encoding::Base64Encode(bytes, bin.via.bin.size, &text, &length);
    if (status != Status::Success) return status;
    try {
        out->assign(text, length);
    } catch (const std::bad_alloc&) {
        Memory::Free(text);
        return GLOG_FAIL(Status::OutOfMemory);
    }
    Memory::Free(text);
    return Status::Success;
}

Status Unsupported(const msgpack_object& value) {
    GLOG(Logging::Error, "Unsupported raw data type in message (%u)", static_cast<unsigned>(value.type));
    return GLOG_FAIL(Status::UnexpectedFailure);
}

std::string_view TextOf(const msgpack_object& value) {
    return value.via.str.size == 0 ? std::string_view()
                                   : std::string_view(value.via.str.ptr, value.via.str.size);
}

Status WalkMap(const msgpack_object& object, Map* target, size_t depth);

// The zone that holds the object tables of one unpacked document. A fresh zone per
// document costs a block of the zone's chunk size from the allocator each time, which
// dominated reading a stream of small documents: each thread keeps its first chunk
// between documents instead (a clear frees every later chunk, so a large document leaves
// nothing larger behind). A nested read on the same thread gets a zone of its own.
class UnpackZone {
public:
    UnpackZone() {
        Kept& kept = Thread();
        if (kept.ready && !kept.busy) {
            zone_ = &kept.zone;
            kept.busy = true;
            shared_ = true;
        } else if (msgpack_zone_init(&own_, MSGPACK_ZONE_CHUNK_SIZE)) {
            zone_ = &own_;
        }
    }
    ~UnpackZone() {
        if (shared_) {
            msgpack_zone_clear(zone_);
            Thread().busy = false;
        } else if (zone_ != nullptr) {
            msgpack_zone_destroy(zone_);
        }
    }
    UnpackZone(const UnpackZone&) = delete;
    UnpackZone& operator=(const UnpackZone&) = delete;

    bool Ready() const { return zone_ != nullptr; }
    msgpack_zone* Get() { return zone_; }

private:
    struct Kept {
        Kept() : ready(msgpack_zone_init(&zone, MSGPACK_ZONE_CHUNK_SIZE)) {}
        ~Kept() {
            if (ready) msgpack_zone_destroy(&zone);
        }
        msgpack_zone zone;
        bool ready = false;
        bool busy = false;
    };
    static Kept& Thread() {
        thread_local Kept kept;
        return kept;
    }

    msgpack_zone own_{};
    msgpack_zone* zone_ = nullptr;
    bool shared_ = false;
};

// Sets every entry of `from` in `to`, replacing what `to` held under the same keys.
Status MergeInto(const Map& from, Map* to) {
    return from.ForEach(
        [to](std::string_view key, const SharedHandle<Base>& value) { return to->SetValue(key, value); });
}

// An array under a key: its elements are appended, through the checked Map appends, to the
// Vector under the key, made when the key is absent (raw-value records of escaped elements
// go under the side key). A key that holds another class refuses the first element
// (-9 (InvalidType)); an empty array stores an empty Vector where there is none. Elements
// appended before a refused one stay, as in the JSON reader.
Status WalkArray(const msgpack_object& array, std::string_view key, Map* target, size_t depth) {
    Status status = Status::Success;
    for (uint32_t i = 0; i < array.via.array.size && status == Status::Success; ++i) {
        const msgpack_object& element = array.via.array.ptr[i];
        switch (element.type) {
            case MSGPACK_OBJECT_NIL: status = target->AppendNull(key); break;
            case MSGPACK_OBJECT_BOOLEAN: status = target->AppendBool(key, element.via.boolean); break;
            case MSGPACK_OBJECT_POSITIVE_INTEGER: status = target->AppendU64(key, element.via.u64); break;
            case MSGPACK_OBJECT_NEGATIVE_INTEGER: status = target->AppendS64(key, element.via.i64); break;
            case MSGPACK_OBJECT_FLOAT32:
            case MSGPACK_OBJECT_FLOAT64: status = target->AppendDouble(key, element.via.f64); break;
            case MSGPACK_OBJECT_STR: status = target->AppendStringCopy(key, TextOf(element)); break;
            case MSGPACK_OBJECT_BIN: {
                std::string text;
                status = Base64Text(element, &text);
                if (status == Status::Success) status = target->AppendString(key, std::move(text));
                break;
            }
            case MSGPACK_OBJECT_MAP: {
                Map nested;
                status = WalkMap(element, &nested, depth + 1);
                if (status == Status::Success) status = target->AppendMap(key, nested);
                break;
            }
            default: return Unsupported(element);  // an array in an array, ext
        }
    }
    if (status == Status::Success) status = target->EnsureVector(key);
    return status;
}

Status WalkValue(std::string_view key, const msgpack_object& value, Map* target, size_t depth) {
    switch (value.type) {
        case MSGPACK_OBJECT_NIL: return target->SetNull(key);
        case MSGPACK_OBJECT_BOOLEAN: return target->SetBool(key, value.via.boolean);
        case MSGPACK_OBJECT_POSITIVE_INTEGER: return target->SetU64(key, value.via.u64);
        case MSGPACK_OBJECT_NEGATIVE_INTEGER: return target->SetS64(key, value.via.i64);
        // msgpack-c reports float32 as a type of its own; both widths arrive as a double.
        case MSGPACK_OBJECT_FLOAT32:
        case MSGPACK_OBJECT_FLOAT64: return target->SetDouble(key, value.via.f64);
        case MSGPACK_OBJECT_STR: return target->SetString(key, std::string(TextOf(value)));
        case MSGPACK_OBJECT_BIN: {
            std::string text;
            const Status status = Base64Text(value, &text);
            if (status != Status::Success) return status;
            return target->SetRawString(key, std::move(text));  // base64 is plain ASCII
        }
        case MSGPACK_OBJECT_MAP: {
            Map nested;
            const Status status = WalkMap(value, &nested, depth + 1);
            if (status != Status::Success) return status;
            return target->SetMapMoved(key, std::move(nested));
        }
        case MSGPACK_OBJECT_ARRAY: return WalkArray(value, key, target, depth);
        default: return Unsupported(value);
    }
}

// Fills `target` from a map object, entries in input order so a repeated key keeps its later
// value (a repeated array appends). The nesting was bounded by CheckObject; the depth check
// keeps the recursion bounded for objects that did not come through it.
Status WalkMap(const msgpack_object& object, Map* target, size_t depth) {
    if (object.type != MSGPACK_OBJECT_MAP) return GLOG_FAIL(Status::UnexpectedFailure);
    if (depth > Deserializer::kMaxMsgpackDepth + 1) return Refuse();
    for (uint32_t i = 0; i < object.via.map.size; ++i) {
        const msgpack_object_kv& entry = object.via.map.ptr[i];
        std::string_view key;
        if (!KeyText(entry.key, &key)) {
            GLOG(Logging::Error, "Ignoring non-string key in message (type=%u)",
                 static_cast<unsigned>(entry.key.type));
            continue;
        }
        if (key.empty()) key = std::string_view("", 0);  // a zero-length key may carry null
        // A key is written into JSON as it is: bytes that are no UTF-8 are escaped as a
        // string value's are.
        std::string escapedKey;
        if (!RawValue::IsValidUtf8(key.data(), key.size())) {
            bool escaped = false;
            const Status status = Strings::EscapeInvalidUtf8(key.data(), key.size(), &escapedKey, &escaped);
            if (status != Status::Success) return GLOG_FAIL(status);
            key = escapedKey;
        }
        // A failure was logged where it was found (here or by the Map).
        const Status status = WalkValue(key, entry.val, target, depth);
        if (status != Status::Success) return status;
    }
    return Status::Success;
}

}  // namespace

// ---- Writer ------------------------------------------------------------------------------

Status Base::WriteMsgpack(msgpack_packer* packer) const {
    const char* source = SourceOf(Type());
    if (packer == nullptr) return VALUE_FAIL(source, Status::UnexpectedFailure);

    int result = 0;
    switch (Type()) {
        case ValueType::Null: result = msgpack_pack_nil(packer); break;
        case ValueType::Bool:
            result = static_cast<const Bool*>(this)->Value() ? msgpack_pack_true(packer)
                                                             : msgpack_pack_false(packer);
            break;
        case ValueType::U64:
            result = msgpack_pack_uint64(packer, static_cast<const U64*>(this)->Value());
            break;
        case ValueType::S64:
            result = msgpack_pack_int64(packer, static_cast<const S64*>(this)->Value());
            break;
        case ValueType::Double:
            result = msgpack_pack_double(packer, static_cast<const Double*>(this)->Value());
            break;
        case ValueType::String: {
            // The pending reference is read in place: writing never materialises.
            const std::string_view text = static_cast<const String*>(this)->View();
            if (text.size() > UINT32_MAX) return VALUE_FAIL(source, Status::TooBig);
            result = PackText(packer, text);
            break;
        }
        case ValueType::Vector: {
            const auto& elements = static_cast<const Vector*>(this)->Elements();
            if (elements.size() > UINT32_MAX) return VALUE_FAIL(source, Status::TooBig);
            if (msgpack_pack_array(packer, elements.size()) != 0)
                return VALUE_FAIL(source, Status::ExternalFailure);
            for (const SharedHandle<Base>& element : elements) {
                if (!element) return VALUE_FAIL(source, Status::UnexpectedFailure);
                const Status status = element->WriteMsgpack(packer);
                if (status != Status::Success) return status;
            }
            return Status::Success;
        }
        case ValueType::Map: {
            const Map* map = static_cast<const Map*>(this);
            if (map->Size() > UINT32_MAX) return VALUE_FAIL(source, Status::TooBig);
            if (msgpack_pack_map(packer, map->Size()) != 0)
                return VALUE_FAIL(source, Status::ExternalFailure);
            return map->ForEach(
                [packer, source](std::string_view key, const SharedHandle<Base>& value) -> Status {
                    if (key.size() > UINT32_MAX) return VALUE_FAIL(source, Status::TooBig);
                    if (PackText(packer, key) != 0) return VALUE_FAIL(source, Status::ExternalFailure);
                    if (!value) return VALUE_FAIL(source, Status::UnexpectedFailure);
                    return value->WriteMsgpack(packer);
                });
        }
        default: return VALUE_FAIL(source, Status::InvalidType);
    }
    if (result != 0) return VALUE_FAIL(source, Status::ExternalFailure);
    return Status::Success;
}

namespace {

// The packer's buffer of a thread, kept from one document to the next: a fresh one is
// allocated zero-filled at its first write (64 KiB at least) and would be freed again after
// every document. Room beyond kKeptPackRoom is not kept.
constexpr size_t kKeptPackRoom = size_t{256} << 10;

struct KeptPackBuffer {
    WriteBuffer buffer;
    bool inUse = false;
    KeptPackBuffer() = default;
    KeptPackBuffer(const KeptPackBuffer&) = delete;
    KeptPackBuffer& operator=(const KeptPackBuffer&) = delete;
    ~KeptPackBuffer() { Memory::Free(buffer.data); }
};

}  // namespace

Status Map::ToMsgpack(std::string* out) const {
    if (out == nullptr) return VALUE_FAIL("Map", Status::InvalidParameter);
    thread_local KeptPackBuffer kept;
    // A pack within a pack (nothing does it today) gets a buffer of its own.
    WriteBuffer own;
    const bool reuse = !kept.inUse;
    WriteBuffer& buffer = reuse ? kept.buffer : own;
    buffer.used = 0;
    kept.inUse = true;
    msgpack_packer packer;
    msgpack_packer_init(&packer, &buffer, &WriteDataCallback);
    Status status = WriteMsgpack(&packer);
    if (status == Status::Success && buffer.used == 0) status = VALUE_FAIL("Map", Status::UnexpectedFailure);
    if (status == Status::Success) {
        try {
            out->assign(buffer.data, buffer.used);
        } catch (const std::bad_alloc&) {
            status = VALUE_FAIL("Map", Status::OutOfMemory);
        }
    }
    if (!reuse || buffer.capacity > kKeptPackRoom) {
        Memory::Free(buffer.data);
        buffer = WriteBuffer{};
    }
    if (reuse) kept.inUse = false;
    return status;
}

Status Map::FromMsgpack(std::string_view bytes) {
    return Deserializer::MsgpackToMap(bytes, this);
}

// ---- Reader ------------------------------------------------------------------------------

namespace Deserializer {

Status MsgpackToMap(std::string_view bytes, Map* target) {
    if (target == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    size_t end = 0;
    Status status = CheckObject(bytes, &end);
    if (status != Status::Success) return status;
    if (end != bytes.size()) return Refuse();  // trailing bytes

    UnpackZone zone;
    if (!zone.Ready()) return GLOG_FAIL(Status::OutOfMemory);
    msgpack_object object;
    size_t offset = 0;
    const msgpack_unpack_return result = msgpack_unpack(bytes.data(), bytes.size(), &offset, zone.Get(), &object);
    if (result != MSGPACK_UNPACK_SUCCESS || offset != bytes.size() || object.type != MSGPACK_OBJECT_MAP) {
        return Refuse();
    }
    return MsgpackObjectToValue(&object, target);
}

Status MsgpackObjectToValue(const msgpack_object* object, Map* target) {
    if (object == nullptr || object->type != MSGPACK_OBJECT_MAP || target == nullptr) {
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    // Fill a copy of the target (its arrays cloned, so that arrays read append to them) and
    // merge it back only when everything was read: a refused input leaves the target as it
    // was.
    const SharedHandle<Base> copy = target->CopyContainers();
    if (!copy) return GLOG_FAIL(Status::OutOfMemory);
    Map& working = *static_cast<Map*>(copy.Get());
    Status status = WalkMap(*object, &working, 1);
    if (status == Status::Success) status = MergeInto(working, target);
    return status;
}

}  // namespace Deserializer
}  // namespace gardelin
