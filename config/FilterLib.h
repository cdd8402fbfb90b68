// FilterLib: the building blocks of filter lists (FilterList.h): the match types of an entry,
// the node tree that describes which fields a filter compares, the unambiguous key texts
// built from it, and the process-wide lower-case cache used by caseless comparisons.
//
// Keys. A value key is the concatenation, entry by entry, of each entry's path components
// and value. A component is written between two pairs of 0xFF bytes; a value is written as
// it is. A 0xFF byte inside a name or a value (impossible in UTF-8, possible in raw bytes)
// is written as 0xFF 0x00, so the pair 0xFF 0xFF only ever delimits a component and two
// different lists of components and values never give the same key.
//
// Shapes. The shape text of a node list encodes each named node's name as above, followed by
// 0xFF 'L' and the match type in decimal for a leaf, or by 0xFF '(' , the children's shape
// and 0xFF ')' for an interior node. Two node lists give the same shape text exactly when
// they are equal (field "ab" and field "a.b", or "a1" with type 1 and "a" with type 11,
// never meet).
//
// Threads: everything here is safe to call from any thread; the lower-case cache has its
// own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

class Map;

// The comparison of a filter entry, from its "type" text.
enum class FilterMatchType : int32_t {
    Unknown = 0,        // any other text: the filter is rejected
    Exact = 1,          // "exact": byte for byte
    ExactCased = 2,     // "exact_cased", "exact_cased_any": as Exact, but another shape
    ExactCaseless = 3,  // "exact_caseless", "exact_caseless_any": after lower-casing
    RegexCased = 4,     // "regex_cased", "regex_cased_any"
    RegexCaseless = 5,  // "regex_caseless", "regex_caseless_any"
    Nested = 6,         // "nested": the nested entries match on one element of the field
};

namespace FilterLib {

// The most value keys one filter, or one document for one shape, may produce. A filter over
// that is rejected; a document over that matches no filter of the shape. Keys multiply with
// every array, so without a bound a small hostile document or list could cost gigabytes.
constexpr size_t kMaxKeysPerShape = 4096;

// Entries of the lower-case cache.
constexpr size_t kLowerCaseCacheCapacity = 4096;

enum class NodeKind : int32_t {
    Leaf = 1,
    Interior = 2,
};

struct Node;

// One component of a dotted path and what lies below it.
struct NamedNode {
    std::string name;
    SharedHandle<Node> node;
};

using NodeList = std::vector<NamedNode>;

struct Node {
    NodeKind kind = NodeKind::Leaf;
    // Leaves only.
    FilterMatchType matchType = FilterMatchType::Unknown;
    // Interior nodes only, in entry order.
    NodeList children;
    // Whether an exact leaf (codes 1 to 3) lies at or below this node: only those parts of a
    // shape are read from documents.
    bool hasExactLeaf = false;
};

// The match type of a "type" text (exact, case-sensitive comparison); Unknown for any other.
FilterMatchType ParseMatchType(std::string_view text);

inline bool IsExactType(FilterMatchType type) {
    return type == FilterMatchType::Exact || type == FilterMatchType::ExactCased ||
           type == FilterMatchType::ExactCaseless;
}
inline bool IsRegexType(FilterMatchType type) {
    return type == FilterMatchType::RegexCased || type == FilterMatchType::RegexCaseless;
}

// The components of a dotted path ("a.b.c" -> a, b, c).
std::vector<std::string> SplitPath(std::string_view field);

// The chain of the components ending in `last` (which is stored under the last component).
// The interior nodes of the chain get hasExactLeaf from `last`. -6 (OutOfMemory) when memory
// runs out.
Status BuildChain(const std::vector<std::string>& components, SharedHandle<Node> last, NamedNode* out);

// Appends a path component (between two pairs of 0xFF) or a value to a key.
void AppendComponent(std::string* key, std::string_view name);
void AppendValue(std::string* key, std::string_view value);

// The shape text of a node list (see above).
std::string ShapeText(const NodeList& nodes);

// Lower-cases the text byte by byte through the process-wide cache (text -> lower-cased
// text, least recently used dropped first). On failure logs "Failed to lowercase filter
// string [%s]", leaves *out empty, caches nothing and returns the failure.
Status ToLowerCached(const std::string& text, std::string* out);

// The cache's counters (for tests).
uint64_t LowerCaseCacheHits();
uint64_t LowerCaseCacheMisses();

// The result of reading a document for one shape.
enum class ReadResult : int32_t {
    Keys = 0,     // *keys holds the document's value keys (possibly none)
    Failed = 1,   // a field was missing or of the wrong class: no filter of the shape matches
    TooMany = 2,  // more than kMaxKeysPerShape keys: no filter of the shape matches
};

// The document's value keys for a shape: the cartesian product of the alternatives of every
// exact leaf, written as the filters' keys. *keys is replaced.
ReadResult ReadDocumentKeys(const Map& document, const NodeList& nodes, std::vector<std::string>* keys);

}  // namespace FilterLib
}  // namespace gardelin
