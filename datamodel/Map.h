// Map: the document type of the value tree (type tag 8). A Map holds a handle to a key table
// (MapTable.h); several Map objects may hold the same table and are then views of one
// object: whatever one view sets, removes or clears, every other view sees. The lookups that
// hand out nested objects (GetMap, GetOrAddMap, Vector::GetMapAt) make the caller's Map a
// view, so filling the Map one was given fills the tree.
//
// Where things are defined (see also Value.h):
// - Map.cpp: construction, views, whole-map operations, setters, getters, vectors by key.
// - MapStrings.cpp: the checked string setters and appends (SetString, SetStringRef,
//   SetCString, SetUnicode, Append{String,StringCopy,StringRef,CString,Unicode}),
//   SetEscapedString, AppendEscapedString, GetRawValue, DecodeRawValue.
// - JsonWriter.cpp: WriteJson, ToJson, ToJsonBuffer, ToJsonString.
// - MapSerialize.cpp: Serialize, SerializeToBuffer, Deserialize, DeserializeBuffer,
//   DeserializeBytes.
// - MapMsgpack.cpp (MessagePack form): ToMsgpack, FromMsgpack (Base::WriteMsgpack too).
// - JsonTreeBuilder.cpp (JSON parser): FromJson, FromJsonBuffer.
// - DottedPath.cpp (dotted paths): GetStringByPath, GetMapByPath.
//
// Storage: a Map made by its constructor has no table until its first write; reading a Map
// without a table sees an empty map and creates nothing. Every Map put into a tree gets a
// table, so views of nested objects are handed out without writing anything.
//
// Statuses: an absent key is -7 "Not found" and is not logged by lookups (Remove logs it);
// a value of the wrong class is -9 "Invalid type"; an index beyond a Vector is -32 "Out of
// range"; a null output is -2 "Invalid parameter" (-37 (UnexpectedFailure) for the Vector
// lookups); -6 (OutOfMemory) when memory runs out. Failures are logged at trace level under
// the source `Map`. A failed operation leaves the tree as it was, except the string-list
// walks, which keep what they inserted before the failure.
//
// Threads: as every value (Value.h): const members write nothing, so a tree that several
// threads only read needs no lock; views share their table without any synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "datamodel/MapTable.h"
#include "datamodel/Value.h"
#include "datamodel/Vector.h"

namespace gardelin {

class Buffer;
class Unicode;
class JsonTreeBuilder;

// The serialised form of a document.
enum class ValueEncoding : int32_t {
    Msgpack = 1,
    Json = 2,
};

class Map final : public Base {
public:
    // ---- Construction and views ---------------------------------------------------------

    // An empty map without a table.
    Map() noexcept : Base(ValueType::Map) {}
    ~Map() override = default;
    // Takes over other's table (as it is); other is left without one.
    Map(Map&& other) noexcept : Base(ValueType::Map), storage_(std::move(other.storage_)) {}
    // MoveFrom.
    Map& operator=(Map&& other) noexcept {
        MoveFrom(other);
        return *this;
    }
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;

    // An empty map with its own table, in a fresh handle (empty handle when memory runs out).
    static SharedHandle<Base> Create();
    // A new Map (with a table) that takes over other's table, which is created first when
    // other has none; other is left without one. An empty handle when memory runs out.
    static SharedHandle<Base> MoveConstruct(Map& other);

    // Releases this map's table and takes over other's; other is left without one. Nothing
    // happens when both are the same object.
    void MoveFrom(Map& other) noexcept;
    // Makes this map a view of other's table (created first when other has none).
    // -6 (OutOfMemory) when memory runs out (this map unchanged).
    Status ShareFrom(Map& other);
    // Whether the two maps are views of one table (a map without a table views nothing).
    bool SharesStorageWith(const Map& other) const noexcept {
        return storage_ && storage_.Get() == other.storage_.Get();
    }
    // Makes sure this map has a table of its own when it has none; -6 (OutOfMemory) when
    // memory runs out.
    Status EnsureStorage();
    // Room for `count` more entries inserted in key order after those held (a hint for a
    // writer that knows how many come; nothing is stored). -6 (OutOfMemory) when memory runs
    // out.
    Status Reserve(size_t count);

