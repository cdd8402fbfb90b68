#include "config/FilterList.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "datamodel/Map.h"
#include "foundation/Logging.h"
#include "foundation/Regex.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "FilterList";

// At most this many substrings are collected per regular-expression match.
constexpr size_t kMaxSubstrings = 100;

// Documents nest at most this deep (the JSON parser's limit), so a longer path can never
// match; refusing it also keeps the node chains (built and destroyed recursively) short.
constexpr size_t kMaxPathComponents = 256;

using FilterLib::NamedNode;
using FilterLib::Node;
using FilterLib::NodeKind;
using FilterLib::NodeList;

// One nested entry as parsed.
struct ParsedNested {
    Map entry;
    FilterMatchType type = FilterMatchType::Unknown;
    std::vector<std::string> components;
};

// One entry of a filter as parsed: its document (a view), its match type, its path and, for
// a nested entry, its nested entries.
struct ParsedEntry {
    Map entry;
    FilterMatchType type = FilterMatchType::Unknown;
    std::vector<std::string> components;
    std::vector<ParsedNested> nested;
};

// The values of an entry's "value": one text, or an array of texts.
bool ReadValues(const Map& entry, std::vector<std::string>* values) {
    values->clear();
    std::string single;
    if (entry.GetString("value", &single) == Status::Success) {
        values->push_back(std::move(single));
        return true;
    }
    values->clear();
    return entry.GetStringList("value", values) == Status::Success;
}

std::string PathText(const std::vector<std::string>& components) {
    std::string text;
    for (const std::string& component : components) FilterLib::AppendComponent(&text, component);
    return text;
}

// keys := keys x {prefix + value}; false when the product would exceed the cap.
bool ExtendKeys(std::vector<std::string>* keys, bool* seeded, const std::string& prefix,
                const std::vector<std::string>& values, FilterMatchType type) {
    if (!*seeded) {
        keys->assign(1, std::string());
        *seeded = true;
    }
    if (keys->empty()) return true;
    if (values.size() > FilterLib::kMaxKeysPerShape / keys->size()) return false;
    std::vector<std::string> product;
    product.reserve(keys->size() * values.size());
    std::string lower;
    for (const std::string& value : values) {
        const std::string* text = &value;
        if (type == FilterMatchType::ExactCaseless) {
            (void)FilterLib::ToLowerCached(value, &lower);  // fails only without memory (logged)
            text = &lower;
        }
        for (const std::string& key : *keys) {
            product.push_back(key);
            product.back().append(prefix);
            FilterLib::AppendValue(&product.back(), *text);
        }
    }
    keys->swap(product);
    return true;
}

bool SplitField(const std::string& field, std::vector<std::string>* components) {
    *components = FilterLib::SplitPath(field);
    return components->size() <= kMaxPathComponents;
}

SharedHandle<Node> MakeLeaf(FilterMatchType type) {
    SharedHandle<Node> leaf = MakeShared<Node>();
    if (leaf) {
        leaf->kind = NodeKind::Leaf;
        leaf->matchType = type;
        leaf->hasExactLeaf = FilterLib::IsExactType(type);
    }
    return leaf;
}

}  // namespace

struct FilterList::RegexEntry {
    std::vector<std::string> components;
    std::vector<Regex> expressions;
};

struct FilterList::RegexFilter {
    std::vector<RegexEntry> entries;
};

struct FilterList::ParsedFilter {
    std::vector<ParsedEntry> entries;
    NodeList nodes;
};

namespace {

// Calls test(text) for every value at the path below map (maps are entered; arrays element
// by element, texts taken at the last component and maps followed with the rest of the
// path; numbers and booleans as their text) until it returns true.
template <typename Test>
bool AnyValueAt(const Map& map, const std::vector<std::string>& components, size_t index,
                std::string* scratch, Test&& test) {
    const Base* value = map.Find(components[index]);
    if (value == nullptr) return false;
    const bool last = index + 1 == components.size();
    auto scalar = [&](const Base& item) {
        if (item.Type() == ValueType::String) return test(static_cast<const String&>(item).View());
        if (item.GetText(scratch) != Status::Success) return false;
        return test(std::string_view(*scratch));
    };
    switch (value->Type()) {
        case ValueType::Map:
            return !last && AnyValueAt(static_cast<const Map&>(*value), components, index + 1, scratch, test);
        case ValueType::Vector:
            for (const SharedHandle<Base>& item : static_cast<const Vector&>(*value).Elements()) {
                if (!item) continue;
                if (item->Type() == ValueType::Map) {
                    if (!last &&
                        AnyValueAt(static_cast<const Map&>(*item), components, index + 1, scratch, test)) {
                        return true;
                    }
                } else if (last && item->Type() != ValueType::Vector && scalar(*item)) {
                    return true;
                }
            }
            return false;
        default: return last && scalar(*value);
    }
}

}  // namespace

