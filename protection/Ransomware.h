// Ransomware protection: the plugin "ransomware", its configuration callback, and starting
// and stopping protection.
//
// Protection only observes: it hands every relevant file change to the detection script
// (RansomwareScript.h), raises diagnostic alerts (RansomwareAlert.h) when the script or a
// boot-sector write says so, and never blocks an operation.
//
// Lifecycle: stopped (mode "off", no main thread) -> running (mode "detect", the main thread
// "RansomwareGlobalUserThread" and its four workers alive, the event and boot-sector callbacks
// registered) -> stopping (mode "off", queues stopped) -> stopped. Only OnConfiguration starts
// protection, after reading the script artifact; every change of configuration or artifact,
// or an unreadable artifact, stops it first. PluginShutdown stops it.
//
// Policy response: every configuration records action 33 "configure_diagnostic_ransomware".
// A script that fails to load or to pass its self-test is reported there as a failure, though
// protection still starts (with the last good script or the built-in test script).
//
// Threads: OnConfiguration runs on the policy thread; Start and Stop there and, at unload, on
// the core thread.
#pragma once

#include <cstdint>
#include <string>

#include "config/Artifacts.h"
#include "config/ConfigSection.h"
#include "datamodel/Map.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

namespace Ransomware {

inline constexpr char kArtifactId[] = "diagnostic-ransomware-v1-windows";
inline constexpr char kSectionName[] = "ransomware";

const char* PluginName();  // "ransomware"
// -2 (InvalidParameter) when the key or the message is missing; otherwise 0 (the plugin takes
// no messages).
Status PluginHandleMessage(const char* key, const char* message);
// -2 (InvalidParameter) for missing arguments; registers OnConfiguration for "ransomware". On
// failure PluginShutdown runs and the status is returned.
Status PluginInit(const char* arguments);
void PluginShutdown();

// The section's callback: always 0; the outcome is action 33 in the policy response.
Status OnConfiguration(SharedHandle<ConfigSection> section, ArtifactContents* artifacts, Map* policyResponse);

// Reads the script artifact: -33 (InvalidConfiguration) with the message for the policy
// response when it is missing ("Ransomware artifact not found"), not JSON ("Ransomware
// artifact could not be deserialized"), without valid `base64_data` ("Invalid ransomware
// artifact"), or without a text `version` (empty message).
Status ReadArtifact(const ArtifactContents* artifacts, std::string* script, std::string* version,
                    std::string* message);

}  // namespace Ransomware

namespace RansomwareTask {
// Starts the main thread: 0, or -1 (the mode set back to "off") when it does not run.
Status Start();
// Stops and joins everything; the installed script text and version stay.
Status Stop();
}  // namespace RansomwareTask

namespace RansomwareMain {
// The main thread "RansomwareGlobalUserThread".
uint32_t ThreadMain(void* argument);
}  // namespace RansomwareMain

}  // namespace gardelin
