// Map: views, whole-map operations, typed setters and getters, and vectors by key.
#include "datamodel/Map.h"

#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "datamodel/ValueArena.h"
#include "datamodel/ValueSupport.h"
#include "foundation/Buffer.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/Unicode.h"

namespace gardelin {
namespace {

constexpr char kMap[] = "Map";

Map& AsMap(Base& value) {
    return static_cast<Map&>(value);
}

}  // namespace

// ---- Construction and views -----------------------------------------------------------------

SharedHandle<Base> Map::Create() {
    SharedHandle<Map> map = ValueArena::Make<Map>();
    if (!map || map->EnsureStorage() != Status::Success) return {};
    return map;
}

SharedHandle<Base> Map::MoveConstruct(Map& other) {
    // The new map must own a table even when other had none: a Map inside a tree always has
    // one, so views of it can be handed out without writing.
    if (other.EnsureStorage() != Status::Success) return {};
    SharedHandle<Map> map = ValueArena::Make<Map>(std::move(other));
    return map;
}

void Map::MoveFrom(Map& other) noexcept {
    if (&other == this) return;
    storage_ = std::move(other.storage_);
}

Status Map::ShareFrom(Map& other) {
    if (&other == this) return EnsureStorage();
    const Status status = other.EnsureStorage();
    if (status != Status::Success) return status;
    storage_ = other.storage_;
    return Status::Success;
}

Status Map::EnsureStorage() {
    return WritableTable() != nullptr ? Status(Status::Success) : Status(Status::OutOfMemory);
}

MapTable* Map::CreateTable() {
    storage_ = ValueArena::Make<MapTable>();
    if (!storage_) {
        (void)VALUE_FAIL(kMap, Status::OutOfMemory);
        return nullptr;
    }
    storage_->SetHomeArena(ValueArena::Current());
    return storage_.Get();
}

void Map::ViewOf(const Map& nested) {
    if (!nested.storage_) {
        // Only a writer that moved the content out of a map inside the tree leaves one
        // without a table; give it a fresh one so the view stays connected. A tree built
        // through Map's own operations never gets here, so pure readers never write.
        (void)const_cast<Map&>(nested).EnsureStorage();  // without memory the view reads as empty
    }
    storage_ = nested.storage_;
}

Status Map::Store(std::string_view key, SharedHandle<Base>&& value) {
    if (!value) return VALUE_FAIL(kMap, Status::OutOfMemory);
    // Most writers fill in key order: such an entry goes straight to the end of the array.
    if (storage_) {
        try {
            if (storage_->TryAppendInPlace(key, value)) return Status::Success;
        } catch (const std::bad_alloc&) {
            return VALUE_FAIL(kMap, Status::OutOfMemory);
        }
    }
    MapTable* table = WritableTable();
    if (!table) return Status::OutOfMemory;
    try {
        table->Set(key, std::move(value));
    } catch (const std::bad_alloc&) {
        return VALUE_FAIL(kMap, Status::OutOfMemory);
    }
    return Status::Success;
}

// ---- Whole map -------------------------------------------------------------------------------

Status Map::CopyFrom(const Map& other) {
    // From itself, or from another view of the same table: clearing first would destroy the
    // source, and the result would equal the source anyway.
    if (&other == this || SharesStorageWith(other)) return Status::Success;
    // Clone everything first, so that running out of memory leaves this map as it was.
    // Keys are copied: `other` may be a map inside this tree that the clearing destroys.
    std::vector<std::pair<std::string, SharedHandle<Base>>> clones;
    try {
        clones.reserve(other.Size());
        const Status status = other.ForEach([&](std::string_view key, const SharedHandle<Base>& value) {
            SharedHandle<Base> clone = value->Clone();
            if (!clone) return Status(Status::OutOfMemory);
            clones.emplace_back(key, std::move(clone));
            return Status(Status::Success);
        });
        if (status != Status::Success) return VALUE_FAIL(kMap, status);
    } catch (const std::bad_alloc&) {
        return VALUE_FAIL(kMap, Status::OutOfMemory);
    }
    MapTable* table = WritableTable();
    if (!table) return Status::OutOfMemory;
    table->Clear();
    for (auto& [key, value] : clones) {
        const Status status = Store(key, std::move(value));
        if (status != Status::Success) return status;
    }
    return Status::Success;
}

Status Map::Reserve(size_t count) {
    MapTable* table = WritableTable();
    if (table == nullptr) return Status::OutOfMemory;
    try {
        table->ReserveAppend(count);
    } catch (const std::bad_alloc&) {
        return VALUE_FAIL(kMap, Status::OutOfMemory);
    }
    return Status::Success;
}

SharedHandle<Base> Map::Clone() const {
    SharedHandle<Base> handle = Create();
    if (!handle) return {};
    Map& copy = AsMap(*handle);
    // The entries come in key order: one array of the final size takes them all.
    if (copy.Reserve(Size()) != Status::Success) return {};
    const Status status = ForEach([&](std::string_view key, const SharedHandle<Base>& value) {
        return copy.Store(key, value->Clone());
    });
    if (status != Status::Success) return {};
    return handle;
}

SharedHandle<Base> Map::CopyContainers() const {
    SharedHandle<Base> handle = Create();
    if (!handle) return {};
    const MapTable* source = storage_.Get();
    if (source == nullptr || source->IsEmpty()) return handle;
    // The entries come in key order: they are appended to one array of the final size.
    MapTable* table = AsMap(*handle).storage_.Get();
    try {
        table->ReserveAppend(source->Size());
        const Status status = source->ForEach([table](std::string_view key, const SharedHandle<Base>& value) {
            SharedHandle<Base> part;
            switch (value->Type()) {
                case ValueType::Map: part = static_cast<const Map&>(*value).CopyContainers(); break;
                case ValueType::Vector: part = value->Clone(); break;
                default: part = value; break;
            }
            if (!part) return Status(Status::OutOfMemory);
            table->AppendInOrder(key, std::move(part), false);
            return Status(Status::Success);
        });
        if (status != Status::Success) return {};
    } catch (const std::bad_alloc&) {
        return {};
    }
    return handle;
}

Status Map::Clear() {
    if (storage_) storage_->Clear();
    return Status::Success;
}

int Map::Compare(const Base& other) const {
    if (other.Type() != ValueType::Map) {
        (void)VALUE_FAIL(kMap, Status::InvalidType);
        return 1;
    }
    const Map& theirs = static_cast<const Map&>(other);
    const size_t mine = Size();
    const size_t count = theirs.Size();
    if (mine != count) return mine < count ? -1 : 1;
    int result = 0;
    // A difference stops the walk with a status; `result` holds the answer.
    (void)ForEach([&](std::string_view key, const SharedHandle<Base>& value) {
        const Base* match = theirs.Find(key);
        result = match ? value->Compare(*match) : -1;
        return result == 0 ? Status(Status::Success) : Status(Status::InvalidValue);
    });
    return result;
}

bool Map::HasKey(std::string_view key, ValueType* type) const {
    const Base* value = Find(key);
    if (!value) return false;
    if (type) *type = value->Type();
    return true;
}

Base* Map::Find(std::string_view key) const noexcept {
    if (!storage_) return nullptr;
    const SharedHandle<Base>* handle = storage_->Find(key);
    return handle ? handle->Get() : nullptr;
}

Status Map::Find(std::string_view key, Base** out) const {
    if (!out) return VALUE_FAIL(kMap, Status::InvalidParameter);
    Base* value = Find(key);
    if (!value) return Status::NotFound;
    *out = value;
    return Status::Success;
}

Status Map::Remove(std::string_view key) {
    if (!storage_ || !storage_->Erase(key)) return VALUE_FAIL(kMap, Status::NotFound);
    return Status::Success;
}

// ---- Setters ---------------------------------------------------------------------------------

Status Map::SetValue(std::string_view key, SharedHandle<Base> value) {
    if (!value) return VALUE_FAIL(kMap, Status::InvalidParameter);
    if (value->Type() == ValueType::Map) {
        const Status status = AsMap(*value).EnsureStorage();
        if (status != Status::Success) return status;
    }
    return Store(key, std::move(value));
}

Status Map::AddValue(std::string_view key, SharedHandle<Base>&& value) {
    if (!value) return VALUE_FAIL(kMap, Status::InvalidParameter);
    if (value->Type() == ValueType::Map) {
        const Status status = AsMap(*value).EnsureStorage();
        if (status != Status::Success) return status;
    }
    MapTable* table = WritableTable();
    if (!table) return Status::OutOfMemory;
    try {
        if (!table->Add(key, std::move(value))) return Status::AlreadyExists;
    } catch (const std::bad_alloc&) {
        return VALUE_FAIL(kMap, Status::OutOfMemory);
    }
    return Status::Success;
}

Status Map::SetNull(std::string_view key) {
    return Store(key, Null::Create());
}
Status Map::SetBool(std::string_view key, bool value) {
    return Store(key, Bool::Create(value));
}
Status Map::SetDouble(std::string_view key, double value) {
    return Store(key, Double::Create(value));
}
Status Map::SetS64(std::string_view key, int64_t value) {
    return Store(key, S64::Create(value));
}
Status Map::SetS32(std::string_view key, int32_t value) {
    return Store(key, S64::Create(value));
}
Status Map::SetU64(std::string_view key, uint64_t value) {
    return Store(key, U64::Create(value));
}
Status Map::SetU32(std::string_view key, uint32_t value) {
    return Store(key, U64::Create(value));
}
Status Map::SetU8(std::string_view key, uint8_t value) {
    return Store(key, U64::Create(value));
}

Status Map::SetBinary(std::string_view key, const Buffer& bytes) {
    return Store(key, String::CreateFromBinary(bytes));
}

Status Map::SetBinaryBytes(std::string_view key, const void* bytes, size_t length) {
    if (!bytes && length != 0) return VALUE_FAIL(kMap, Status::InvalidParameter);
    return Store(key, String::CreateFromBinaryBytes(bytes, length));
}

Status Map::SetMap(std::string_view key, Map& map) {
    SharedHandle<Base> nested = MoveConstruct(map);
    if (!nested) return VALUE_FAIL(kMap, Status::OutOfMemory);
    return Store(key, std::move(nested));
}

Status Map::SetMapMoved(std::string_view key, Map&& map) {
    return SetMap(key, map);
}

Status Map::SetRawString(std::string_view key, std::string value) {
    return Store(key, String::CreateMoved(std::move(value)));
}

Status Map::SetRawStringRef(std::string_view key, StringRef&& ref) {
    return Store(key, String::CreateFromRef(std::move(ref)));
}

// ---- Getters ---------------------------------------------------------------------------------

Status Map::GetBool(std::string_view key, bool* out) const {
    const Base* value = Find(key);
    if (!value) return Status::NotFound;
    const Status status = value->GetBool(out);
    if (status != Status::Success) return VALUE_FAIL(kMap, status);
    return Status::Success;
}

Status Map::GetDouble(std::string_view key, double* out) const {
    const Base* value = Find(key);
    if (!value) return Status::NotFound;
    const Status status = value->GetDouble(out);
    if (status != Status::Success) return VALUE_FAIL(kMap, status);
    return Status::Success;
}

Status Map::GetU64(std::string_view key, uint64_t* out) const {
    const Base* value = Find(key);
    if (!value) return Status::NotFound;
    const Status status = value->GetU64(out);
    if (status != Status::Success) return VALUE_FAIL(kMap, status);
    return Status::Success;
}

Status Map::GetU32(std::string_view key, uint32_t* out) const {
    if (!out) return VALUE_FAIL(kMap, Status::InvalidParameter);
    uint64_t value = 0;
    const Status status = GetU64(key, &value);
    if (status != Status::Success) return status;
    if (value > std::numeric_limits<uint32_t>::max()) return VALUE_FAIL(kMap, Status::InvalidType);
    *out = static_cast<uint32_t>(value);
    return Status::Success;
}

Status Map::GetU8(std::string_view key, uint8_t* out) const {
    if (!out) return VALUE_FAIL(kMap, Status::InvalidParameter);
    uint64_t value = 0;
    const Status status = GetU64(key, &value);
    if (status != Status::Success) return status;
    if (value > std::numeric_limits<uint8_t>::max()) return VALUE_FAIL(kMap, Status::InvalidType);
    *out = static_cast<uint8_t>(value);
    return Status::Success;
}

Status Map::GetS64(std::string_view key, int64_t* out) const {
    const Base* value = Find(key);
    if (!value) return Status::NotFound;
    const Status status = value->GetS64(out);
    if (status != Status::Success) return VALUE_FAIL(kMap, status);
    return Status::Success;
}

Status Map::GetS32(std::string_view key, int32_t* out) const {
    if (!out) return VALUE_FAIL(kMap, Status::InvalidParameter);
    int64_t value = 0;
    const Status status = GetS64(key, &value);
    if (status != Status::Success) return status;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        return VALUE_FAIL(kMap, Status::InvalidType);
    }
    *out = static_cast<int32_t>(value);
    return Status::Success;
}