    // ---- Whole map -----------------------------------------------------------------------

    // Clears this map's table (every view sees it), then stores a clone of every entry of
    // other, in key order. Copying from this map or from a view of the same table changes
    // nothing.
    Status CopyFrom(const Map& other);
    SharedHandle<Base> Clone() const override;
    // A new Map with this map's keys in their order, in which every nested Map is copied the
    // same way and every Vector cloned, while every other value is shared (the same handle):
    // whatever is later set or added in the copy's objects and arrays stays in the copy. For
    // trees whose scalars nobody changes in place (a setter replaces the handle). An empty
    // handle when memory runs out.
    SharedHandle<Base> CopyContainers() const;
    // Removes every entry from the table (every view sees it).
    Status Clear() override;
    // Orders after every other class; then by size, then entry by entry in key order.
    int Compare(const Base& other) const override;
    size_t Size() const noexcept { return storage_ ? storage_->Size() : 0; }
    bool IsEmpty() const noexcept { return Size() == 0; }
    // True when the key is present; its class goes to *type when given.
    bool HasKey(std::string_view key, ValueType* type = nullptr) const;
    // *out: a bare pointer to the value (no reference); -7 (NotFound) when absent (not
    // logged).
    Status Find(std::string_view key, Base** out) const;
    // The value or null, without a status.
    Base* Find(std::string_view key) const noexcept;
    // -7 "Not found" (logged) when absent.
    Status Remove(std::string_view key);
    // Calls fn(key, const SharedHandle<Base>& value) for every entry in key order; the first
    // status other than 0 stops the walk and is returned. fn must not change this map. The key
    // is a std::string_view when fn takes one (no copy), otherwise a const std::string&.
    template <typename Fn>
    Status ForEach(Fn&& fn) const {
        return storage_ ? storage_->ForEach(std::forward<Fn>(fn)) : Status(Status::Success);
    }

    // ---- Setters (each replaces whatever the key held) -----------------------------------

    // Stores the handle (the value is shared); a null handle is -2 (InvalidParameter). A Map
    // value without a table is given one.
    Status SetValue(std::string_view key, SharedHandle<Base> value);
    // Stores the handle as SetValue does, unless the key is present: 0 when stored; -21
    // "Already exists" (not logged) when the key holds a value, the map and the value
    // unchanged then. For writers that only add what a map lacks, in one look-up.
    Status AddValue(std::string_view key, SharedHandle<Base>&& value);
    Status SetNull(std::string_view key);
    Status SetBool(std::string_view key, bool value);
    Status SetDouble(std::string_view key, double value);
    Status SetS64(std::string_view key, int64_t value);
    Status SetS32(std::string_view key, int32_t value);
    Status SetU64(std::string_view key, uint64_t value);
    Status SetU32(std::string_view key, uint32_t value);
    Status SetU8(std::string_view key, uint8_t value);
    // A String holding the base64 text of the bytes.
    Status SetBinary(std::string_view key, const Buffer& bytes);
    Status SetBinaryBytes(std::string_view key, const void* bytes, size_t length);
    // A new Map that takes over the given map's table; the given map is left empty.
    Status SetMap(std::string_view key, Map& map);
    Status SetMapMoved(std::string_view key, Map&& map);

    // Checked string setters: well-formed UTF-8 is stored unchanged; anything else is stored
    // escaped, with its raw bytes in a record under key + "_raw_value" (RawValue.h). When a
    // string is escaped, a moved-in text or reference is left empty.
    Status SetString(std::string_view key, std::string value);
    // A reference without data is -2 (InvalidParameter).
    Status SetStringRef(std::string_view key, StringRef&& ref);
    // A null text is -2 (InvalidParameter).
    Status SetCString(std::string_view key, const char* text);
    // UTF-8 as above; another encoding is converted strictly, or with U+FFFD replacement
    // and a record holding the text's own bytes and encoding name.
    Status SetUnicode(std::string_view key, const Unicode& text);
    // Unchecked: store the text as it is.
    Status SetRawString(std::string_view key, std::string value);
    Status SetRawStringRef(std::string_view key, StringRef&& ref);
    // Stores the escaped text under the key and {"encoding", "value"} under the side key;
    // logs "Setting escaped or santitized unicode string to key: %s" at info level.
    Status SetEscapedString(std::string_view key, std::string escaped, const Buffer& raw,
                            const char* encodingName);

