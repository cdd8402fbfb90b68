#include "config/FilterLib.h"

#include <new>
#include <string>
#include <utility>

#include "datamodel/Map.h"
#include "foundation/Logging.h"
#include "foundation/LruCache.h"
#include "foundation/Utils.h"

namespace gardelin::FilterLib {
namespace {

constexpr char kLogSource[] = "FilterLib";

constexpr char kDelimiter = '\xFF';
// An 0xFF byte inside a name or a value is followed by this byte, so that it can never be
// read as (half of) a component delimiter.
constexpr char kEscapedDelimiter = '\x00';

using LowerCaseCache = LruCache<std::string, std::string>;

LowerCaseCache& Cache() {
    // Made on first use (thread-safe); destroyed at exit, when it logs its statistics.
    static LowerCaseCache cache(kLowerCaseCacheCapacity, kLogSource);
    return cache;
}

void AppendEscaped(std::string* key, std::string_view text) {
    size_t start = 0;
    for (size_t found = text.find(kDelimiter); found != std::string_view::npos;
         found = text.find(kDelimiter, found + 1)) {
        key->append(text.substr(start, found + 1 - start));
        key->push_back(kEscapedDelimiter);
        start = found + 1;
    }
    key->append(text.substr(start));
}

void AppendShape(std::string* shape, const NodeList& nodes) {
    for (const NamedNode& named : nodes) {
        AppendComponent(shape, named.name);
        const Node* node = named.node.Get();
        if (node == nullptr) continue;
        shape->push_back(kDelimiter);
        if (node->kind == NodeKind::Leaf) {
            shape->push_back('L');
            shape->append(std::to_string(static_cast<int32_t>(node->matchType)));
        } else {
            shape->push_back('(');
            AppendShape(shape, node->children);
            shape->push_back(kDelimiter);
            shape->push_back(')');
        }
    }
}

// The text of a scalar value (numbers and booleans as their text); false for Null, Vector
// and Map. Strings are read in place.
bool ScalarText(const Base& value, std::string_view* view, std::string* scratch) {
    if (value.Type() == ValueType::String) {
        *view = static_cast<const String&>(value).View();
        return true;
    }
    if (value.GetText(scratch) != Status::Success) return false;
    *view = *scratch;
    return true;
}

// The walk of a document for one shape. Every alternative is a key fragment; lists of
// nodes multiply their alternatives, arrays of maps unite the alternatives of their elements.
class DocumentReader {
public:
    // The product, in order, of the alternatives of every node that holds an exact leaf.
    ReadResult ReadList(const Map& map, const NodeList& nodes, std::vector<std::string>* out) {
        out->clear();
        out->emplace_back();
        std::vector<std::string> alternatives;
        for (const NamedNode& named : nodes) {
            if (!named.node || !named.node->hasExactLeaf) continue;
            const ReadResult result = ReadNamed(map, named, &alternatives);
            if (result != ReadResult::Keys) return result;
            if (alternatives.empty()) {
                out->clear();
                return ReadResult::Keys;
            }
            if (alternatives.size() > kMaxKeysPerShape / out->size()) return ReadResult::TooMany;
            if (alternatives.size() == 1) {
                for (std::string& key : *out) key.append(alternatives.front());
                continue;
            }
            std::vector<std::string> product;
            product.reserve(out->size() * alternatives.size());
            for (const std::string& key : *out) {
                for (const std::string& alternative : alternatives) {
                    product.emplace_back(key);
                    product.back().append(alternative);
                }
            }
            out->swap(product);
        }
        return ReadResult::Keys;
    }

private:
    ReadResult ReadNamed(const Map& map, const NamedNode& named, std::vector<std::string>* out) {
        out->clear();
        const Base* value = map.Find(named.name);
        if (value == nullptr) return ReadResult::Failed;
        const Node& node = *named.node;
        std::string prefix;
        AppendComponent(&prefix, named.name);
        if (node.kind == NodeKind::Leaf) return ReadLeaf(*value, node.matchType, prefix, out);

        if (value->Type() == ValueType::Map) {
            const ReadResult result = ReadList(static_cast<const Map&>(*value), node.children, out);
            if (result != ReadResult::Keys) return result;
        } else if (value->Type() == ValueType::Vector) {
            // Each element that is a map supplies its own alternatives; with several children
            // each alternative takes all its values from the same element.
            std::vector<std::string> element;
            for (const SharedHandle<Base>& item : static_cast<const Vector&>(*value).Elements()) {
                if (!item || item->Type() != ValueType::Map) continue;
                const ReadResult result = ReadList(static_cast<const Map&>(*item), node.children, &element);
                if (result == ReadResult::TooMany) return result;
                if (result != ReadResult::Keys) continue;
                if (element.size() > kMaxKeysPerShape - out->size()) return ReadResult::TooMany;
                for (std::string& alternative : element) out->push_back(std::move(alternative));
            }
        } else {
            return ReadResult::Failed;
        }
        for (std::string& alternative : *out) alternative.insert(0, prefix);
        return ReadResult::Keys;
    }

