// Event documents: how a record renders itself (the Render operation of every record
// class, defined in EventDocument.cpp) in the common event schema.
//
// Render empties the record's document, writes every assigned property that its table
// gives a document key (Rule and Path columns of EventRecordTables.h), adds the header of
// the record's EventDocType when that is assigned (Kordex::WriteHeader), and marks the
// record clean. Groups appear only when a key inside them is written; an Always array is
// written in any case (empty when the list is empty or unassigned), so `event`, `process`
// and `process.Ext` are in every document, `process.parent` in every process document and
// `registry.data` in every registry document. Rendering reads no unassigned property and
// therefore never reports an unassigned access. SecurityEvent, EtwEvent and
// RemovableDeviceEvent render the base fields only.
//
// Values: UTF-8 and UTF-16 texts and Unicode as Map::SetUnicode stores them (UTF-8
// checked, ASCII UTF-16 copied unit for unit, other UTF-16 through the checked
// conversion), unsigned 32-bit numbers as unsigned, ZoneId and the byte counts as signed,
// flags as booleans, FILETIMEs as the timestamp text of KordexUtilities::FormatFileTime (a
// time before 1970 gives an empty text), lists as arrays of strings. The output key order is the Map's ("@timestamp"
// first, then byte order), not the writing order.
//
// Threads: a record and its document are rendered and read by one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "datamodel/Map.h"
#include "datamodel/ValueArena.h"
#include "foundation/Unicode.h"

namespace gardelin::EventRender {

// The Rule column of the property tables.
enum class Rule { None, Field, Time, Always };

// Resolves the dotted path inside the document: *parent becomes the object that holds the
// last segment (the document itself or a view kept in *holder), created on the way as
// needed, and *key that segment. A segment ending in "[]" is a one-element array of
// objects: its element is created when the array is empty. False when a key on the way
// holds another class.
bool ResolveParent(Map& document, std::string_view path, Map* holder, Map** parent, std::string_view* key);

void WriteValue(Map& group, std::string_view key, const std::string& value);
void WriteValue(Map& group, std::string_view key, const std::u16string& value);
void WriteValue(Map& group, std::string_view key, const Unicode& value);
void WriteValue(Map& group, std::string_view key, uint32_t value);
void WriteValue(Map& group, std::string_view key, int32_t value);
void WriteValue(Map& group, std::string_view key, int64_t value);
void WriteValue(Map& group, std::string_view key, bool value);
void AppendElements(Map& group, std::string_view key, const std::vector<std::string>& values);
void AppendElements(Map& group, std::string_view key, const std::vector<std::u16string>& values);
// The FILETIME's timestamp text.
void WriteTime(Map& group, std::string_view key, uint64_t fileTime);

// One render of a document: empties it (keeping its table, which lives as long as the record)
// and, until it goes away, makes every value this thread creates come from one arena
// (ValueArena.h), so that the tree rendered into the document costs a few allocations instead
// of one or more per value and goes as one when the document is emptied again. The writers
// above put texts too long for a string's inline room in that arena as well, as references
// whose owner keeps the arena (the bytes are there as long as any value holds them).
class TreeScope {
public:
    explicit TreeScope(Map& document) : cleared_(Empty(document)), arena_(kFirstBlock) {}
    ~TreeScope();
    TreeScope(const TreeScope&) = delete;
    TreeScope& operator=(const TreeScope&) = delete;

private:
    // Room for the tree of a typical event document (about 12 KB) in one block, of the size
    // whose arenas are pooled.
    static constexpr size_t kFirstBlock = JsonParseArena::kPooledFirstBlock;
    static constexpr size_t kTopLevelGroups = 16;
    static bool Empty(Map& document) noexcept;

    bool cleared_;
    ValueArena::Scope arena_;
};

// A property's dotted path with the place of its last dot (npos for a top-level key), worked
// out once: for the tables' literal paths, when the renderers are compiled.
struct FieldPath {
    std::string_view path;
    size_t dot;
};
constexpr FieldPath SplitPath(std::string_view path) noexcept {
    return FieldPath{path, path.rfind('.')};
}

// The groups of one document reached so far while it is rendered. Each dotted prefix
// ("process.parent", "dll.Ext.code_signature[]") is resolved in the document once, on the
// first property under it, and found again by its text for the next ones. The cache holds
// views of the groups; it is meant for one Render, over properties whose paths never name
// a group as a leaf (checked for every record table by the datamodel tests), so a group
// it holds is never replaced in the document while it is held. It keeps the prefixes as
// views of the paths it was given: the paths must outlive it (the tables' literals do).
class GroupCache {
public:
    explicit GroupCache(Map& document) noexcept : document_(document) {}
    GroupCache(const GroupCache&) = delete;
    GroupCache& operator=(const GroupCache&) = delete;

