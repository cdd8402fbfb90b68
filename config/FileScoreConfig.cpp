// The "fileScore" section reader: malware scoring mode, threshold and quarantine.
#include <cstdio>
#include <string>

#include "config/Artifacts.h"
#include "config/Config.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "config/SectionReaderSupport.h"
#include "foundation/Logging.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "FileScoreConfig";

using SectionReaderSupport::YesNo;

}  // namespace

Status FileScoreConfig::Read(const Map& document, Map& policyResponse) {
    // The mode is compared exactly here, unlike the kernel and events readers: a mode this
    // reader does not know is reported rather than guessed at.
    std::string mode = "off";
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetWindowsString(document, policyResponse, SectionReaderSupport::kMalwareModeKey, &mode,
                                   true);
    detect = false;
    prevent = false;
    if (mode == "prevent") {
        detect = true;
        prevent = true;
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(policyResponse, PolicyAction::ReadMalwareConfig,
                                        "Successfully read malware prevent configuration",
                                        ActionStatus::Success);
    } else if (mode == "detect") {
        detect = true;
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(policyResponse, PolicyAction::ReadMalwareConfig,
                                        "Successfully read malware detect configuration",
                                        ActionStatus::Success);
    } else if (mode == "off" || mode == "false") {
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(policyResponse, PolicyAction::ReadMalwareConfig,
                                        "Successfully read malware off configuration", ActionStatus::Success);
    } else {
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(policyResponse, PolicyAction::ReadMalwareConfig,
                                        "Unknown malware configuration mode: " + mode, ActionStatus::Failure);
    }

    threshold = "normal";
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetWindowsString(document, policyResponse, "advanced.malware.threshold", &threshold, true);
    quarantine = true;
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetWindowsBool(document, policyResponse, "advanced.malware.quarantine", &quarantine, true);

    for (const char* identifier : kModelArtifacts) {
        if (!Artifacts::IsArtifactAvailable(ArtifactKind::Global, Unicode(identifier))) {
            char message[128];
            std::snprintf(message, sizeof(message), "No available model artifact (%s)", identifier);
            // Fails only when the response map cannot be written.
            (void)Response::SetActionResult(policyResponse, PolicyAction::ReadMalwareConfig, message,
                                            ActionStatus::Failure);
            break;
        }
    }

    GLOG(Logging::Info, "Read malware config:");
    GLOG(Logging::Info, "    PE detection:         %s", YesNo(detect));
    GLOG(Logging::Info, "    PE prevention:        %s", YesNo(prevent));
    GLOG(Logging::Info, "    Quaratine on prevent: %s", YesNo(quarantine));
    GLOG(Logging::Info, "    Threshold:            %s", threshold.c_str());
    return Status::Success;
}

}  // namespace gardelin
