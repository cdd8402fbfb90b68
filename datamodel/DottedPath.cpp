// Dotted-path access: Map::GetStringByPath, Map::GetMapByPath and the boolean, uint32 and
// Unicode readers.
//
// A path is a byte string of components separated by "."; a component is a key, optionally
// followed by an index in square brackets ("inputs[0].policy.windows.malware.mode"). Paths
// come from configuration and messages, so the walk is a loop over the text (no recursion)
// and refuses paths of more than kMaxComponents components.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "datamodel/Map.h"
#include "foundation/Logging.h"
#include "foundation/StringC.h"
#include "foundation/Unicode.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "CorvaneTelemetry";

// The deepest path accepted; no tree the agent builds or reads nests deeper.
constexpr size_t kMaxComponents = 256;

struct Component {
    std::string_view key;
    bool indexed = false;
    uint32_t index = 0;
};

// Reads a key and its optional index. An index is recognised only when the component has
// a "[" before its first "]" with something between them; then "[" must not be first, "]"
// must be last and the text between them a decimal number. Anything else with brackets is
// a key taken literally ("a[]", "a]b[").
Status ParseComponent(std::string_view text, Component* out) {
    const size_t open = text.find('[');
    const size_t close = text.find(']');
    if (open == std::string_view::npos || close == std::string_view::npos || open > close ||
        close - open < 2) {
        out->key = text;
        out->indexed = false;
        return Status::Success;
    }
    if (open == 0 || close != text.size() - 1) return GLOG_FAIL(Status::InvalidParameter);
    const std::string_view digits = text.substr(open + 1, close - open - 1);
    uint32_t index = 0;
    const Status status = StringC::ParseUint32(digits.data(), digits.size(), &index);
    if (status != Status::Success) return GLOG_FAIL(status);
    out->key = text.substr(0, open);
    out->indexed = true;
    out->index = index;
    return Status::Success;
}

// Walks every component but the last, leaving `*at` pointing at the map that holds the
// last one (`*view` keeps the nested maps reached on the way) and `*last` its component.
// A lookup's own failure is returned as it is: an absent key quietly, a value of another
// class logged by the Map.
Status WalkToLast(const Map& map, std::string_view path, Map* view, const Map** at, Component* last) {
    *at = &map;
    for (size_t components = 1;; ++components) {
        if (components > kMaxComponents) return GLOG_FAIL(Status::InvalidParameter);
        const size_t dot = path.find('.');
        Component component;
        Status status = ParseComponent(path.substr(0, dot), &component);
        if (status != Status::Success) return status;
        if (dot == std::string_view::npos) {
            *last = component;
            return Status::Success;
        }
        Map next;
        status = component.indexed ? (*at)->GetMapAt(component.key, component.index, &next)
                                   : (*at)->GetMap(component.key, &next);
        if (status != Status::Success) return status;
        if (dot == path.size() - 1) return GLOG_FAIL(Status::InvalidParameter);
        view->MoveFrom(next);
        *at = view;
        path.remove_prefix(dot + 1);
    }
}

// The walk shared by the scalar readers: `read(at, key)` or `readAt(at, key, index)` on the
// map holding the last component. The output is written only on success.
template <typename T, typename Read, typename ReadAt>
Status GetScalarByPath(const Map& map, std::string_view path, T* out, Read read, ReadAt readAt) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Map view;
    const Map* at = nullptr;
    Component last;
    Status status = WalkToLast(map, path, &view, &at, &last);
    if (status != Status::Success) return status;
    T value{};
    status = last.indexed ? readAt(*at, last.key, last.index, &value) : read(*at, last.key, &value);
    if (status != Status::Success) return GLOG_FAIL(status);
    *out = std::move(value);
    return Status::Success;
}

}  // namespace

Status Map::GetBoolByPath(const Map& map, std::string_view path, bool* out) {
    return GetScalarByPath(
        map, path, out, [](const Map& m, std::string_view k, bool* o) { return m.GetBool(k, o); },
        [](const Map& m, std::string_view k, size_t i, bool* o) { return m.GetBoolAt(k, i, o); });
}

Status Map::GetU32ByPath(const Map& map, std::string_view path, uint32_t* out) {
    return GetScalarByPath(
        map, path, out, [](const Map& m, std::string_view k, uint32_t* o) { return m.GetU32(k, o); },
        [](const Map& m, std::string_view k, size_t i, uint32_t* o) { return m.GetU32At(k, i, o); });
}

Status Map::GetUnicodeByPath(const Map& map, std::string_view path, Unicode* out) {
    return GetScalarByPath(
        map, path, out, [](const Map& m, std::string_view k, Unicode* o) { return m.GetUnicode(k, o); },
        [](const Map& m, std::string_view k, size_t i, Unicode* o) { return m.GetUnicodeAt(k, i, o); });
}

Status Map::GetStringByPath(const Map& map, std::string_view path, std::string* out) {
    return GetScalarByPath(
        map, path, out, [](const Map& m, std::string_view k, std::string* o) { return m.GetString(k, o); },
        [](const Map& m, std::string_view k, size_t i, std::string* o) { return m.GetStringAt(k, i, o); });
}

Status Map::GetMapByPath(const Map& map, std::string_view path, Map* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Map view;
    const Map* at = nullptr;
    Component last;
    Status status = WalkToLast(map, path, &view, &at, &last);
    if (status != Status::Success) return status;
    // Into a map of our own first: the output may be the map the walk started from.
    Map found;
    status = last.indexed ? at->GetMapAt(last.key, last.index, &found) : at->GetMap(last.key, &found);
    if (status != Status::Success) return GLOG_FAIL(status);
    out->MoveFrom(found);
    return Status::Success;
}

}  // namespace gardelin
