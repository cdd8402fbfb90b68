// Typed access to policy keys, strict mode and the URL helpers.
#include "config/Config.h"

#include <array>

#include "config/Response.h"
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

template <typename T>
using PathReader = Status (*)(const Map&, std::string_view, T*);

// Reads the value into a temporary so that the caller's output (its default) is only replaced
// by a value that was found.
template <typename T>
Status ReadKey(PathReader<T> reader, const Map& document, Map& policyResponse, const std::string& key, T* out,
               bool logMissing) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    T value{};
    if (reader(document, key, &value) == Status::Success) {
        *out = std::move(value);
        GLOG(Logging::Info, "field (%s) found in config", key.c_str());
        return Status::Success;
    }
    if (logMissing) {
        GLOG(Logging::Notice, "field (%s) not found in config", key.c_str());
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
    return ReadKey<uint32_t>(&Map::GetU32ByPath, document, policyResponse, key, out, logMissing);
}

Status GetString(const Map& document, Map& policyResponse, const std::string& key, std::string* out,
                 bool logMissing) {
    return ReadKey<std::string>(&Map::GetStringByPath, document, policyResponse, key, out, logMissing);
}

Status GetUnicode(const Map& document, Map& policyResponse, const std::string& key, Unicode* out,
                  bool logMissing) {
    return ReadKey<Unicode>(&Map::GetUnicodeByPath, document, policyResponse, key, out, logMissing);
}

Status GetBool(const Map& document, Map& policyResponse, const std::string& key, bool* out, bool logMissing) {
    return ReadKey<bool>(&Map::GetBoolByPath, document, policyResponse, key, out, logMissing);
}

Status GetMap(const Map& document, Map& policyResponse, const std::string& key, Map* out, bool logMissing) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    // A Map cannot be read into a temporary and moved without giving up the caller's table,
    // so read into a view first and hand it over only when found.
    Map value;
    const Status status = ReadKey<Map>(&ReadMapByPath, document, policyResponse, key, &value, logMissing);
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
        Response::SetActionResult(policyResponse, PolicyAction::LoadConfig,
                                  "Strict mode failure, missing " + missingKey, ActionStatus::Warning);
    }
}

Status BuildBaseUrl(Unicode* out, const std::string& protocol, const std::string& host,
                    const std::string& path) {
    if (out == nullptr || host.empty()) return GLOG_FAIL(Status::InvalidParameter);
    const bool hasScheme = Strings::StartsWith(host, "https://") || Strings::StartsWith(host, "http://");
    Unicode url(hasScheme ? host : protocol + "://" + host);
    RemoveTrailingSlashes(url);
    if (!path.empty()) {
        std::string text = url.GetUtf8(true);
        if (path.front() != '/') text += '/';
        text += path;
        url = Unicode(text);
    }
    RemoveTrailingSlashes(url);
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
