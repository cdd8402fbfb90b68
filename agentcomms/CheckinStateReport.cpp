#include "agentcomms/CheckinStateReport.h"

#include <mutex>

#include "config/Policy.h"
#include "datamodel/KordexFields.h"
#include "datamodel/Vector.h"
#include "foundation/Logging.h"
#include "outputs/Metadata.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "AgentContext";

constexpr int32_t kHighestStatus = 5;  // StateObserved.Status STOPPING

// The last payload sent, with its "@timestamp", shared by every `Checkin` stream.
struct LastPayload {
    std::recursive_mutex lock;
    Map payload;
};

LastPayload& Last() {
    static LastPayload* last = new LastPayload();
    return *last;
}

// A copy of the Map at the path; an empty Map when the path is absent or not a Map.
Map MapAt(const Map& source, const char* path) {
    Map copy;
    (void)copy.EnsureStorage();
    Map view;
    if (Map::GetMapByPath(source, path, &view) == Status::Success) (void)copy.CopyFrom(view);
    return copy;
}

std::string StringAt(const Map& source, const char* path) {
    std::string text;
    if (Map::GetStringByPath(source, path, &text) != Status::Success) text.clear();
    return text;
}

// Copies every Map element of the vector at `key` of `source` into a vector at `key` of
// `target`; other elements are left out.
Status CopyMapElements(const Map& source, const char* key, Map& target) {
    Vector* into = nullptr;
    Status status = target.GetOrAddVector(key, &into);
    if (status != Status::Success) return status;
    Vector* from = nullptr;
    if (source.GetVector(key, &from) != Status::Success || from == nullptr) return Status::Success;
    for (const SharedHandle<Base>& element : from->Elements()) {
        if (!element || element->Type() != ValueType::Map) continue;
        status = into->AppendValue(element->Clone());
        if (status != Status::Success) return status;
    }
    return Status::Success;
}

Status BuildConfiguration(const Map& configuration, Map& gardelin) {
    struct Section {
        const char* os;
        const char* name;
    };
    static constexpr Section kSections[] = {
        {"windows", "events"}, {"windows", "malware"}, {"windows", "logging"}, {"mac", "events"},
        {"mac", "malware"},    {"mac", "logging"},     {"linux", "events"},    {"linux", "logging"},
    };
    Map input;
    Status status = input.SetString("id", StringAt(configuration, "inputs[0].id"));
    Map policy;
    if (status == Status::Success) status = input.GetOrAddMap("policy", &policy);
    for (const Section& section : kSections) {
        if (status != Status::Success) break;
        Map os;
        status = policy.GetOrAddMap(section.os, &os);
        const std::string path = std::string("inputs[0].policy.") + section.os + "." + section.name;
        Map leaf = MapAt(configuration, path.c_str());
        if (status == Status::Success) status = os.SetMap(section.name, leaf);
    }
    Map configurationOut;
    if (status == Status::Success) status = gardelin.GetOrAddMap("configuration", &configurationOut);
    Vector* inputs = nullptr;
    if (status == Status::Success) status = configurationOut.GetOrAddVector("inputs", &inputs);
    if (status == Status::Success) status = inputs->AppendMap(input);
    return status;
}

Status BuildApplied(const Map& appliedPolicy, Map& gardelin) {
    Map policy;
    Map applied;
    Status status = gardelin.GetOrAddMap("policy", &policy);
    if (status == Status::Success) status = policy.GetOrAddMap("applied", &applied);
    Map source;
    (void)Map::GetMapByPath(appliedPolicy, "Gardelin.policy.applied", &source);
    if (status == Status::Success) status = CopyMapElements(source, "actions", applied);
    Map artifacts = MapAt(appliedPolicy, "Gardelin.policy.applied.artifacts");
    if (status == Status::Success) status = applied.SetMap("artifacts", artifacts);
    if (status == Status::Success)
        status = applied.SetString("id", StringAt(appliedPolicy, "Gardelin.policy.applied.id"));
    Map response = MapAt(appliedPolicy, "Gardelin.policy.applied.response");
    if (status == Status::Success) status = applied.SetMap("response", response);
    if (status == Status::Success)
        status = applied.SetString("status", StringAt(appliedPolicy, "Gardelin.policy.applied.status"));
    return status;
}

// cpu, memory, threads and uptime of the metrics document ("disks" is not carried).
Status BuildMetrics(const Map& metricsDocument, Map& gardelin) {
    Map metrics;
    Status status = gardelin.GetOrAddMap("metrics", &metrics);
    for (const char* name : {"cpu", "memory", "uptime"}) {
        if (status != Status::Success) break;
        const std::string path = std::string("Gardelin.metrics.") + name;
        Map part = MapAt(metricsDocument, path.c_str());
        status = metrics.SetMap(name, part);
    }
    Map source;
    (void)Map::GetMapByPath(metricsDocument, "Gardelin.metrics", &source);
    if (status == Status::Success) status = CopyMapElements(source, "threads", metrics);
    return status;
}