Status Map::GetString(std::string_view key, std::string* out) const {
    const Base* value = Find(key);
    if (!value) return Status::NotFound;
    return value->GetText(out);
}

Status Map::GetWideString(std::string_view key, std::u16string* out) const {
    if (!out) return VALUE_FAIL(kMap, Status::InvalidParameter);
    std::string text;
    Status status = GetString(key, &text);
    if (status != Status::Success) return status;
    std::u16string wide;
    status = Strings::Utf8ToWide(text, &wide);
    if (status != Status::Success) return VALUE_FAIL(kMap, status);
    *out = std::move(wide);
    return Status::Success;
}

Status Map::GetUnicode(std::string_view key, Unicode* out) const {
    if (!out) return VALUE_FAIL(kMap, Status::InvalidParameter);
    std::string text;
    const Status status = GetString(key, &text);
    if (status != Status::Success) return status;
    *out = Unicode(text.data(), text.size(), UnicodeEncoding::Utf8);
    return Status::Success;
}

Status Map::GetBinary(std::string_view key, Buffer* out) const {
    const Base* value = Find(key);
    if (!value) return Status::NotFound;
    const Status status = value->GetBinary(out);
    if (status != Status::Success) return VALUE_FAIL(kMap, status);
    return Status::Success;
}

Status Map::GetBinaryString(std::string_view key, std::string* out) const {
    if (!out) return VALUE_FAIL(kMap, Status::InvalidParameter);
    Buffer bytes;
    const Status status = GetBinary(key, &bytes);
    if (status != Status::Success) return status;
    out->assign(bytes.CharData(), bytes.Size());
    return Status::Success;
}

