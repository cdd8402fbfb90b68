// The "logging" section reader: the level of each log handler.
#include <string>

#include "config/Config.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "foundation/Logging.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "LoggingConfig";

constexpr char kAgentLevelKey[] = "pellory.agent.logging.level";
constexpr char kAdvancedPrefix[] = "advanced.logging.";

// A level of "false" or "off" (any case) means the policy gives none, so an earlier value
// stays in place: -237 "Feature is disabled".
Status CheckLevel(const Unicode& level) {
    if (level.Equals(Unicode("false"), Unicode::CaseMode::IgnoreCase) ||
        level.Equals(Unicode("off"), Unicode::CaseMode::IgnoreCase)) {
        return GLOG_FAIL(Status::FeatureDisabled);
    }
    return Status::Success;
}

}  // namespace

Status LoggingConfig::Read(const Map& document, Map& policyResponse) {
    levels.clear();

    Unicode level;
    if (Config::GetUnicode(document, policyResponse, kAgentLevelKey, &level, true) == Status::Success &&
        CheckLevel(level) == Status::Success) {
        levels[Unicode("file")] = level;
    }

    for (const char* handler : kHandlers) {
        Unicode handlerLevel;
        if (Config::GetWindowsUnicode(document, policyResponse, std::string(kAdvancedPrefix) + handler,
                                      &handlerLevel, true) == Status::Success &&
            CheckLevel(handlerLevel) == Status::Success) {
            levels[Unicode(handler)] = handlerLevel;
        }
    }

    GLOG(Logging::Info, "Read Logging config:");
    for (const auto& [handler, handlerLevel] : levels) {
        GLOG(Logging::Info, "    %s: %s", handler.GetUtf8(true).c_str(), handlerLevel.GetUtf8(true).c_str());
    }

    // Fails only when the response map cannot be written.
    (void)Response::SetActionResult(policyResponse, PolicyAction::ReadLoggingConfig,
                                    "Successfully read logging configuration", ActionStatus::Success);
    return Status::Success;
}

}  // namespace gardelin
