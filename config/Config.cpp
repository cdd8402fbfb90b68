// Typed access to policy keys, strict mode and the URL helpers.
#include "config/Config.h"

#include <algorithm>
#include <array>

#include "config/Response.h"
#include "datamodel/Vector.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/Utils.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Config";

// Keys that strict mode "normal" lets go missing: the advanced settings of every platform and
// the diagnostic settings (which only the diagnostic artifact provides).
constexpr std::array<std::string_view, 4> kNormalModeExempt = {
    "inputs[0].policy.windows.advanced.",
    "inputs[0].policy.mac.advanced.",
    "inputs[0].policy.linux.advanced.",
    "diagnostic.",
};

// Settings that are not this agent's: other platforms' policies, and the diagnostic
// settings, which come from an artifact.
constexpr std::array<std::string_view, 3> kNotOurs = {
    "inputs[0].policy.mac",
    "inputs[0].policy.linux",
    "diagnostic",
};

// Keys read outside the section readers: the process mitigations, which the agent's host
// switches at its start from the policy document.
constexpr std::array<std::string_view, 1> kReadElsewhere = {
    "inputs[0].policy.windows.advanced.mitigations",
};

// The longest value text an invalid-value line quotes.
constexpr size_t kMaxQuotedValue = 80;

thread_local Config::KeyLedger* t_ledger = nullptr;

template <typename T>
using PathReader = Status (*)(const Map&, std::string_view, T*);

// One component of a dotted path: a key and an optional index.
bool SplitComponent(std::string_view text, std::string_view* key, bool* indexed, size_t* index) {
    *indexed = false;
    const size_t open = text.find('[');
    if (open == std::string_view::npos || text.back() != ']' || open == 0) {
        *key = text;
        return true;
    }
    size_t value = 0;
    for (char c : text.substr(open + 1, text.size() - open - 2)) {
        if (c < '0' || c > '9' || value > 100000000) return false;
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    *key = text.substr(0, open);
    *indexed = true;
    *index = value;
    return true;
}

// The value at the path; when the walk stops at a value that is no map (or list) though the
// path goes on, that value and its path. Null when the path leads nowhere.
const Base* FindDeepest(const Map& document, std::string_view path, std::string* reached) {
    const Base* at = &document;
    reached->clear();
    while (!path.empty()) {
        const size_t dot = path.find('.');
        std::string_view key;
        bool indexed = false;
        size_t index = 0;
        if (!SplitComponent(path.substr(0, dot), &key, &indexed, &index)) return nullptr;
        if (at->Type() != ValueType::Map) return at;
        const Base* next = static_cast<const Map*>(at)->Find(key);
        if (next == nullptr) return nullptr;
        std::string step = (reached->empty() ? "" : ".") + std::string(key);
        if (indexed) {
            if (next->Type() != ValueType::Vector) {
                *reached += step;
                return next;
            }
            next = static_cast<const Vector*>(next)->Get(index);
            if (next == nullptr) return nullptr;
            step += "[" + std::to_string(index) + "]";
        }
        *reached += step;
        at = next;
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    return at;
}

std::string Quote(const Base& value) {
    std::string text;
    if (value.WriteJson(&text) != Status::Success) text = "?";
    if (text.size() > kMaxQuotedValue) text = text.substr(0, kMaxQuotedValue) + "...";
    return text;
}

// A key present with a value of another type: named with what was expected and what is there.
bool ReportInvalidValue(const Map& document, const std::string& key, const char* expected) {
    std::string reached;
    const Base* value = FindDeepest(document, key, &reached);
    // An empty YAML value ("mode:") says nothing: it reads as missing.
    if (value == nullptr || value->Type() == ValueType::Null) return false;
    // The walk stopped early: the value in the way should have been a map.
    const bool inTheWay = reached != key;
    const std::string text = "Invalid value for " + (inTheWay ? reached : key) + ": expected " +
                             (inTheWay ? std::string("map") : std::string(expected)) + ", found " + Quote(*value);
    GLOG(Logging::Error, "%s", text.c_str());
    if (t_ledger != nullptr) t_ledger->invalid.push_back(text);
    return true;
}

// Reads the value into a temporary so that the caller's output (its default) is only replaced
// by a value that was found.
template <typename T>
Status ReadKey(PathReader<T> reader, const char* expected, const Map& document, Map& policyResponse,
               const std::string& key, T* out, bool logMissing) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (t_ledger != nullptr) t_ledger->read.insert(key);
    T value{};
    const Status read = reader(document, key, &value);
    if (read == Status::Success) {
        *out = std::move(value);
        // Debug, not info: a policy apply reads some two hundred keys, and a console that
        // lists each one hides what the start-up has to say.
        GLOG(Logging::Debug, "field (%s) found in config", key.c_str());
        return Status::Success;
    }
    // Not missing but of another type: a mistake to name, never a silent default.
    if (read != Status::NotFound && ReportInvalidValue(document, key, expected)) {
        return GLOG_FAIL(Status::InvalidConfiguration);
    }
    if (logMissing) {
        // A key left to its default is the common case; strict mode names the ones that matter.
        GLOG(Logging::Debug, "field (%s) not found in config", key.c_str());
        Config::ApplyStrictMode(document, key, policyResponse);
    }
    return GLOG_FAIL(Status::InvalidConfiguration);
}

Status ReadMapByPath(const Map& document, std::string_view path, Map* out) {
    return Map::GetMapByPath(document, path, out);
}

const char* ArtifactPrefix(int32_t kind) {
    switch (kind) {
        case 1: return Config::kGlobalArtifactPrefix;
        case 2: return Config::kUserArtifactPrefix;
        default: return nullptr;
    }
}

}  // namespace

