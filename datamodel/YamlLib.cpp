// The YAML reader: libyaml's node tree written out as JSON text by our own walk.
//
// libyaml resolves an alias to the node it names, so the loaded tree is a graph: a node may be
// reached from many places, and an anchored collection may contain an alias of itself. The walk
// therefore keeps the nodes on its current path (a node met again on its own path is a cycle)
// and a budget on the JSON text it writes (a node reached from many places is written at each
// of them, which is where alias bombs get their size).
#include "datamodel/YamlLib.h"

#include <yaml.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <new>
#include <sstream>
#include <system_error>
#include <vector>

#include "datamodel/JsonWriter.h"
#include "datamodel/Map.h"
#include "foundation/Buffer.h"
#include "foundation/Logging.h"
#include "foundation/PolicyFile.h"
#include "foundation/Unicode.h"

namespace gardelin::YamlLib {
namespace {

constexpr char kLogSource[] = "YamlLib";

// One walk over one loaded document.
struct Walk {
    yaml_document_t* document = nullptr;
    std::string* out = nullptr;
    // The JSON text may not grow beyond this size.
    size_t limit = 0;
    uint32_t depth = 0;
    // Per node id (1-based): set while the node is being written, on the walk's current path.
    std::vector<uint8_t> onPath;
};

inline bool IsDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

inline int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of the digits in the base (2, 8 or 16) when every character is a digit of it and
// the value fits in a signed 64-bit integer.
bool ParseRadix(std::string_view digits, unsigned radix, int64_t* out) {
    if (digits.empty()) return false;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t value = 0;
    for (const char c : digits) {
        const int digit = HexValue(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return false;
        if (value > (kMax - static_cast<uint64_t>(digit)) / radix) return false;
        value = value * radix + static_cast<uint64_t>(digit);
    }
    *out = static_cast<int64_t>(value);
    return true;
}

// Whether the text is a JSON number that the JSON parser keeps: JSON's grammar without an
// exponent (the only forms produced here), integers within 64 bits (a negative one within
// the signed range), fractions finite and not below the smallest normal double.
bool IsKeptJsonNumber(std::string_view text) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++i;
    const size_t integerStart = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    const size_t integerDigits = i - integerStart;
    if (integerDigits == 0) return false;
    if (integerDigits > 1 && text[integerStart] == '0') return false;
    if (i == text.size()) {
        uint64_t magnitude = 0;
        const auto [end, error] = std::from_chars(text.data() + integerStart, text.data() + i, magnitude);
        if (error != std::errc() || end != text.data() + i) return false;
        return !negative || magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    }
    if (text[i] != '.') return false;
    const size_t fractionStart = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == fractionStart || i != text.size()) return false;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    return std::isfinite(value) && (value == 0 || std::fabs(value) >= DBL_MIN);
}

// Reads the text as a double the way a standard stream reads decimal text (the longest prefix
// it accepts; nothing read is a failure), in the classic locale whatever the process uses.
bool StreamReadDouble(std::string_view text, double* out) {
    std::istringstream stream{std::string(text)};
    stream.imbue(std::locale::classic());
    double value = 0;
    stream >> value;
    if (stream.fail()) return false;
    *out = value;
    return true;
}

// Fixed notation with ten decimals, trailing zeros and then a trailing point removed.
bool FixedText(double value, std::string* out) {
    // The longest finite double in fixed notation: 309 integer digits, a sign, a point and ten
    // decimals.
    char text[400];
    const auto [end, error] = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 10);
    if (error != std::errc()) return false;
    const char* last = end;
    if (std::memchr(text, '.', static_cast<size_t>(end - text)) != nullptr) {
        while (last > text && last[-1] == '0') --last;
        if (last > text && last[-1] == '.') --last;
    }
    out->assign(text, static_cast<size_t>(last - text));
    return true;
}

Status WriteNode(Walk& walk, yaml_node_t* node, bool key);

Status WriteSequence(Walk& walk, yaml_node_t* node) {
    std::string* out = walk.out;
    Json::OpenArray(out);
    bool first = true;
    for (yaml_node_item_t* item = node->data.sequence.items.start; item < node->data.sequence.items.top;
         ++item) {
        yaml_node_t* child = yaml_document_get_node(walk.document, *item);
        if (child == nullptr) continue;
        // The comma goes before every element but the first one written, so a skipped item never
        // leaves a dangling comma.
        if (!first) Json::AppendComma(out);
        first = false;
        const Status status = WriteNode(walk, child, false);
        if (status != Status::Success) return status;
    }
    Json::CloseArray(out);
    return Status::Success;
}

