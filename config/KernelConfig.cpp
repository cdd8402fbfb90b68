// The "kernel" section reader: which events the driver link turns on.
#include <cstdio>
#include <string>

#include "config/Config.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "config/SectionReaderSupport.h"
#include "foundation/Logging.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "KernelConfig";

using SectionReaderSupport::IsProtectingMode;
using SectionReaderSupport::YesNo;

}  // namespace

Status KernelConfig::Read(const Map& document, Map& policyResponse) {
    process = false;
    fileWrite = false;
    network = false;
    fileOpen = false;
    syncImageLoad = false;
    asyncImageLoad = false;
    registry = false;
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetWindowsBool(document, policyResponse, "events.process", &process, true);
    (void)Config::GetWindowsBool(document, policyResponse, "events.file", &fileWrite, true);
    (void)Config::GetWindowsBool(document, policyResponse, "events.network", &network, true);
    (void)Config::GetWindowsBool(document, policyResponse, "events.dll_and_driver_load", &asyncImageLoad,
                                 true);
    (void)Config::GetWindowsBool(document, policyResponse, "events.registry", &registry, true);

    // Malware protection needs process starts and file writes, and loads checked in line.
    std::string malwareMode;
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetWindowsString(document, policyResponse, SectionReaderSupport::kMalwareModeKey,
                                   &malwareMode, true);
    syncImageLoad = IsProtectingMode(malwareMode);
    if (syncImageLoad) {
        process = true;
        fileWrite = true;
    }

    std::string ransomwareMode;
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetString(document, policyResponse, SectionReaderSupport::kRansomwareModeKey,
                            &ransomwareMode, true);
    if (IsProtectingMode(ransomwareMode)) {
        process = true;
        fileWrite = true;
    }

    // The advanced keys can only turn a switch off that the policy turned on: they are read
    // for switches that are on, and a switch that is off is never consulted.
    struct Override {
        const char* key;
        bool* value;
    };
    const Override overrides[] = {
        {"advanced.kernel.process", &process},
        {"advanced.kernel.filewrite", &fileWrite},
        {"advanced.kernel.network", &network},
        {"advanced.kernel.fileopen", &fileOpen},
        {"advanced.kernel.asyncimageload", &asyncImageLoad},
        {"advanced.kernel.syncimageload", &syncImageLoad},
        {"advanced.kernel.registry", &registry},
    };
    for (const Override& entry : overrides) {
        if (*entry.value) {
            // Optional key: a missing or wrong one keeps the default.
            (void)Config::GetWindowsBool(document, policyResponse, entry.key, entry.value, true);
        }
    }

    connect = true;
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetWindowsBool(document, policyResponse, "advanced.kernel.connect", &connect, true);
    harden = false;
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetWindowsBool(document, policyResponse, "advanced.kernel.harden", &harden, true);

    trustedApps.clear();
    for (uint32_t n = 0;; ++n) {
        char key[64];
        std::snprintf(key, sizeof(key), "advanced.kernel.trustedapps[%u]", n);
        std::string app;
        if (Config::GetWindowsString(document, policyResponse, key, &app, false) != Status::Success) {
            break;
        }
        trustedApps.push_back(std::move(app));
    }

    GLOG(Logging::Info, "Read kernel config:");
    GLOG(Logging::Info, "    Process: %s", YesNo(process));
    GLOG(Logging::Info, "    Network: %s", YesNo(network));
    GLOG(Logging::Info, "    File Write: %s", YesNo(fileWrite));
    GLOG(Logging::Info, "    File Open: %s", YesNo(fileOpen));
    GLOG(Logging::Info, "    Sync Image Load: %s", YesNo(syncImageLoad));
    GLOG(Logging::Info, "    Async Image Load: %s", YesNo(asyncImageLoad));
    GLOG(Logging::Info, "    Registry: %s", YesNo(registry));
    GLOG(Logging::Info, "    Connect: %s", YesNo(connect));
    GLOG(Logging::Info, "    Harden: %s", YesNo(harden));

    // Fails only when the response map cannot be written.
    (void)Response::SetActionResult(policyResponse, PolicyAction::ReadKernelConfig,
                                    "Succesfully read kernel configuration", ActionStatus::Success);
    return Status::Success;
}

}  // namespace gardelin
