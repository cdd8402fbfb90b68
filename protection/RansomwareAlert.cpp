#include "protection/RansomwareAlert.h"

#include <set>
#include <string>

#include "config/ExceptionLists.h"
#include "datamodel/DocumentHeader.h"
#include "datamodel/KordexFields.h"
#include "foundation/Logging.h"
#include "foundation/Time.h"
#include "foundation/UniqueId.h"
#include "protection/AlertDetails.h"
#include "protection/DelayedEnrichment.h"

namespace gardelin::RansomwareAlert {

namespace {

constexpr char kLogSource[] = "RansomwareAlert";

constexpr int32_t kAlertKind = 1;
constexpr int32_t kDiagnosticAlertKind = 11;
constexpr uint32_t kRiskScore = 99;

// The numbers of the mode texts in the log lines that report a wrong one.
int ProtectionModeNumber(const std::string& mode) {
    if (mode == RansomwareState::kModeOff) return 0;
    if (mode == RansomwareState::kModeDetect) return 1;
    return -1;
}
int MbrFeatureModeNumber(const std::string& mode) {
    if (mode == "none") return 0;
    if (mode == "default") return 1;
    return -1;
}

Status WriteProcess(Map& document, uint32_t pid, uint32_t flags) {
    // A process that cannot be named is left out, never shown by its pid alone.
    const AlertDetails::AlertProcess written = AlertDetails::WriteAlertProcess(document, pid, flags);
    if (!written.named) return Status::Success;
    Map process;
    Status status = document.GetOrAddMap("process", &process);
    if (status != Status::Success) return GLOG_FAIL(status);
    status = process.SetU64("pid", pid);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (!written.hasParentPid) {
        GLOG(Logging::Info, "Failed to find parent process information for process [%lld]",
             static_cast<long long>(pid));
    }
    return Status::Success;
}

Status WriteEventFields(Map& document) {
    std::string id;
    UniqueId::Generate(&id);
    Status status = KordexEvent::WriteId(document, id);
    if (status != Status::Success) return GLOG_FAIL(status);
    Map event;
    status = document.GetOrAddMap("event", &event);
    if (status != Status::Success) return GLOG_FAIL(status);
    status = event.SetCString("code", "ransomware");
    if (status != Status::Success) return GLOG_FAIL(status);
    std::set<std::string> categories;
    Kordex::GetStringSet(event, "category", &categories);
    Kordex::AppendUnique(event, "category", "process", &categories);
    Kordex::AppendUnique(event, "category", "file", &categories);
    std::set<std::string> types;
    Kordex::GetStringSet(event, "type", &types);
    Kordex::AppendUnique(event, "type", "start", &types);
    Kordex::AppendUnique(event, "type", "change", &types);
    return Status::Success;
}

// The parts that make the document an alert: feature, action, the checks of the modes, and
// the alert's classification.
Status WriteAlertFields(Map& document, const RansomwareAlertInfo& info, const char** feature) {
    Map event;
    Status status = document.GetOrAddMap("event", &event);
    if (status != Status::Success) return GLOG_FAIL(status);
    const bool bootSector = info.subtype == RansomwareAlertInfo::kBootSector;
    if (!bootSector && info.subtype != RansomwareAlertInfo::kScript) return GLOG_FAIL(Status::UnexpectedFailure);
    *feature = bootSector ? "mbr" : "behavior";
    status = KordexEvent::WriteAction(document, bootSector ? "mbr-overwrite" : "files-encrypted");
    if (status != Status::Success) return GLOG_FAIL(status);
    if (bootSector && info.mbrFeatureMode != "default") {
        GLOG(Logging::Error, "Invalid mbr feature mode: %d", MbrFeatureModeNumber(info.mbrFeatureMode));
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    if (info.protectionMode != RansomwareState::kModeDetect) {
        if (bootSector) {
            GLOG(Logging::Error, "Invalid protection mode: %d", ProtectionModeNumber(info.protectionMode));
        } else {
            GLOG(Logging::Error, "Invalid lua ransomware protection mode: %d",
                 ProtectionModeNumber(info.protectionMode));
        }
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    std::set<std::string> types;
    Kordex::GetStringSet(event, "type", &types);
    Kordex::AppendUnique(event, "type", "allowed", &types);
    if ((status = event.SetU32("risk_score", kRiskScore)) != Status::Success ||
        (status = event.SetU32("severity", kRiskScore)) != Status::Success ||
        (status = document.SetCString("message", "Ransomware Detection Alert")) != Status::Success) {
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status WriteRansomwareMap(Map& document, const RansomwareAlertInfo& info, const char* feature,
                          const MbrChangeRecord* record) {
    const bool bootSector = info.subtype == RansomwareAlertInfo::kBootSector;
    if (!bootSector && !info.message) return GLOG_FAIL(Status::UnexpectedFailure);
    if (bootSector && record == nullptr) return GLOG_FAIL(Status::BadPointer);
    Map ransomware;
    Status status = document.GetOrAddMap("Ransomware", &ransomware);
    if (status != Status::Success) return GLOG_FAIL(status);
    if ((status = ransomware.SetString("version", info.scriptVersion)) != Status::Success ||
        (status = ransomware.SetCString("feature", feature)) != Status::Success) {
        return GLOG_FAIL(status);
    }
    if (bootSector) {
        Map file;
        if ((status = file.SetCString("path", kBootDiskPath)) != Status::Success ||
            (status = file.SetBinaryBytes("data", record->sector.data(), record->sector.size())) !=
                Status::Success ||
            (status = file.SetDouble("score", kBootSectorScore)) != Status::Success ||
            (status = ransomware.SetDouble("score", kBootSectorScore)) != Status::Success ||
            (status = ransomware.AppendMap("files", file)) != Status::Success) {
            return GLOG_FAIL(status);
        }
        return Status::Success;
    }
    const Map& message = *info.message;
    if (message.HasKey("score")) {
        double score = 0;
        int64_t whole = 0;
        if (message.GetDouble("score", &score) == Status::Success) {
            (void)ransomware.SetDouble("score", score);
        } else if (message.GetS64("score", &whole) == Status::Success) {
            (void)ransomware.SetDouble("score", static_cast<double>(whole));
        } else {
            GLOG(Logging::Info, "Ignoring a ransomware score that is not a number");
        }
    }
    size_t count = 0;
    if (message.HasKey("alert_files") && message.GetVectorSize("alert_files", &count) == Status::Success) {
        if ((status = ransomware.EnsureVector("files")) != Status::Success) return GLOG_FAIL(status);
        for (size_t i = 0; i < count; ++i) {
            Map entry;
            if (message.GetMapAt("alert_files", i, &entry) != Status::Success) continue;
            Map copy;
            if ((status = copy.CopyFrom(entry)) != Status::Success ||
                (status = ransomware.AppendMap("files", copy)) != Status::Success) {
                return GLOG_FAIL(status);
            }
        }
    }
    return Status::Success;
}

}  // namespace

Status Build(SharedHandle<Map>* document, uint32_t pid, uint32_t type, uint32_t form,
             const SharedHandle<RansomwareAlertInfo>& info, const MbrChangeRecord* record) {
    if (document == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if ((type != kTypeScript && type != kTypeProcess) || (form != kFormProcessCheck && form != kFormDiagnostic))
        return GLOG_FAIL(Status::InvalidParameter);
    if (!*document) {
        *document = MakeShared<Map>();
        if (!*document) return GLOG_FAIL(Status::OutOfMemory);
    }
    Map& doc = **document;

    TimeSpec now;
    Status status = WinTime::Now(&now);
    if (status != Status::Success) return GLOG_FAIL(status);
    if ((status = KordexTimestamp::Write(doc, now)) != Status::Success ||
        (status = KordexEvent::WriteCreated(doc, now)) != Status::Success) {
        return GLOG_FAIL(status);
    }
    if ((status = Kordex::WriteHeader(doc, form == kFormDiagnostic ? kDiagnosticAlertKind : kAlertKind)) !=
        Status::Success) {
        return GLOG_FAIL(status);
    }
    (void)KordexGardelin::WritePolicyArtifacts(doc);

    const uint32_t flags = type == kTypeScript ? AlertDetails::kGatherAndWait : AlertDetails::kGatherDefault;
    if ((status = WriteProcess(doc, pid, flags)) != Status::Success) return status;
    if ((status = WriteEventFields(doc)) != Status::Success) return status;

    const char* feature = "";
    if (info && (status = WriteAlertFields(doc, *info, &feature)) != Status::Success) return status;

    if (form == kFormProcessCheck) {
        Map event;
        if (doc.GetMap("event", &event) == Status::Success && event.HasKey("dataset")) (void)event.Remove("dataset");
    }
    if (info && (status = WriteRansomwareMap(doc, *info, feature, record)) != Status::Success) return status;
    if (form == kFormDiagnostic) {
        Map rule;
        if ((status = doc.GetOrAddMap("rule", &rule)) != Status::Success ||
            (status = rule.SetCString("ruleset", "diagnostic")) != Status::Success) {
            return GLOG_FAIL(status);
        }
    }
    if (form == kFormProcessCheck && doc.HasKey("data_stream")) (void)doc.Remove("data_stream");
    return Status::Success;
}

Status CheckWhitelist(const SharedHandle<RansomwareProcessData>& process,
                      const SharedHandle<RansomwareAlertInfo>& info, const SharedHandle<Map>& document) {
    if (!process || !info || !document) return GLOG_FAIL(Status::UnexpectedFailure);
    bool whitelisted = Allowlist::MatchesException(*document);
    if (!whitelisted) whitelisted = Trust::HasTrustLists() && Trust::IsTrusted(*document);
    if (!whitelisted) return Status::Success;
    GLOG(Logging::Info, "Whitelisting ransomware process: PID %d", static_cast<int>(info->pid));
    info->whitelisted = true;
    RansomwareState::Instance().whitelistedPids.Insert(info->pid);
    return Status::Success;
}

Status Send(const SharedHandle<RansomwareProcessData>& process, const SharedHandle<RansomwareAlertInfo>& info) {
    if (!process || !info) return GLOG_FAIL(Status::UnexpectedFailure);
    SharedHandle<Map> document;
    const Status built = Build(&document, info->pid, kTypeScript, kFormDiagnostic, info, nullptr);
    if (built != Status::Success) {
        // A half-built alert is dropped rather than sent.
        GLOG(Logging::Info, "Dropping the ransomware alert for PID %d: it could not be built",
             static_cast<int>(info->pid));
        return built;
    }
    const Status checked = CheckWhitelist(process, info, document);
    if (checked != Status::Success) return checked;
    if (!info->whitelisted) DelayedEnrichment::SendAlert(document);
    return Status::Success;
}

}  // namespace gardelin::RansomwareAlert
