#include "host/PendingPlugins.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "config/Policy.h"
#include "config/Response.h"
#include "foundation/Logging.h"

namespace gardelin::PendingPlugins {
namespace {

constexpr char kLogSource[] = "PendingPlugins";

// A section, the component that will own it, and the actions its callback records on every
// apply.
struct PendingSection {
    std::string_view plugin;
    std::string_view component;
    std::vector<int32_t> actions;
};

const std::vector<PendingSection>& Sections() {
    static const std::vector<PendingSection> sections = {
        {"fileScore", "malware scoring", {PolicyAction::ConfigureMalware, PolicyAction::LoadMalwareModel}},
        {"ransomware", "ransomware protection", {PolicyAction::ConfigureDiagnosticRansomware}},
        {"osintegration", "Security Center integration", {PolicyAction::ConfigureAntivirusRegistration}},
    };
    return sections;
}

const PendingSection* FindSection(std::string_view plugin) {
    for (const PendingSection& section : Sections()) {
        if (section.plugin == plugin) return &section;
    }
    return nullptr;
}

Status RecordPending(const PendingSection& section, Map* policyResponse) {
    if (policyResponse == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const std::string message =
        "Settings accepted; " + std::string(section.component) + " is not part of this build";
    for (int32_t action : section.actions) {
        (void)Response::SetActionResult(*policyResponse, action, message, ActionStatus::Success);
    }
    return Status::Success;
}

}  // namespace

PluginEntryPoints Make(std::string name) {
    const PendingSection* section = FindSection(name);
    PluginEntryPoints entryPoints = MakeStubPlugin(std::move(name));
    if (section == nullptr) return entryPoints;
    entryPoints.init = [section](PluginContext*, const char* arguments) -> Status {
        if (arguments == nullptr) return GLOG_FAIL(Status::InvalidParameter);
        const ConfigCallback callback = [section](SharedHandle<ConfigSection>, ArtifactContents*,
                                                  Map* policyResponse) {
            return RecordPending(*section, policyResponse);
        };
        const Status status = Config::RegisterCallback(std::string(section->plugin), callback, false);
        if (status != Status::Success) return GLOG_FAIL(status);
        return Status::Success;
    };
    return entryPoints;
}

}  // namespace gardelin::PendingPlugins