    // ---- Getters -------------------------------------------------------------------------

    Status GetBool(std::string_view key, bool* out) const;
    Status GetDouble(std::string_view key, double* out) const;
    Status GetU64(std::string_view key, uint64_t* out) const;
    Status GetU32(std::string_view key, uint32_t* out) const;
    Status GetU8(std::string_view key, uint8_t* out) const;
    Status GetS64(std::string_view key, int64_t* out) const;
    Status GetS32(std::string_view key, int32_t* out) const;
    // Base::GetText: numbers and booleans come back as text. Its refusal is returned without
    // a Map log line.
    Status GetString(std::string_view key, std::string* out) const;
    Status GetWideString(std::string_view key, std::u16string* out) const;
    Status GetUnicode(std::string_view key, Unicode* out) const;
    // The base64-decoded bytes of a String.
    Status GetBinary(std::string_view key, Buffer* out) const;
    Status GetBinaryString(std::string_view key, std::string* out) const;
    // Makes *out a view of the Map at the key; -9 (InvalidType) for another class.
    Status GetMap(std::string_view key, Map* out) const;
    // Absent key: the output's content (its table, created when missing) becomes the new
    // nested object under the key and the output stays a view of it. Present Map: the
    // output becomes a view of it. Another class: -9 (InvalidType), output unchanged.
    Status GetOrAddMap(std::string_view key, Map* out);
    // The raw text recorded beside an escaped value; -7 (NotFound, logged) without a record.
    Status GetRawValue(std::string_view key, Unicode* out) const;
    // Decodes a raw-value record: -8 (InvalidValue) without "encoding" or "value",
    // -9 (InvalidType) for an unknown encoding name.
    static Status DecodeRawValue(const Map& record, Unicode* out);

    // ---- Vectors by key ------------------------------------------------------------------

    // A bare pointer to the Vector at the key: null output -37 (UnexpectedFailure), absent
    // -7 (NotFound, not logged), another class -9 (InvalidType).
    Status GetVector(std::string_view key, Vector** out) const;
    // The same, adding an empty Vector under an absent key.
    Status GetOrAddVector(std::string_view key, Vector** out);
    // Puts a new empty Vector under the key unless it holds one already (replacing a value
    // of another class). Returns 0 unless memory runs out.
    Status EnsureVector(std::string_view key);
    Status GetVectorSize(std::string_view key, size_t* out) const;
    Status GetStringSet(std::string_view key, std::set<std::string>* out) const;
    Status GetStringList(std::string_view key, std::vector<std::string>* out) const;
    Status GetBoolAt(std::string_view key, size_t index, bool* out) const;
    Status GetU64At(std::string_view key, size_t index, uint64_t* out) const;
    Status GetU32At(std::string_view key, size_t index, uint32_t* out) const;
    Status GetStringAt(std::string_view key, size_t index, std::string* out) const;
    Status GetWideStringAt(std::string_view key, size_t index, std::u16string* out) const;
    Status GetUnicodeAt(std::string_view key, size_t index, Unicode* out) const;
    Status GetMapAt(std::string_view key, size_t index, Map* out) const;

    // Appends: each finds or adds the Vector under the key (-9 (InvalidType) when the key
    // holds another class) and appends one element.
    Status AppendNull(std::string_view key);
    Status AppendBool(std::string_view key, bool value);
    Status AppendDouble(std::string_view key, double value);
    Status AppendS64(std::string_view key, int64_t value);
    Status AppendU64(std::string_view key, uint64_t value);
    Status AppendU32(std::string_view key, uint32_t value);
    Status AppendU8(std::string_view key, uint8_t value);
    // The same value (shared); a null handle is -2 (InvalidParameter).
    Status AppendValue(std::string_view key, SharedHandle<Base> value);
    // A new Map that takes over the given map's table; the given map is left empty.
    Status AppendMap(std::string_view key, Map& map);
    // Checked as the string setters; an escaped element gets a record with
    // "raw_value_for_index" in the Vector under the side key.
    Status AppendString(std::string_view key, std::string value);
    Status AppendStringCopy(std::string_view key, std::string_view value);
    Status AppendStringRef(std::string_view key, StringRef&& ref);
    Status AppendCString(std::string_view key, const char* text);
    Status AppendUnicode(std::string_view key, const Unicode& text);
    // Logs "Appending escaped or santitized unicode string to key: %s" at info level.
    Status AppendEscapedString(std::string_view key, std::string escaped, const Buffer& raw,
                               const char* encodingName);