Status Map::GetMap(std::string_view key, Map* out) const {
    if (!out) return VALUE_FAIL(kMap, Status::InvalidParameter);
    const Base* value = Find(key);
    if (!value) return Status::NotFound;
    if (value->Type() != ValueType::Map) return VALUE_FAIL(kMap, Status::InvalidType);
    out->ViewOf(static_cast<const Map&>(*value));
    return Status::Success;
}

Status Map::GetOrAddMap(std::string_view key, Map* out) {
    if (!out) return VALUE_FAIL(kMap, Status::InvalidParameter);
    const Base* value = Find(key);
    if (value) {
        if (value->Type() != ValueType::Map) return VALUE_FAIL(kMap, Status::InvalidType);
        out->ViewOf(static_cast<const Map&>(*value));
        return Status::Success;
    }
    // The output's content becomes the nested object, and the output goes on showing it. A
    // failed store leaves the handle with us (MapTable::Set), so no second handle is held
    // meanwhile: each would cost an atomic count both ways.
    SharedHandle<Base> nested = MoveConstruct(*out);
    if (!nested) return VALUE_FAIL(kMap, Status::OutOfMemory);
    Map& added = AsMap(*nested);
    const Status status = Store(key, std::move(nested));
    if (status != Status::Success) {
        if (nested) out->MoveFrom(added);  // the output keeps its content
        return status;
    }
    out->ViewOf(added);
    return Status::Success;
}

