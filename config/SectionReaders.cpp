// The small section readers: "endUserNotification", "ransomware", "osintegration", "events"
// and "qa".
#include <string>

#include "config/Config.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "config/SectionReaderSupport.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "SectionReaders";

using SectionReaderSupport::IsProtectingMode;
using SectionReaderSupport::TrueFalse;
using SectionReaderSupport::YesNo;

// One popup: "popup.<name>.enabled" and "popup.<name>.message".
void ReadPopup(const Map& document, Map& policyResponse, const std::string& name, const char* title,
               PopupConfig* popup) {
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetWindowsBool(document, policyResponse, "popup." + name + ".enabled", &popup->enabled,
                                 true);
    (void)Config::GetWindowsUnicode(document, policyResponse, "popup." + name + ".message", &popup->message,
                                    true);
    GLOG(Logging::Info, "%s popup config:", title);
    GLOG(Logging::Info, "    enabled:  %s", TrueFalse(popup->enabled));
    GLOG(Logging::Info, "    message:  %s", popup->message.GetUtf8(true).c_str());
}

}  // namespace

Status EndUserNotificationConfig::Read(const Map& document, Map& policyResponse) {
    ReadPopup(document, policyResponse, "malware", "Malware", &malwarePopup);
    ReadPopup(document, policyResponse, "ransomware", "Ransomware", &ransomwarePopup);
    imagePath = InstallLib::GetNotificationImagePath();
    // Fails only when the response map cannot be written.
    (void)Response::SetActionResult(policyResponse, PolicyAction::ReadUserNotificationConfig,
                                    "Succesfully read user notification configuration",
                                    ActionStatus::Success);
    return Status::Success;
}

Status RansomwareConfig::Read(const Map& document, Map& policyResponse) {
    mbrProtection = false;
    canaryDetection = false;
    std::string readMode = "off";
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetString(document, policyResponse, SectionReaderSupport::kRansomwareModeKey, &readMode,
                            true);

    std::string message;
    if (readMode == "detect") {
        mode = "detect";
        mbrProtection = true;
        // Optional key: a missing or wrong one keeps the default.
        (void)Config::GetBool(document, policyResponse, "diagnostic.windows.ransomware.mbr", &mbrProtection,
                              true);
        message = "Successfully read ransomware diagnostic detect configuration";
    } else {
        mode = "off";
        message = "Successfully read ransomware diagnostic off configuration";
    }

    GLOG(Logging::Info, "Ransomware diagnostic config:");
    GLOG(Logging::Info, "    Overall protection mode: %s", mode.c_str());
    GLOG(Logging::Info, "    MBR write protection:    %s", YesNo(mbrProtection));
    GLOG(Logging::Info, "    Canary file detection:   %s", YesNo(canaryDetection));

    if (mode != "off") {
        message += ", mbr is ";
        message += mbrProtection ? "enabled" : "disabled";
    }
    // Fails only when the response map cannot be written.
    (void)Response::SetActionResult(policyResponse, PolicyAction::ReadDiagnosticRansomwareConfig, message,
                                    ActionStatus::Success);
    return Status::Success;
}

Status OsIntegrationConfig::Read(const Map& document, Map& policyResponse) {
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetWindowsBool(document, policyResponse, "antivirus_registration.enabled",
                                 &antivirusRegistration, true);
    // Fails only when the response map cannot be written.
    (void)Response::SetActionResult(policyResponse, PolicyAction::ReadAntivirusRegistrationConfig,
                                    "Successfully read antivirus configuration", ActionStatus::Success);
    return Status::Success;
}

Status EventsConfig::Read(const Map& document, Map& policyResponse) {
    struct EventClass {
        const char* key;
        const char* label;
        bool* capture;
        bool* send;
    };
    // Read in this order; logged in the order of the summary below.
    const EventClass classes[] = {
        {"events.file", "File", &fileCapture, &fileSend},
        {"events.network", "Network", &networkCapture, &networkSend},
        {"events.process", "Process", &processCapture, &processSend},
        {"events.dll_and_driver_load", "Image Load", &imageLoadCapture, &imageLoadSend},
        {"events.dns", "DNS", &dnsCapture, &dnsSend},
        {"events.registry", "Registry", &registryCapture, &registrySend},
        {"events.security", "Security", &securityCapture, &securitySend},
    };
    for (const EventClass& eventClass : classes) {
        *eventClass.capture = false;
        // Optional key: a missing or wrong one keeps the default.
        (void)Config::GetWindowsBool(document, policyResponse, eventClass.key, eventClass.capture, true);
        *eventClass.send = *eventClass.capture;
    }

    // Malware and ransomware protection need these events collected even when the policy
    // does not send them.
    if (!processCapture) {
        std::string malwareMode;
        // Optional key: a missing or wrong one keeps the default.
        (void)Config::GetWindowsString(document, policyResponse, SectionReaderSupport::kMalwareModeKey,
                                       &malwareMode, true);
        if (IsProtectingMode(malwareMode)) {
            processCapture = true;
        }
    }
    std::string ransomwareMode;
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetString(document, policyResponse, SectionReaderSupport::kRansomwareModeKey,
                            &ransomwareMode, true);
    if (Strings::EqualsNoCase(ransomwareMode, "detect")) {
        processCapture = true;
        fileCapture = true;
    }

    GLOG(Logging::Info, "Read events config:");
    const EventClass* summary[] = {&classes[0], &classes[1], &classes[2], &classes[4],
                                   &classes[5], &classes[6], &classes[3]};
    for (const EventClass* eventClass : summary) {
        GLOG(Logging::Info, "    %s (capture): %s", eventClass->label, YesNo(*eventClass->capture));
        GLOG(Logging::Info, "    %s (send): %s", eventClass->label, YesNo(*eventClass->send));
    }

    // Fails only when the response map cannot be written.
    (void)Response::SetActionResult(policyResponse, PolicyAction::ReadEventsConfig,
                                    "Successfully read events configuration", ActionStatus::Success);
    return Status::Success;
}

Status QaConfig::Read(const Map& document, Map& policyResponse) {
    options.clear();
    for (const char* option : kOptions) {
        const std::string key = std::string("advanced.qa.") + option;
        std::string value;
        if (Config::GetWindowsString(document, policyResponse, key, &value, false) == Status::Success) {
            options[option] = std::move(value);
            continue;
        }
        // The options are texts, but YAML reads true, false and plain numbers as such: they
        // keep the text they were written as.
        const std::string path = std::string(Config::kWindowsPrefix) + key;
        bool flag = false;
        uint32_t number = 0;
        if (Map::GetBoolByPath(document, path, &flag) == Status::Success) {
            options[option] = flag ? "true" : "false";
        } else if (Map::GetU32ByPath(document, path, &number) == Status::Success) {
            options[option] = std::to_string(number);
        }
    }
    return Status::Success;
}

}  // namespace gardelin