FilterList::FilterList() = default;

FilterList::~FilterList() = default;

void FilterList::Clear() {
    shapes_.clear();
    shapeIndex_.clear();
    tooManyLogged_.store(false, std::memory_order_relaxed);
}

Status FilterList::Load(const Map& document) {
    Clear();
    GLOG(Logging::Info, "Loading filter list");

    size_t count = 0;
    const Status status = document.GetVectorSize("entries", &count);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Malformed filter list - failed to get filter entry count");
        return GLOG_FAIL(status);
    }

    size_t loaded = 0;
    for (size_t index = 0; index < count; ++index) {
        bool accepted = false;
        Map filter;
        if (document.GetMapAt("entries", index, &filter) == Status::Success) {
            try {
                ParsedFilter parsed;
                CompiledFilter compiled;
                accepted = ParseFilter(filter, index, &parsed) && CompileFilter(parsed, index, &compiled);
                if (accepted) IndexFilter(std::move(parsed), std::move(compiled));
            } catch (const std::bad_alloc&) {
                accepted = false;
                GLOG_STATUS(Status::OutOfMemory);
            }
        }
        if (!accepted) {
            GLOG(Logging::Error, "Malformed filter list - error parsing filter [%zu]", index);
            continue;
        }
        ++loaded;
    }

    GLOG(Logging::Info, "Loaded %zu of %zu entries", loaded, count);
    GLOG(Logging::Info, "Done loading filter list");
    return Status::Success;
}