    // As ResolveParent: *parent the object that holds the last segment (the document or a
    // group of the cache, or one in *holder when the cache is full), *key that segment.
    bool Resolve(const FieldPath& path, Map* holder, Map** parent, std::string_view* key);
    bool Resolve(std::string_view path, Map* holder, Map** parent, std::string_view* key) {
        return Resolve(SplitPath(path), holder, parent, key);
    }

private:
    // The group at the prefix, resolved and kept; null when a key on the way holds another
    // class or the cache is full.
    Map* Group(std::string_view prefix);

    static constexpr size_t kSlots = 40;
    Map& document_;
    size_t used_ = 0;
    std::string_view prefixes_[kSlots];
    Map groups_[kSlots];
};

// The order in which a renderer writes its properties: by their paths compared key by key
// in the Map's key order ("[]" marks left out), so that every key lands after the keys
// already in its group and the tables fill by appending. The order of the writes does not
// change the document (the Map orders its keys itself, no path names a group as a leaf, and
// equal paths keep their table order, so a later row still overwrites an earlier one).
constexpr std::string_view PathKey(std::string_view segment) noexcept {
    if (segment.size() > 2 && segment.substr(segment.size() - 2) == "[]") segment.remove_suffix(2);
    return segment;
}
constexpr bool PathLess(std::string_view a, std::string_view b) noexcept {
    for (;;) {
        const size_t dotA = a.find('.');
        const size_t dotB = b.find('.');
        const std::string_view keyA = PathKey(a.substr(0, dotA));
        const std::string_view keyB = PathKey(b.substr(0, dotB));
        if (keyA != keyB) {
            const size_t common = std::min(keyA.size(), keyB.size());
            for (size_t i = 0; i < common; ++i) {
                if (keyA[i] != keyB[i]) {
                    return static_cast<unsigned char>(keyA[i]) < static_cast<unsigned char>(keyB[i]);
                }
            }
            return keyA.size() < keyB.size();
        }
        if (dotA == std::string_view::npos || dotB == std::string_view::npos) {
            return dotA == std::string_view::npos && dotB != std::string_view::npos;
        }
        a.remove_prefix(dotA + 1);
        b.remove_prefix(dotB + 1);
    }
}

// One row of a renderer: its path (empty when it is not rendered) and its writer.
template <typename C>
struct Writer {
    std::string_view path;
    void (*write)(C& record, GroupCache& groups);
};

// The rendered rows of a renderer in write order (PathLess, stable).
template <size_t N>
struct WriteOrder {
    size_t count = 0;
    uint8_t rows[N] = {};
};
template <typename C, size_t N>
constexpr WriteOrder<N> KeyOrder(const Writer<C> (&writers)[N]) {
    static_assert(N <= 256, "a renderer's rows are numbered in a byte");
    WriteOrder<N> order;
    for (size_t i = 0; i < N; ++i) {
        if (writers[i].path.empty()) continue;
        size_t at = order.count++;
        for (; at > 0 && PathLess(writers[i].path, writers[order.rows[at - 1]].path); --at) {
            order.rows[at] = order.rows[at - 1];
        }
        order.rows[at] = static_cast<uint8_t>(i);
    }
    return order;
}

// Writes one property by its rule. Map results are ignored: the groups are fresh.
template <Rule R, typename T>
void Field(GroupCache& groups, const FieldPath& path, bool assigned, const T& value) {
    if constexpr (R == Rule::None) {
        (void)groups, (void)path, (void)assigned, (void)value;
    } else {
        if (!assigned && R != Rule::Always) return;
        Map holder;
        Map* parent = nullptr;
        std::string_view key;
        if (!groups.Resolve(path, &holder, &parent, &key)) return;
        if constexpr (R == Rule::Always) {
            static_assert(
                std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<std::u16string>>,
                "only a list is written as an array in any case");
            (void)parent->EnsureVector(key);
            if (assigned) AppendElements(*parent, key, value);
        } else if constexpr (R == Rule::Time) {
            static_assert(std::is_same_v<T, uint64_t>, "a time is a FILETIME");
            WriteTime(*parent, key, value);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                             std::is_same_v<T, std::vector<std::u16string>>) {
            // An assigned list is an array, an empty one too; an unknown one is left out.
            (void)parent->EnsureVector(key);
            AppendElements(*parent, key, value);
        } else {
            WriteValue(*parent, key, value);
        }
    }
}
template <Rule R, typename T>
void Field(GroupCache& groups, std::string_view path, bool assigned, const T& value) {
    Field<R>(groups, SplitPath(path), assigned, value);
}

}  // namespace gardelin::EventRender