// ---- Vectors by key --------------------------------------------------------------------------

Status Map::GetVector(std::string_view key, Vector** out) const {
    if (!out) return VALUE_FAIL(kMap, Status::UnexpectedFailure);
    Base* value = Find(key);
    if (!value) return Status::NotFound;
    if (value->Type() != ValueType::Vector) return VALUE_FAIL(kMap, Status::InvalidType);
    *out = static_cast<Vector*>(value);
    return Status::Success;
}

Status Map::GetOrAddVector(std::string_view key, Vector** out) {
    if (!out) return VALUE_FAIL(kMap, Status::UnexpectedFailure);
    Base* value = Find(key);
    if (value) {
        if (value->Type() != ValueType::Vector) return VALUE_FAIL(kMap, Status::InvalidType);
        *out = static_cast<Vector*>(value);
        return Status::Success;
    }
    SharedHandle<Base> vector = Vector::Create();
    Vector* added = static_cast<Vector*>(vector.Get());
    const Status status = Store(key, std::move(vector));
    if (status != Status::Success) return status;
    *out = added;
    return Status::Success;
}

Status Map::EnsureVector(std::string_view key) {
    const Base* value = Find(key);
    if (value && value->Type() == ValueType::Vector) return Status::Success;
    return Store(key, Vector::Create());
}