namespace {

// The fields an entry and a nested entry both have, in the order they are read: "type" as
// text, "field" as a path, and a known match type.
enum class EntryFault { None, Type, Field, MatchType };

EntryFault ReadMatch(const Map& entry, FilterMatchType* type, std::vector<std::string>* components) {
    std::string text;
    if (entry.GetString("type", &text) != Status::Success) return EntryFault::Type;
    std::string field;
    if (entry.GetString("field", &field) != Status::Success || !SplitField(field, components)) {
        return EntryFault::Field;
    }
    *type = FilterLib::ParseMatchType(text);
    return *type == FilterMatchType::Unknown ? EntryFault::MatchType : EntryFault::None;
}

// Nested entry [nestedIndex] of filter [index], added to the interior node as one child chain.
bool ParseNested(const Map& entry, size_t index, size_t nestedIndex, ParsedNested* nested, Node* interior) {
    if (entry.GetMapAt("entries", nestedIndex, &nested->entry) != Status::Success) {
        GLOG(Logging::Error,
             "Malformed filter list - error parsing nested entry for filter [%zu] nested entry [%zu]", index,
             nestedIndex);
        return false;
    }
    switch (ReadMatch(nested->entry, &nested->type, &nested->components)) {
        case EntryFault::None: break;
        case EntryFault::Type:
            GLOG(Logging::Error,
                 "Malformed filter list - error parsing type for filter [%zu] nested entry [%zu]", index,
                 nestedIndex);
            return false;
        case EntryFault::Field:
            GLOG(Logging::Error,
                 "Malformed filter list - error parsing field for filter [%zu] nested entry [%zu]", index,
                 nestedIndex);
            return false;
        case EntryFault::MatchType:
            GLOG(Logging::Error,
                 "Malformed filter list - error parsing comparison type for filter [%zu] nested entry [%zu]",
                 index, nestedIndex);
            GLOG_STATUS(Status::InvalidState);
            return false;
    }
    if (nested->type == FilterMatchType::Nested) {
        GLOG(Logging::Error, "Malformed filter list - double nesting in filter [%zu] nested entry [%zu]",
             index, nestedIndex);
        GLOG_STATUS(Status::InvalidState);
        return false;
    }
    NamedNode chain;
    if (FilterLib::BuildChain(nested->components, MakeLeaf(nested->type), &chain) != Status::Success) {
        return false;
    }
    interior->hasExactLeaf = interior->hasExactLeaf || chain.node->hasExactLeaf;
    interior->children.push_back(std::move(chain));
    return true;
}

// Entry [entryIndex] of filter [index]; its chain is appended to the filter's nodes.
bool ParseEntry(const Map& filter, size_t index, size_t entryIndex, ParsedEntry* current, NodeList* nodes) {
    if (filter.GetMapAt("entries", entryIndex, &current->entry) != Status::Success) {
        GLOG(Logging::Error, "Malformed filter list - error parsing filter [%zu] entry [%zu]", index,
             entryIndex);
        return false;
    }
    switch (ReadMatch(current->entry, &current->type, &current->components)) {
        case EntryFault::None: break;
        case EntryFault::Type:
            GLOG(Logging::Error, "Malformed filter list - error parsing entry type for filter [%zu]", index);
            return false;
        case EntryFault::Field:
            GLOG(Logging::Error, "Malformed filter list - error parsing entry field for filter [%zu]", index);
            return false;
        case EntryFault::MatchType:
            GLOG(Logging::Error, "Malformed filter list - error parsing comparison type for filter [%zu]",
                 index);
            GLOG_STATUS(Status::InvalidState);
            return false;
    }

    SharedHandle<Node> last;
    if (current->type != FilterMatchType::Nested) {
        std::string op;
        if (current->entry.GetString("operator", &op) != Status::Success) {
            GLOG(Logging::Error, "Malformed filter list - error parsing entry operator for filter [%zu]",
                 index);
            return false;
        }
        if (op != "included") {
            GLOG(Logging::Error, "Malformed filter list - unsupported entry operator [%s] for filter [%zu]",
                 op.c_str(), index);
            GLOG_STATUS(Status::NotSupported);
            return false;
        }
        last = MakeLeaf(current->type);
    } else {
        size_t nestedCount = 0;
        if (current->entry.GetVectorSize("entries", &nestedCount) != Status::Success) {
            GLOG(Logging::Error, "Malformed filter list - error parsing nested entries for filter [%zu]",
                 index);
            return false;
        }
        last = MakeShared<Node>();
        if (!last) return false;
        last->kind = NodeKind::Interior;
        current->nested.resize(nestedCount);
        for (size_t nestedIndex = 0; nestedIndex < nestedCount; ++nestedIndex) {
            if (!ParseNested(current->entry, index, nestedIndex, &current->nested[nestedIndex], last.Get())) {
                return false;
            }
        }
    }
    NamedNode chain;
    if (FilterLib::BuildChain(current->components, std::move(last), &chain) != Status::Success) return false;
    nodes->push_back(std::move(chain));
    return true;
}

// An exact entry (outer or nested): its values extend the filter's keys under the path.
bool CompileExact(const Map& entry, FilterMatchType type, const std::string& path, size_t index,
                  std::vector<std::string>* values, std::vector<std::string>* keys, bool* seeded) {
    if (!ReadValues(entry, values)) {
        GLOG_STATUS(Status::InvalidState);
        return false;
    }
    if (!ExtendKeys(keys, seeded, path, *values, type)) {
        GLOG(Logging::Error, "Malformed filter list - too many value combinations for filter [%zu]", index);
        GLOG_STATUS(Status::TooBig);
        return false;
    }
    return true;
}

}  // namespace

bool FilterList::ParseFilter(const Map& filter, size_t index, ParsedFilter* out) {
    std::string type;
    if (filter.GetString("type", &type) != Status::Success) {
        GLOG(Logging::Error, "Malformed filter list - error parsing type for filter [%zu]", index);
        return false;
    }
    if (type != "simple") {
        GLOG(Logging::Error, "Malformed filter list - non-simple type for filter [%zu]: [%s]", index,
             type.c_str());
        GLOG_STATUS(Status::NotSupported);
        return false;
    }
    size_t entryCount = 0;
    if (filter.GetVectorSize("entries", &entryCount) != Status::Success) {
        GLOG(Logging::Error, "Malformed filter list - error parsing entry count for filter [%zu]", index);
        return false;
    }
    out->entries.resize(entryCount);
    out->nodes.reserve(entryCount);
    for (size_t entryIndex = 0; entryIndex < entryCount; ++entryIndex) {
        if (!ParseEntry(filter, index, entryIndex, &out->entries[entryIndex], &out->nodes)) return false;
    }
    return true;
}