Status WriteMapping(Walk& walk, yaml_node_t* node) {
    std::string* out = walk.out;
    Json::OpenObject(out);
    for (yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top;
         ++pair) {
        if (pair != node->data.mapping.pairs.start) Json::AppendComma(out);
        yaml_node_t* keyNode = yaml_document_get_node(walk.document, pair->key);
        if (keyNode == nullptr) {
            GLOG(Logging::Info, "Yaml parsing error, could not get pNode key");
            return GLOG_FAIL(Status::InvalidState);
        }
        Status status = WriteNode(walk, keyNode, true);
        if (status != Status::Success) return status;
        yaml_node_t* valueNode = yaml_document_get_node(walk.document, pair->value);
        if (valueNode == nullptr) {
            GLOG(Logging::Info, "Yaml parsing error, could not get pNode value");
            return GLOG_FAIL(Status::InvalidState);
        }
        status = WriteNode(walk, valueNode, false);
        if (status != Status::Success) return status;
    }
    Json::CloseObject(out);
    return Status::Success;
}

// Appends one node (commas are placed by the caller).
Status WriteNode(Walk& walk, yaml_node_t* node, bool key) {
    if (walk.out->size() > walk.limit) {
        GLOG(Logging::Error, "Yaml document expands beyond %zu bytes of JSON text", walk.limit);
        return GLOG_FAIL(Status::InvalidState);
    }
    switch (node->type) {
        case YAML_NO_NODE:
            GLOG(Logging::Info, "Invalid yaml node found while parsing document");
            return Status::Success;
        case YAML_SCALAR_NODE:
            WriteScalar(walk.out,
                        std::string_view(reinterpret_cast<const char*>(node->data.scalar.value),
                                         node->data.scalar.length),
                        node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE, key, false);
            return Status::Success;
        case YAML_SEQUENCE_NODE:
        case YAML_MAPPING_NODE: break;
        default: return GLOG_FAIL(Status::InvalidState);
    }
    if (key) {
        // JSON keys are texts: a collection as a key cannot be written.
        GLOG(Logging::Info, "Yaml mapping key is not a scalar");
        return GLOG_FAIL(Status::InvalidState);
    }
    const size_t id = static_cast<size_t>(node - walk.document->nodes.start) + 1;
    if (id >= walk.onPath.size()) {
        return GLOG_FAIL(Status::InvalidState);
    }
    if (walk.onPath[id] != 0) {
        GLOG(Logging::Error, "Yaml alias refers to a node that encloses it");
        return GLOG_FAIL(Status::InvalidState);
    }
    if (walk.depth >= kMaxDepth) {
        GLOG(Logging::Error, "Yaml nesting deeper than %u levels", kMaxDepth);
        return GLOG_FAIL(Status::InvalidState);
    }
    walk.onPath[id] = 1;
    ++walk.depth;
    const Status status =
        node->type == YAML_SEQUENCE_NODE ? WriteSequence(walk, node) : WriteMapping(walk, node);
    --walk.depth;
    walk.onPath[id] = 0;
    return status;
}

// The status of a failed libyaml call, logged with where in the text it failed. The reader's
// errors (bad UTF-8, control characters) carry only a byte offset, not a mark: their line and
// column are counted from the text up to that offset.
Status ParserFailure(const yaml_parser_t& parser, const uint8_t* text, size_t length) {
    if (parser.error == YAML_MEMORY_ERROR) {
        GLOG(Logging::Error, "Yaml parser ran out of memory");
        return GLOG_FAIL(Status::OutOfMemory);
    }
    size_t line = parser.problem_mark.line;
    size_t column = parser.problem_mark.column;
    if (parser.error == YAML_READER_ERROR) {
        line = 0;
        column = 0;
        const size_t end = parser.problem_offset < length ? parser.problem_offset : length;
        for (size_t i = 0; i < end; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 0;
            } else if ((text[i] & 0xC0) != 0x80) {
                // Columns count characters, as libyaml's marks do: UTF-8 continuation bytes
                // are part of the character before them.
                ++column;
            }
        }
    }
    // libyaml's problem texts are fixed phrases: they never quote the policy.
    GLOG(Logging::Error, "Yaml syntax error (%s) at line %zu, column %zu",
         parser.problem != nullptr ? parser.problem : "unknown", line + 1, column + 1);
    return GLOG_FAIL(Status::InvalidState);
}