namespace Config {

Status GetU32(const Map& document, Map& policyResponse, const std::string& key, uint32_t* out,
              bool logMissing) {
    return ReadKey<uint32_t>(&Map::GetU32ByPath, "unsigned integer", document, policyResponse, key, out, logMissing);
}

Status GetString(const Map& document, Map& policyResponse, const std::string& key, std::string* out,
                 bool logMissing) {
    return ReadKey<std::string>(&Map::GetStringByPath, "string", document, policyResponse, key, out, logMissing);
}

Status GetUnicode(const Map& document, Map& policyResponse, const std::string& key, Unicode* out,
                  bool logMissing) {
    return ReadKey<Unicode>(&Map::GetUnicodeByPath, "string", document, policyResponse, key, out, logMissing);
}

Status GetBool(const Map& document, Map& policyResponse, const std::string& key, bool* out, bool logMissing) {
    return ReadKey<bool>(&Map::GetBoolByPath, "boolean", document, policyResponse, key, out, logMissing);
}

Status GetMap(const Map& document, Map& policyResponse, const std::string& key, Map* out, bool logMissing) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    // A Map cannot be read into a temporary and moved without giving up the caller's table,
    // so read into a view first and hand it over only when found.
    Map value;
    const Status status = ReadKey<Map>(&ReadMapByPath, "map", document, policyResponse, key, &value, logMissing);
    if (status == Status::Success) *out = std::move(value);
    return status;
}