Status WriteHeader(Map& payload) {
    Status status = KordexAgent::WriteVersion(payload);
    if (status == Status::Success) status = KordexAgent::WriteId(payload);
    if (status == Status::Success) status = Kordex::WriteVersion(payload);
    if (status == Status::Success) status = KordexEvent::WriteAction(payload, "corvane_gardelin_telemetry");
    if (status == Status::Success) status = KordexHost::WriteArchitecture(payload);
    if (status == Status::Success) status = KordexHost::WriteId(payload);
    if (status == Status::Success) status = KordexHost::WriteOsName(payload);
    if (status == Status::Success) status = KordexHost::WriteOsFull(payload);
    if (status == Status::Success) status = KordexHost::WriteOsVariant(payload);
    if (status == Status::Success) status = KordexHost::WriteOsVersion(payload);
    return status;
}

// The timestamp rule: an unchanged payload is sent exactly as last time, "@timestamp"
// included; a changed one gets the current time and becomes the last payload.
Status ApplyTimestampRule(Map& payload) {
    LastPayload& last = Last();
    std::lock_guard<std::recursive_mutex> guard(last.lock);
    Map previous;
    Status status = previous.CopyFrom(last.payload);
    if (status != Status::Success) return status;
    if (previous.HasKey("@timestamp")) (void)previous.Remove("@timestamp");
    if (!last.payload.IsEmpty() && payload.Equals(previous)) return payload.CopyFrom(last.payload);
    status = KordexTimestamp::WriteNow(payload);
    if (status == Status::Success) status = last.payload.CopyFrom(payload);
    return status;
}

}  // namespace

Status CorvaneTelemetry::BuildPayload(const Map& configuration, const Map& appliedPolicy, const Map& metrics,
                                      std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Map payload;
    Map gardelin;
    Status status = payload.GetOrAddMap("Gardelin", &gardelin);
    if (status == Status::Success) status = BuildConfiguration(configuration, gardelin);
    if (status == Status::Success) status = BuildApplied(appliedPolicy, gardelin);
    if (status == Status::Success) status = BuildMetrics(metrics, gardelin);
    if (status == Status::Success) status = WriteHeader(payload);
    if (status == Status::Success) status = ApplyTimestampRule(payload);
    if (status == Status::Success) {
        out->clear();
        status = payload.ToJson(out);
    }
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status CorvaneTelemetry::BuildPayload(const Map& configuration, const Map& appliedPolicy, std::string* out) {
    Map metrics;
    MetadataThread::GetLastMetrics(&metrics);
    return BuildPayload(configuration, appliedPolicy, metrics, out);
}

void CorvaneTelemetry::ResetLastPayloadForTesting() {
    LastPayload& last = Last();
    std::lock_guard<std::recursive_mutex> guard(last.lock);
    (void)last.payload.Clear();
}

Status AgentContext::SendStateObserved(CheckinStreamContext& context, uint64_t configStateIndex,
                                       int32_t status, const std::string& message,
                                       const std::string& payload) {
    Status result = Status::Success;
    if (context.Token().empty()) {
        result = GLOG_FAIL(Status::NotInitialized);
    } else {
        proto::StateObserved observed;
        observed.set_token(context.Token());
        observed.set_config_state_idx(configStateIndex);
        observed.set_status(static_cast<proto::StateObserved::Status>(status));
        observed.set_message(message);
        observed.set_payload(payload);
        if (!context.Write(observed)) result = GLOG_FAIL(Status::WriteFailed);
    }
    GLOG(Logging::Info, "Agent check-in returned status %s", Status::ToString(result));
    return result;
}

Status AgentContext::ReportState(CheckinStreamContext& context, const std::string& message) {
    Map configuration;
    Map applied;
    int32_t status = -1;
    uint64_t index = 0;
    Policy::GetPolicyState(&configuration, &applied, &status, &index);
    if (status < 0 || status > kHighestStatus) {
        GLOG(Logging::Debug, "Unable to report invalid state.");
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    std::string payload;
    Status result = CorvaneTelemetry::BuildPayload(configuration, applied, &payload);
    if (result != Status::Success) return result;
    result = SendStateObserved(context, index, status, message, payload);
    if (result != Status::Success) GLOG_STATUS(result);
    return result;
}

}  // namespace gardelin