    // ---- JSON and MessagePack forms --------------------------------------------------------

    Status WriteJson(std::string* out) const override;
    // The JSON text of the whole map; *out is replaced only on success.
    Status ToJson(std::string* out) const;
    Status ToJsonBuffer(Buffer* out) const;
    // Empty on failure.
    std::string ToJsonString() const;
    // 1: ToMsgpack, 2: ToJson; another encoding logs "Message serializer requested an
    // invalid encoding" and is -37 (UnexpectedFailure).
    Status Serialize(std::string* out, ValueEncoding encoding) const;
    Status SerializeToBuffer(Buffer* out, ValueEncoding encoding) const;
    // 1: FromMsgpack, 2: FromJson; another encoding logs "Un-serialize requested with an
    // invalid encoding" and is -37 (UnexpectedFailure).
    Status Deserialize(std::string_view input, ValueEncoding encoding);
    Status DeserializeBuffer(const Buffer& input, ValueEncoding encoding);
    Status DeserializeBytes(const void* bytes, size_t length, ValueEncoding encoding);

    // The MessagePack bytes of the map (MapMsgpack.cpp); -37 (UnexpectedFailure) when nothing
    // was produced.
    Status ToMsgpack(std::string* out) const;
    // Reads a MessagePack map into this map (MapMsgpack.cpp): arrays append to the arrays the
    // map holds. Refused input (-3 (InvalidInput), or -9 (InvalidType) for an array under a
    // key of another class) leaves the map unchanged.
    Status FromMsgpack(std::string_view bytes);
    // Reads a JSON object into this map (JsonTreeBuilder.cpp); refused input leaves the map
    // unchanged.
    Status FromJson(std::string_view text);
    Status FromJsonBuffer(const Buffer& text);

    // ---- Dotted paths (DottedPath.cpp) ----------------------------------------------------

    // The text at a path such as "inputs[0].policy.windows.malware.mode".
    static Status GetStringByPath(const Map& map, std::string_view path, std::string* out);
    // Makes *out a view of the object at the path.
    static Status GetMapByPath(const Map& map, std::string_view path, Map* out);
    // The same walk for a boolean, a uint32 and a Unicode value.
    static Status GetBoolByPath(const Map& map, std::string_view path, bool* out);
    static Status GetU32ByPath(const Map& map, std::string_view path, uint32_t* out);
    static Status GetUnicodeByPath(const Map& map, std::string_view path, Unicode* out);

    // The table, or null for a map without one (for walkers of the whole tree).
    const MapTable* Table() const noexcept { return storage_.Get(); }

private:
    friend class Vector;
    // The JSON parser fills fresh maps in bulk, with tables from its arena.
    friend class JsonTreeBuilder;

    // Makes this map a view of `nested`, a Map inside a tree.
    void ViewOf(const Map& nested);
    // The table, created when missing; null when memory runs out (-6 (OutOfMemory) logged).
    MapTable* WritableTable() { return storage_ ? storage_.Get() : CreateTable(); }
    MapTable* CreateTable();
    // Inserts or replaces; -6 (OutOfMemory) when memory runs out.
    Status Store(std::string_view key, SharedHandle<Base>&& value);
    // The checked string paths shared by the setters and appends (MapStrings.cpp).
    Status StoreUtf8(std::string_view key, std::string&& text, bool append);
    Status StoreUtf8Ref(std::string_view key, StringRef&& ref, bool append);

    SharedHandle<MapTable> storage_;
};

}  // namespace gardelin