Status GetWindowsU32(const Map& document, Map& policyResponse, const std::string& key, uint32_t* out,
                     bool logMissing) {
    const Status status = GetU32(document, policyResponse, kWindowsPrefix + key, out, logMissing);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status GetWindowsBool(const Map& document, Map& policyResponse, const std::string& key, bool* out,
                      bool logMissing) {
    const Status status = GetBool(document, policyResponse, kWindowsPrefix + key, out, logMissing);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status GetWindowsString(const Map& document, Map& policyResponse, const std::string& key, std::string* out,
                        bool logMissing) {
    const Status status = GetString(document, policyResponse, kWindowsPrefix + key, out, logMissing);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status GetWindowsUnicode(const Map& document, Map& policyResponse, const std::string& key, Unicode* out,
                         bool logMissing) {
    const Status status = GetUnicode(document, policyResponse, kWindowsPrefix + key, out, logMissing);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status GetArtifactU32(const Map& document, Map& policyResponse, const std::string& key, uint32_t* out,
                      int32_t kind) {
    const char* prefix = ArtifactPrefix(kind);
    const Status status = prefix == nullptr ? Status(Status::UnexpectedFailure)
                                            : GetU32(document, policyResponse, prefix + key, out, true);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status GetArtifactString(const Map& document, Map& policyResponse, const std::string& key, std::string* out,
                         int32_t kind) {
    const char* prefix = ArtifactPrefix(kind);
    const Status status = prefix == nullptr ? Status(Status::UnexpectedFailure)
                                            : GetString(document, policyResponse, prefix + key, out, true);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status GetArtifactUnicode(const Map& document, Map& policyResponse, const std::string& key, Unicode* out,
                          int32_t kind) {
    const char* prefix = ArtifactPrefix(kind);
    const Status status = prefix == nullptr ? Status(Status::UnexpectedFailure)
                                            : GetUnicode(document, policyResponse, prefix + key, out, true);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

void ApplyStrictMode(const Map& document, const std::string& missingKey, Map& policyResponse) {
    // Read through the path reader itself: this read must neither log nor come back here.
    Unicode value;
    if (Map::GetUnicodeByPath(document, kStrictModeKey, &value) != Status::Success) return;
    const std::string mode = value.GetUtf8(true);

    bool warn = false;
    if (Utils::EqualsIgnoreCase(mode, "advanced")) {
        warn = true;
    } else if (Utils::EqualsIgnoreCase(mode, "normal")) {
        warn = true;
        for (std::string_view prefix : kNormalModeExempt) {
            if (Strings::StartsWith(missingKey, std::string(prefix))) warn = false;
        }
    } else if (Utils::EqualsIgnoreCase(mode, "false") || Utils::EqualsIgnoreCase(mode, "off")) {
        warn = false;
    } else {
        GLOG(Logging::Notice, "Unknown strict mode (%s), ignoring", mode.c_str());
    }
    if (warn) {
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(policyResponse, PolicyAction::LoadConfig,
                                        "Strict mode failure, missing " + missingKey, ActionStatus::Warning);
    }
}

KeyLedgerScope::KeyLedgerScope(KeyLedger* ledger) : previous_(t_ledger) { t_ledger = ledger; }

KeyLedgerScope::~KeyLedgerScope() { t_ledger = previous_; }

void NoteKeyRead(const std::string& key) {
    if (t_ledger != nullptr) t_ledger->read.insert(key);
}

std::vector<std::string> UnreadKeys(const Map& document, const std::set<std::string>& read) {
    // A value where a section belongs is named as invalid by the read below it.
    const auto readBelow = [&read](const std::string& path) {
        for (const char next : {'.', '['}) {
            const std::string below = path + next;
            const auto it = read.lower_bound(below);
            if (it != read.end() && it->compare(0, below.size(), below) == 0) return true;
        }
        return false;
    };
    // A path is covered when it, or a path above it, was read.
    const auto covered = [&read](const std::string& path) {
        for (size_t end = 0; end != std::string::npos;) {
            end = path.find_first_of(".[", end + 1);
            const std::string prefix = path.substr(0, end);
            if (read.count(prefix) != 0) return true;
            if (std::find(kReadElsewhere.begin(), kReadElsewhere.end(), prefix) != kReadElsewhere.end()) return true;
        }
        return false;
    };
    const auto notOurs = [](const std::string& path) {
        return std::any_of(kNotOurs.begin(), kNotOurs.end(), [&path](std::string_view prefix) {
            return path.compare(0, prefix.size(), prefix) == 0 &&
                   (path.size() == prefix.size() || path[prefix.size()] == '.' || path[prefix.size()] == '[');
        });
    };
    std::vector<std::string> unread;
    // An explicit stack: the document is outside input and may nest deeply.
    struct Pending {
        const Base* value;
        std::string path;
    };
    std::vector<Pending> stack{{&document, ""}};
    while (!stack.empty()) {
        Pending item = std::move(stack.back());
        stack.pop_back();
        if (!item.path.empty() && (notOurs(item.path) || covered(item.path))) continue;
        std::vector<Pending> children;
        if (item.value->Type() == ValueType::Map) {
            (void)static_cast<const Map*>(item.value)->ForEach([&](const std::string& key, const SharedHandle<Base>& child) {
                if (child) children.push_back({child.Get(), item.path.empty() ? key : item.path + "." + key});
                return Status(Status::Success);
            });
        } else if (item.value->Type() == ValueType::Vector) {
            const auto& elements = static_cast<const Vector*>(item.value)->Elements();
            for (size_t i = 0; i < elements.size(); ++i) {
                if (elements[i]) children.push_back({elements[i].Get(), item.path + "[" + std::to_string(i) + "]"});
            }
        }
        if (children.empty()) {
            if (!item.path.empty() && !readBelow(item.path)) unread.push_back(item.path);
            continue;
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
    }
    return unread;
}

Status BuildBaseUrl(Unicode* out, const std::string& protocol, const std::string& host,
                    const std::string& path) {
    if (out == nullptr || host.empty()) return GLOG_FAIL(Status::InvalidParameter);
    const bool hasScheme = Strings::StartsWith(host, "https://") || Strings::StartsWith(host, "http://");
    Unicode url(hasScheme ? host : protocol + "://" + host);
    (void)RemoveTrailingSlashes(url);  // never fails
    if (!path.empty()) {
        std::string text = url.GetUtf8(true);
        if (path.front() != '/') text += '/';
        text += path;
        url = Unicode(text);
    }
    (void)RemoveTrailingSlashes(url);  // never fails
    *out = std::move(url);
    return Status::Success;
}

Status RemoveTrailingSlashes(Unicode& text) {
    std::string utf8 = text.GetUtf8(true);
    if (utf8.empty() || utf8.back() != '/') return Status::Success;
    while (!utf8.empty() && utf8.back() == '/') {
        GLOG(Logging::Debug, "Removing trailing / from (%s)", utf8.c_str());
        utf8.pop_back();
    }
    text = Unicode(utf8);
    return Status::Success;
}

}  // namespace Config
}  // namespace gardelin