// libyaml's initialisation fails only when it cannot allocate its buffers.
Status InitializeFailure() {
    GLOG(Logging::Error, "Yaml parser ran out of memory");
    return GLOG_FAIL(Status::OutOfMemory);
}

// libyaml's scanner checks every open flow level at every token, so text nested thousands of
// levels deep takes quadratic time to load. This pass reads the events alone and stops at the
// first collection nested beyond kMaxDepth, before the loader sees the text.
Status CheckNesting(const uint8_t* text, size_t length) {
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) return InitializeFailure();
    yaml_parser_set_input_string(&parser, text, length);
    Status status = Status::Success;
    uint32_t depth = 0;
    for (bool end = false; !end && status == Status::Success;) {
        yaml_event_t event;
        if (yaml_parser_parse(&parser, &event) == 0) {
            status = ParserFailure(parser, text, length);
            break;
        }
        switch (event.type) {
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT:
                if (++depth > kMaxDepth) {
                    GLOG(Logging::Error, "Yaml nesting deeper than %u levels", kMaxDepth);
                    status = GLOG_FAIL(Status::InvalidState);
                }
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: --depth; break;
            case YAML_STREAM_END_EVENT: end = true; break;
            default: break;
        }
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    return status;
}

size_t AddSaturating(size_t a, size_t b) noexcept {
    return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b;
}

// What a loaded document itself holds: every node once, with its scalar text or one unit for
// each item or pair it refers to, however many places refer to it. Comments, indentation and
// other layout are no part of it, so padding a document with them buys its aliases no room.
// Each node's JSON text is at most a few bytes per unit, far below the budget's factor.
size_t ContentSize(const yaml_document_t& document) noexcept {
    size_t total = 0;
    for (const yaml_node_t* node = document.nodes.start; node < document.nodes.top; ++node) {
        size_t units = 1;
        switch (node->type) {
            case YAML_SCALAR_NODE: units += node->data.scalar.length; break;
            case YAML_SEQUENCE_NODE:
                units += static_cast<size_t>(node->data.sequence.items.top - node->data.sequence.items.start);
                break;
            case YAML_MAPPING_NODE:
                units += static_cast<size_t>(node->data.mapping.pairs.top - node->data.mapping.pairs.start);
                break;
            default: break;
        }
        total = AddSaturating(total, units);
    }
    return total;
}

// The parser and the loaded document, released however the conversion ends.
struct ParserGuard {
    yaml_parser_t* parser;
    ~ParserGuard() { yaml_parser_delete(parser); }
};
struct DocumentGuard {
    yaml_document_t* document;
    ~DocumentGuard() { yaml_document_delete(document); }
};

}  // namespace

size_t JsonBudget(size_t inputSize) noexcept {
    if (inputSize > (std::numeric_limits<size_t>::max() - kBudgetFloor) / kBudgetFactor) {
        return std::numeric_limits<size_t>::max();
    }
    return kBudgetFloor + kBudgetFactor * inputSize;
}

bool NumberText(std::string_view text, std::string* out) {
    if (text.empty()) return false;
    int64_t integer = 0;
    if (text.starts_with("0x")) {
        if (!ParseRadix(text.substr(2), 16, &integer)) return false;
        *out = std::to_string(integer);
        return true;
    }
    if (text.starts_with("0b")) {
        if (!ParseRadix(text.substr(2), 2, &integer)) return false;
        *out = std::to_string(integer);
        return true;
    }
    std::string_view body = text;
    bool negative = false;
    if (body[0] == '+') {
        body.remove_prefix(1);
    } else if (body[0] == '-') {
        negative = true;
        body.remove_prefix(1);
    }
    if (body.empty()) return false;
    bool point = false;
    bool exponent = false;
    bool exponentSign = false;
    for (const char c : body) {
        if (IsDigit(c)) continue;
        if (c == '.' && !point) {
            point = true;
        } else if ((c == 'e' || c == 'E') && !exponent) {
            exponent = true;
        } else if ((c == '+' || c == '-') && exponent && !exponentSign) {
            exponentSign = true;
        } else {
            return false;
        }
    }
    std::string candidate;
    if (point || exponent) {
        double value = 0;
        if (!StreamReadDouble(text[0] == '+' ? body : text, &value)) return false;
        if (!FixedText(value, &candidate)) return false;
    } else if (!negative && body[0] == '0') {
        // At most seven characters, a leading "+" counted.
        if (text.size() > 7 || !ParseRadix(body, 8, &integer)) return false;
        candidate = std::to_string(integer);
    } else {
        candidate.assign(negative ? text : body);
    }
    if (!IsKeptJsonNumber(candidate)) return false;
    *out = std::move(candidate);
    return true;
}