    ReadResult ReadLeaf(const Base& value, FilterMatchType type, const std::string& prefix,
                        std::vector<std::string>* out) {
        if (value.Type() == ValueType::Vector) {
            const auto& elements = static_cast<const Vector&>(value).Elements();
            if (elements.size() > kMaxKeysPerShape) return ReadResult::TooMany;
            out->reserve(elements.size());
            for (const SharedHandle<Base>& item : elements) {
                if (!item || !AppendLeafValue(*item, type, prefix, out)) return ReadResult::Failed;
            }
            return ReadResult::Keys;
        }
        return AppendLeafValue(value, type, prefix, out) ? ReadResult::Keys : ReadResult::Failed;
    }

    bool AppendLeafValue(const Base& value, FilterMatchType type, const std::string& prefix,
                         std::vector<std::string>* out) {
        std::string_view text;
        if (!ScalarText(value, &text, &text_)) return false;
        out->emplace_back(prefix);
        if (type == FilterMatchType::ExactCaseless) {
            if (text.data() != text_.data()) text_.assign(text);
            (void)ToLowerCached(text_, &lower_);  // fails only without memory (logged)
            AppendValue(&out->back(), lower_);
        } else {
            AppendValue(&out->back(), text);
        }
        return true;
    }

    std::string text_;
    std::string lower_;
};

}  // namespace

FilterMatchType ParseMatchType(std::string_view text) {
    if (text == "exact") return FilterMatchType::Exact;
    if (text == "exact_cased" || text == "exact_cased_any") return FilterMatchType::ExactCased;
    if (text == "exact_caseless" || text == "exact_caseless_any") return FilterMatchType::ExactCaseless;
    if (text == "regex_cased" || text == "regex_cased_any") return FilterMatchType::RegexCased;
    if (text == "regex_caseless" || text == "regex_caseless_any") return FilterMatchType::RegexCaseless;
    if (text == "nested") return FilterMatchType::Nested;
    return FilterMatchType::Unknown;
}

std::vector<std::string> SplitPath(std::string_view field) {
    std::vector<std::string> components;
    size_t start = 0;
    while (true) {
        const size_t dot = field.find('.', start);
        if (dot == std::string_view::npos) {
            components.emplace_back(field.substr(start));
            return components;
        }
        components.emplace_back(field.substr(start, dot - start));
        start = dot + 1;
    }
}

Status BuildChain(const std::vector<std::string>& components, SharedHandle<Node> last, NamedNode* out) {
    if (out == nullptr || components.empty() || !last) return GLOG_FAIL(Status::InvalidParameter);
    const bool hasExactLeaf = last->hasExactLeaf;
    try {
        NamedNode current{components.back(), std::move(last)};
        for (size_t index = components.size() - 1; index > 0; --index) {
            SharedHandle<Node> interior = MakeShared<Node>();
            if (!interior) return GLOG_FAIL(Status::OutOfMemory);
            interior->kind = NodeKind::Interior;
            interior->hasExactLeaf = hasExactLeaf;
            interior->children.push_back(std::move(current));
            current = NamedNode{components[index - 1], std::move(interior)};
        }
        *out = std::move(current);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

void AppendComponent(std::string* key, std::string_view name) {
    key->push_back(kDelimiter);
    key->push_back(kDelimiter);
    AppendEscaped(key, name);
    key->push_back(kDelimiter);
    key->push_back(kDelimiter);
}

void AppendValue(std::string* key, std::string_view value) {
    AppendEscaped(key, value);
}

std::string ShapeText(const NodeList& nodes) {
    std::string shape;
    AppendShape(&shape, nodes);
    return shape;
}

Status ToLowerCached(const std::string& text, std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    LowerCaseCache& cache = Cache();
    SharedHandle<std::string> cached;
    if (cache.Get(text, &cached) == Status::Success && cached) {
        try {
            out->assign(*cached);
            return Status::Success;
        } catch (const std::bad_alloc&) {
            out->clear();
            GLOG(Logging::Error, "Failed to lowercase filter string [%s]", text.c_str());
            return Status::OutOfMemory;
        }
    }
    const Status status = Utils::ToLower(text, out);
    if (status != Status::Success) {
        out->clear();
        GLOG(Logging::Error, "Failed to lowercase filter string [%s]", text.c_str());
        return status;
    }
    // Without memory for the cached copy the text is simply not cached.
    SharedHandle<std::string> lower;
    try {
        lower = MakeShared<std::string>(*out);
    } catch (const std::bad_alloc&) {
    }
    if (lower) (void)cache.Put(text, lower);  // an uncached text is lowered again next time
    return Status::Success;
}

uint64_t LowerCaseCacheHits() {
    return Cache().Hits();
}

uint64_t LowerCaseCacheMisses() {
    return Cache().Misses();
}

ReadResult ReadDocumentKeys(const Map& document, const NodeList& nodes, std::vector<std::string>* keys) {
    if (keys == nullptr) return ReadResult::Failed;
    try {
        DocumentReader reader;
        const ReadResult result = reader.ReadList(document, nodes, keys);
        if (result != ReadResult::Keys) keys->clear();
        return result;
    } catch (const std::bad_alloc&) {
        keys->clear();
        GLOG_STATUS(Status::OutOfMemory);
        return ReadResult::Failed;
    }
}

}  // namespace gardelin::FilterLib