bool FilterList::CompileFilter(const ParsedFilter& parsed, size_t index, CompiledFilter* out) {
    bool seeded = false;
    std::vector<std::string> values;
    for (const ParsedEntry& current : parsed.entries) {
        if (FilterLib::IsExactType(current.type)) {
            if (!CompileExact(current.entry, current.type, PathText(current.components), index, &values,
                              &out->keys, &seeded)) {
                return false;
            }
        } else if (FilterLib::IsRegexType(current.type)) {
            if (!ReadValues(current.entry, &values)) {
                GLOG_STATUS(Status::UnexpectedFailure);
                return false;
            }
            RegexEntry entry;
            entry.components = current.components;
            entry.expressions.resize(values.size());
            const uint32_t flags = current.type == FilterMatchType::RegexCaseless ? Regex::kCaseless : 0;
            for (size_t valueIndex = 0; valueIndex < values.size(); ++valueIndex) {
                // The pattern is handed over as a C string: one with a NUL byte would be cut
                // short there and match far more than written.
                if (values[valueIndex].find('\0') != std::string::npos) {
                    GLOG_STATUS(Status::InvalidInput);
                    return false;
                }
                const Status status =
                    entry.expressions[valueIndex].Compile(values[valueIndex].c_str(), flags);
                if (status != Status::Success) {
                    GLOG_STATUS(status);
                    return false;
                }
            }
            if (!out->regexes) out->regexes = MakeShared<RegexFilter>();
            if (!out->regexes) {
                GLOG_STATUS(Status::OutOfMemory);
                return false;
            }
            out->regexes->entries.push_back(std::move(entry));
        } else {
            // Nested: the nested entry's path once, before its first exact entry.
            std::string prefix = PathText(current.components);
            for (const ParsedNested& nested : current.nested) {
                if (FilterLib::IsRegexType(nested.type)) {
                    GLOG_STATUS(Status::InvalidInput);
                    return false;
                }
                prefix.append(PathText(nested.components));
                if (!CompileExact(nested.entry, nested.type, prefix, index, &values, &out->keys, &seeded)) {
                    return false;
                }
                prefix.clear();
            }
        }
    }
    std::sort(out->keys.begin(), out->keys.end());
    out->keys.erase(std::unique(out->keys.begin(), out->keys.end()), out->keys.end());
    return true;
}

void FilterList::IndexFilter(ParsedFilter&& parsed, CompiledFilter&& compiled) {
    const std::string shapeText = FilterLib::ShapeText(parsed.nodes);
    auto found = shapeIndex_.find(shapeText);
    if (found == shapeIndex_.end()) {
        shapes_.emplace_back();
        shapes_.back().nodes = std::move(parsed.nodes);
        found = shapeIndex_.emplace(shapeText, shapes_.size() - 1).first;
    }
    Shape& shape = shapes_[found->second];
    for (std::string& key : compiled.keys) shape.filters.emplace(std::move(key), compiled.regexes);
}

bool FilterList::RegexesPass(const RegexFilter& filter, const Map& document) {
    std::string scratch;
    std::vector<std::string> substrings;
    for (const RegexEntry& entry : filter.entries) {
        if (entry.components.empty()) return false;
        const bool found = AnyValueAt(document, entry.components, 0, &scratch, [&](std::string_view text) {
            for (const Regex& expression : entry.expressions) {
                // An empty expression compiles to nothing and matches no value.
                if (!expression.IsCompiled()) continue;
                substrings.clear();
                if (expression.MatchSubstrings(text.data(), text.size(), kMaxSubstrings, &substrings) ==
                        Status::Success &&
                    !substrings.empty()) {
                    return true;
                }
            }
            return false;
        });
        if (!found) return false;
    }
    return true;
}

bool FilterList::Matches(const Map& document) const {
    if (shapes_.empty()) return false;
    try {
        std::vector<std::string> keys;
        for (const Shape& shape : shapes_) {
            if (shape.filters.empty()) continue;
            const FilterLib::ReadResult result = FilterLib::ReadDocumentKeys(document, shape.nodes, &keys);
            if (result == FilterLib::ReadResult::TooMany) {
                if (!tooManyLogged_.exchange(true, std::memory_order_relaxed)) {
                    GLOG(Logging::Debug,
                         "Document holds more than %zu value combinations for a filter shape; "
                         "no filter of the shape matches",
                         FilterLib::kMaxKeysPerShape);
                }
                continue;
            }
            if (result != FilterLib::ReadResult::Keys) continue;
            for (const std::string& key : keys) {
                const auto range = shape.filters.equal_range(key);
                for (auto item = range.first; item != range.second; ++item) {
                    if (!item->second || RegexesPass(*item->second, document)) return true;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        GLOG_STATUS(Status::OutOfMemory);
    }
    return false;
}

}  // namespace gardelin