Status Map::GetVectorSize(std::string_view key, size_t* out) const {
    if (!out) return VALUE_FAIL(kMap, Status::InvalidParameter);
    Vector* vector = nullptr;
    const Status status = GetVector(key, &vector);
    if (status != Status::Success) return status;
    *out = vector->Size();
    return Status::Success;
}

Status Map::GetStringSet(std::string_view key, std::set<std::string>* out) const {
    Vector* vector = nullptr;
    const Status status = GetVector(key, &vector);
    if (status != Status::Success) return status;
    return vector->GetStringSet(out);
}

Status Map::GetStringList(std::string_view key, std::vector<std::string>* out) const {
    Vector* vector = nullptr;
    const Status status = GetVector(key, &vector);
    if (status != Status::Success) return status;
    return vector->GetStringList(out);
}

// The element reads through a key: the Vector's failure is logged there and again here.
#define MAP_VECTOR_READ(call)                                           \
    do {                                                                \
        Vector* vector = nullptr;                                       \
        Status status = GetVector(key, &vector);                        \
        if (status != Status::Success) return status;                   \
        status = vector->call;                                          \
        if (status != Status::Success) return VALUE_FAIL(kMap, status); \
        return Status::Success;                                         \
    } while (0)

Status Map::GetBoolAt(std::string_view key, size_t index, bool* out) const {
    MAP_VECTOR_READ(GetBoolAt(index, out));
}
Status Map::GetU64At(std::string_view key, size_t index, uint64_t* out) const {
    MAP_VECTOR_READ(GetU64At(index, out));
}
Status Map::GetStringAt(std::string_view key, size_t index, std::string* out) const {
    MAP_VECTOR_READ(GetStringAt(index, out));
}
Status Map::GetWideStringAt(std::string_view key, size_t index, std::u16string* out) const {
    MAP_VECTOR_READ(GetWideStringAt(index, out));
}
Status Map::GetUnicodeAt(std::string_view key, size_t index, Unicode* out) const {
    MAP_VECTOR_READ(GetUnicodeAt(index, out));
}
Status Map::GetMapAt(std::string_view key, size_t index, Map* out) const {
    MAP_VECTOR_READ(GetMapAt(index, out));
}

#undef MAP_VECTOR_READ

Status Map::GetU32At(std::string_view key, size_t index, uint32_t* out) const {
    if (!out) return VALUE_FAIL(kMap, Status::InvalidParameter);
    uint64_t value = 0;
    const Status status = GetU64At(key, index, &value);
    if (status != Status::Success) return status;
    if (value > std::numeric_limits<uint32_t>::max()) return VALUE_FAIL(kMap, Status::InvalidType);
    *out = static_cast<uint32_t>(value);
    return Status::Success;
}

#define MAP_APPEND(call)                                    \
    do {                                                    \
        Vector* vector = nullptr;                           \
        const Status status = GetOrAddVector(key, &vector); \
        if (status != Status::Success) return status;       \
        return vector->call;                                \
    } while (0)

Status Map::AppendNull(std::string_view key) {
    MAP_APPEND(AppendNull());
}
Status Map::AppendBool(std::string_view key, bool value) {
    MAP_APPEND(AppendBool(value));
}
Status Map::AppendDouble(std::string_view key, double value) {
    MAP_APPEND(AppendDouble(value));
}
Status Map::AppendS64(std::string_view key, int64_t value) {
    MAP_APPEND(AppendS64(value));
}
Status Map::AppendU64(std::string_view key, uint64_t value) {
    MAP_APPEND(AppendU64(value));
}
Status Map::AppendU32(std::string_view key, uint32_t value) {
    MAP_APPEND(AppendU64(value));
}
Status Map::AppendU8(std::string_view key, uint8_t value) {
    MAP_APPEND(AppendU64(value));
}
Status Map::AppendMap(std::string_view key, Map& map) {
    MAP_APPEND(AppendMap(map));
}

Status Map::AppendValue(std::string_view key, SharedHandle<Base> value) {
    if (!value) return VALUE_FAIL(kMap, Status::InvalidParameter);
    MAP_APPEND(AppendValue(std::move(value)));
}

#undef MAP_APPEND

}  // namespace gardelin