void WriteScalar(std::string* out, std::string_view text, bool plain, bool key, bool comma) {
    if (key) {
        Json::AppendKey(out, text);
        return;
    }
    // Only texts of up to five characters can be one of the literal words.
    char lower[5];
    const size_t lowerLength = text.size() <= sizeof(lower) ? text.size() : 0;
    for (size_t i = 0; i < lowerLength; ++i) {
        const char c = text[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view folded(lower, lowerLength);
    std::string number;
    if (lowerLength != 0 && (folded == "~" || folded == "null")) {
        Json::AppendNull(out);
    } else if (text.empty()) {
        if (plain) {
            Json::AppendNull(out);
        } else {
            Json::AppendString(out, text);
        }
    } else if (lowerLength != 0 && (folded == "true" || folded == "false")) {
        Json::AppendBool(out, folded == "true");
    } else if (NumberText(text, &number)) {
        out->append(number);
    } else {
        Json::AppendString(out, text);
    }
    if (comma) Json::AppendComma(out);
}

Status ParseToJson(const Buffer& yaml, std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const size_t length = yaml.IsNulTerminated() ? yaml.Size() - 1 : yaml.Size();
    // The policy carries credentials and keys: its size only.
    GLOG(Logging::Trace, "Parsing Yaml Buffer: %zu bytes", length);
    Status status = CheckNesting(yaml.Data(), length);
    if (status != Status::Success) return status;
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) return InitializeFailure();
    const ParserGuard parserGuard{&parser};
    yaml_parser_set_input_string(&parser, yaml.Data(), length);

    // The whole stream never writes more than the budget of its full text; each document no
    // more than the budget of its own content.
    const size_t streamLimit = AddSaturating(out->size(), JsonBudget(length));
    try {
        for (;;) {
            yaml_document_t document;
            if (yaml_parser_load(&parser, &document) == 0) {
                // libyaml has already released the document.
                status = ParserFailure(parser, yaml.Data(), length);
                break;
            }
            const DocumentGuard documentGuard{&document};
            yaml_node_t* root = yaml_document_get_root_node(&document);
            if (root == nullptr) break;
            Walk walk;
            walk.document = &document;
            walk.out = out;
            const size_t content = ContentSize(document);
            walk.limit =
                std::min(streamLimit, AddSaturating(out->size(), JsonBudget(std::min(content, length))));
            walk.onPath.assign(static_cast<size_t>(document.nodes.top - document.nodes.start) + 1, 0);
            status = WriteNode(walk, root, false);
            // A document that could not be written leaves incomplete text, which a later
            // document could otherwise complete: the whole conversion fails.
            if (status != Status::Success) {
                GLOG_STATUS(status);
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        // The text written so far is as incomplete as after any other failure.
        GLOG(Logging::Error, "Out of memory converting Yaml document");
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return status;
}

Status BufferToJson(const Buffer& yaml, Buffer* out) {
    Status status = Status::Success;
    try {
        std::string json;
        status = ParseToJson(yaml, &json);
        if (status == Status::Success) status = out->Assign(json.data(), json.size());
    } catch (const std::bad_alloc&) {
        status = Status::OutOfMemory;
    }
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status FileToJson(const Unicode& path, Buffer* out) {
    Buffer text;
    Status status = PolicyFile::Read(path, &text);
    if (status == Status::Success) status = BufferToJson(text, out);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status LoadBuffer(const Buffer& yaml, Map& target) {
    Buffer json;
    Status status = BufferToJson(yaml, &json);
    if (status == Status::Success) {
        try {
            status = target.FromJsonBuffer(json);
        } catch (const std::bad_alloc&) {
            status = Status::OutOfMemory;
        }
    }
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status LoadFile(const Unicode& path, Map& target) {
    Buffer text;
    Status status = PolicyFile::Read(path, &text);
    if (status != Status::Success) return GLOG_FAIL(status);
    return LoadBuffer(text, target);
}

}  // namespace gardelin::YamlLib
