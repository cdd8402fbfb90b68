// FilterList: a set of filters over the fields of a document, loaded from a filter-list
// document, answering whether a document matches at least one filter.
//
// Filter-list document:
//   {"entries": [ {"type": "simple", "entries": [
//       {"field": "a.b", "type": "exact", "operator": "included", "value": "x" | ["x", ...]},
//       {"field": "a.c", "type": "regex_caseless", "operator": "included", "value": "^x"},
//       {"field": "list", "type": "nested", "entries": [
//           {"field": "name", "type": "exact_caseless", "value": "y"}, ...]}]}, ...]}
// A filter matches when every entry matches. Filters are indexed by their shape (which fields
// they compare, and how) and within a shape by their exact values, so that matching costs one
// document read per shape and one index lookup per document key, and regular expressions run
// only for the filters found through their exact values. A filter without any exact entry has
// no value key and therefore never matches.
//
// Threads: the list has no lock. Matches only reads and may run on any number of threads at
// once; Load and Clear must be serialised against matching by the owner (ExceptionLists.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/FilterLib.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

class Map;
class Regex;

class FilterList {
public:
    // An empty list (matches nothing).
    FilterList();
    ~FilterList();
    FilterList(const FilterList&) = delete;
    FilterList& operator=(const FilterList&) = delete;

    // Replaces the content with the filters of the document. Returns 0 even when single
    // filters were rejected (each logged); only a document without a readable "entries" array
    // fails, and the list is then left empty.
    Status Load(const Map& document);

    // Whether the document matches at least one filter. Never fails: a document that cannot
    // be read for a shape does not match the filters of that shape.
    bool Matches(const Map& document) const;

    // Removes every filter and shape.
    void Clear();

    // True when no filter was loaded (the list holds no shape).
    bool IsEmpty() const { return shapes_.empty(); }

    // The number of distinct shapes (for tests and diagnostics).
    size_t ShapeCount() const { return shapes_.size(); }

private:
    // The regular-expression entries of one filter, shared by all its keys. A filter without
    // such entries is represented by an empty handle.
    struct RegexEntry;
    struct RegexFilter;

    struct Shape {
        FilterLib::NodeList nodes;
        std::unordered_multimap<std::string, SharedHandle<RegexFilter>> filters;
    };

    // A filter as parsed: its entries and the node chains of their fields.
    struct ParsedFilter;
    // The value keys and regular-expression entries a filter is indexed under.
    struct CompiledFilter {
        std::vector<std::string> keys;
        SharedHandle<RegexFilter> regexes;
    };

    // The three phases of loading filter [index]; the first two return false when the
    // filter is rejected (logged).
    static bool ParseFilter(const Map& filter, size_t index, ParsedFilter* out);
    static bool CompileFilter(const ParsedFilter& parsed, size_t index, CompiledFilter* out);
    void IndexFilter(ParsedFilter&& parsed, CompiledFilter&& compiled);
    // Whether every regular-expression entry of the filter finds a matching value.
    static bool RegexesPass(const RegexFilter& filter, const Map& document);

    std::vector<Shape> shapes_;
    // Shape text -> index in shapes_.
    std::unordered_map<std::string, size_t> shapeIndex_;
    // Whether a document with too many value keys was reported since the last load.
    mutable std::atomic<bool> tooManyLogged_{false};
};

}  // namespace gardelin
