// Ransomware alerts: the document of a script verdict or a boot-sector write in the common
// event schema, the exception- and trust-list test that whitelists a process instead of
// alerting, and the hand-over to the alert road (DelayedEnrichment::SendAlert). The same
// builder, without the ransomware parts, makes the process-check document with which a newly
// seen process is tested against those lists (admission, RansomwareThreads.h).
//
// Both kinds are diagnostic alerts: the operation is never blocked. An alert whose building
// stopped part-way (for instance because protection turned "off" meanwhile) is dropped, never
// sent half-built.
//
// Threads: script alerts are built on the Lua thread with the Lua lock held, boot-sector
// alerts on a synchronous-message worker; the builder uses only its own document, and the
// whitelisted-pid set takes its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "datamodel/Map.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "protection/RansomwareState.h"

namespace gardelin {

// One alert's inputs.
struct RansomwareAlertInfo {
    static constexpr uint32_t kBootSector = 1;
    static constexpr uint32_t kScript = 2;

    uint32_t subtype = 0;
    uint32_t pid = 0;
    std::string protectionMode;  // the mode at the time of the verdict
    std::string scriptVersion;   // script alerts; empty for boot-sector alerts
    std::string mbrFeatureMode;  // "default" when MBR protection is on, else "none"
    bool diagnostic = true;      // the message's `beta_alert`
    bool whitelisted = false;    // set by the list test
    SharedHandle<Map> message;   // the script's verdict message (script alerts)
};

// One boot-sector write.
struct MbrChangeRecord {
    static constexpr size_t kSectorSize = 512;
    uint32_t pid = 0;
    uint64_t receiptTick = 0;
    std::array<uint8_t, kSectorSize> sector{};
    SharedHandle<Map> alert;
    SharedHandle<RansomwareAlertInfo> info;
};

namespace RansomwareAlert {

// Document types and forms of the builder.
inline constexpr uint32_t kTypeScript = 1;      // alert of a script verdict
inline constexpr uint32_t kTypeProcess = 2;     // boot-sector write or process check
inline constexpr uint32_t kFormProcessCheck = 1;
inline constexpr uint32_t kFormDiagnostic = 3;

inline constexpr char kBootDiskPath[] = "\\Device\\Harddisk0\\DR0";
inline constexpr double kBootSectorScore = 32.0;

// Builds the document into *document (a new map when empty). -2 (InvalidParameter) for an
// unknown type or form; -37 (UnexpectedFailure) when the alert information is not consistent
// with protection (mode not "detect", MBR feature mode not "default" for a boot-sector alert,
// a script alert without its message); -165 (BadPointer) for a boot-sector alert without its
// record. Process details are gathered with flags 15 for type 1 and 11 for type 2.
Status Build(SharedHandle<Map>* document, uint32_t pid, uint32_t type, uint32_t form,
             const SharedHandle<RansomwareAlertInfo>& info, const MbrChangeRecord* record);

// Tests the document against the exception lists, then (when there are trust lists) the
// trust lists; a match logs "Whitelisting ransomware process: PID %d", marks the information
// whitelisted and whitelists the pid. -37 (UnexpectedFailure) for a missing argument.
Status CheckWhitelist(const SharedHandle<RansomwareProcessData>& process,
                      const SharedHandle<RansomwareAlertInfo>& info, const SharedHandle<Map>& document);

// A script alert: build (type 1, form 3), test, send unless whitelisted.
// -37 (UnexpectedFailure) for a missing argument; a failed build is returned and nothing is
// sent.
Status Send(const SharedHandle<RansomwareProcessData>& process, const SharedHandle<RansomwareAlertInfo>& info);

}  // namespace RansomwareAlert
}  // namespace gardelin
