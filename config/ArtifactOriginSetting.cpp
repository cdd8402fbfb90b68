// The default global artifact origin: built-in value and its state-directory setting.
#include "config/ArtifactOriginSetting.h"

#include <cerrno>

#include "config/Configuration.h"
#include "foundation/Logging.h"
#include "foundation/Utils.h"
#include "platform/StateSetting.h"

namespace gardelin::ArtifactSettings {
namespace {

constexpr char kLogSource[] = "Artifacts";

bool HasPrefix(const std::string& text, const char* prefix) {
    const std::string head = text.substr(0, std::char_traits<char>::length(prefix));
    return Utils::EqualsIgnoreCase(head, prefix);
}

bool IsOriginForm(const std::string& text) {
    if (text.empty() || text.size() > kMaxOriginLength) return false;
    size_t scheme = 0;
    if (HasPrefix(text, "https://")) {
        scheme = 8;
    } else if (HasPrefix(text, "http://")) {
        scheme = 7;
    } else {
        return false;
    }
    if (text.size() == scheme) return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) return false;
    }
    return true;
}

}  // namespace

Status GetDefaultArtifactOrigin(std::string* origin) {
    if (origin == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string content;
    std::string refusal;
    const Platform::Errno error =
        Platform::ReadStateSetting(kOriginFileName, "artifact origin", kMaxOriginLength + 1, &content, &refusal);
    if (error == ENOENT) {
        *origin = Configuration::kDefaultGlobalArtifactOrigin;
        return Status::Success;
    }
    if (error != 0) {
        GLOG(Logging::Error, "%s", refusal.c_str());
        return GLOG_FAIL(Status::InvalidConfiguration);
    }
    if (!content.empty() && content.back() == '\n') content.pop_back();
    if (!content.empty() && content.back() == '\r') content.pop_back();
    if (!IsOriginForm(content)) {
        GLOG(Logging::Error, "Refusing artifact origin %s: it is not one http or https URL of at most %zu characters",
             kOriginFileName, kMaxOriginLength);
        return GLOG_FAIL(Status::InvalidConfiguration);
    }
    while (content.size() > 1 && content.back() == '/') content.pop_back();
    *origin = std::move(content);
    return Status::Success;
}

}  // namespace gardelin::ArtifactSettings
