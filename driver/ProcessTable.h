// The driver's table of running processes: filled from a snapshot at start, kept current
// by the process notify routine, asked at every creation whether the agent lets the
// process start, reported at every exit.
//
// Entries carry parent, session, image name, creation time, token facts, the Office and
// script-host name marks, the trust bits the agent grants and the protected mark that
// handle protection reads. Ids 0 and 0xFFFFFFFF are never found. A creation whose id is
// already present replaces the old entry: a reused id (or an exec keeping its id) never
// inherits the old name, trust bits or protection.
//
// Threads: lookups take the table's lock shared, insertion and removal exclusive; flag
// changes are atomic read-modify-writes under the shared lock. The notify routine runs on
// the creating (or exiting) thread and may wait up to the message time-out for the agent.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "driver/DriverSettings.h"
#include "driver/Messaging.h"
#include "driver/kernel/Kernel.h"

namespace gardelin::driver {

// Flags of an entry.
inline constexpr uint32_t kProcessProtected = 0x1;
inline constexpr uint32_t kProcessNoFileReporting = 0x4000;
inline constexpr uint32_t kProcessNoRegistryReporting = 0x8000;  // and may change watched keys
inline constexpr uint32_t kProcessNetworkTrust = 0x10000;        // recorded only
inline constexpr uint32_t kProcessNoImageLoadReporting = 0x20000;
inline constexpr uint32_t kProcessTrustBits = 0x3C000;

// Name marks.
inline constexpr uint32_t kMarkOfficeApplication = 1;
inline constexpr uint32_t kMarkOfficeOrScriptHost = 2;

// The longest name copy handed out (a 4,096-byte block holds 4,088 bytes of it).
inline constexpr size_t kNameCopyCapacityBytes = 4088;

// A copy of one entry, for tests and diagnostics.
struct ProcessEntryView {
    uint32_t processId = 0;
    uint32_t parentId = 0;
    uint32_t sessionId = 0;
    uint32_t flags = 0;
    std::u16string imageName;
    uint64_t creationTime = 0;
    uint64_t authenticationId = 0;
    uint32_t integrityLevel = 0;
    uint32_t elevated = 0;
    uint32_t elevationType = 0;
    uint32_t nameMarks = 0;
    bool nameInBlock = false;  // longer than the 520-byte inline buffer
};

// The name marks of an image path (its final component, "\" or "/" separated).
uint32_t ProcessNameMarks(std::u16string_view imagePath);

class ProcessTable {
public:
    ProcessTable(kernel::Kernel& kernel, DriverSettings& settings, Messaging& messaging);
    ~ProcessTable();
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // Start: STATUS_ALREADY_REGISTERED the second time; the notify registration's failure
    // (the table stays active until the stop that unwinds it). A failed query of the
    // process list is not a failure: the table starts without a snapshot.
    int32_t qvRegisterProcessNotify();
    // Stop: inactive, routine removed, every entry freed.
    void qvUnregisterProcessNotify();
    bool IsActive() const;

    bool qvProcessHasFlag(uint32_t processId, uint32_t mask) const;
    int32_t qvGetProcessNameFlags(uint32_t processId, uint32_t* marks) const;        // STATUS_UNSUCCESSFUL when absent
    int32_t qvGetProcessSessionId(uint32_t processId, uint32_t* sessionId) const;    // STATUS_UNSUCCESSFUL when absent
    int32_t qvLookupParentProcessId(uint32_t processId, uint32_t* parentId) const;   // STATUS_NOT_FOUND when absent
    // Parent, session and a copy of the name (at most kNameCopyCapacityBytes);
    // STATUS_UNSUCCESSFUL when absent or the name is empty.
    int32_t qvGetProcessParent(uint32_t processId, uint32_t* parentId, uint32_t* sessionId,
                               std::u16string* name) const;
    // The process a command names (its id and creation time, so a reused id is never
    // acted on): replaces the four trust bits. STATUS_UNSUCCESSFUL for an inactive table
    // or id 0 / 0xFFFFFFFF; STATUS_NOT_FOUND when no entry has both.
    int32_t qvSetProcessTrust(uint32_t processId, uint64_t creationTime, uint32_t trustBits);
    void qvProtectProcesses(std::span<const uint32_t> processIds);
    void qvUnprotectProcesses(std::span<const uint32_t> processIds);
    void qvClearAllProtection();

    std::optional<ProcessEntryView> Find(uint32_t processId) const;
    size_t Count() const;

private:
    struct Entry;
    void OnNotify(const kernel::ProcessCreation* creation, uint32_t processId, uint32_t exitingThreadId,
                  int32_t* creationStatus);
    void OnCreate(const kernel::ProcessCreation& creation, int32_t* creationStatus);
    // A file an exec runs in its image's place (ProcessCreation::interpreter).
    void OnArguments(const kernel::ProcessCreation& creation);
    void OnInterpreter(const kernel::ProcessCreation& creation, int32_t* creationStatus);
    void OnExit(uint32_t processId, uint32_t exitingThreadId);

    kernel::Kernel& kernel_;
    DriverSettings& settings_;
    Messaging& messaging_;
    mutable std::shared_mutex lock_;
    std::map<uint32_t, std::unique_ptr<Entry>> entries_;
    bool started_ = false;
    bool notifyRegistered_ = false;
    std::atomic<bool> active_{false};
};

}  // namespace gardelin::driver
