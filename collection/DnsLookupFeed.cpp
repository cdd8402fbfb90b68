#include "collection/DnsLookupFeed.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "collection/EtwSession.h"
#include "foundation/DropReport.h"
#include "foundation/Logging.h"
#include "platform/ByteReader.h"
#include "platform/Clock.h"
#include "platform/DnsCapture.h"
#include "platform/Paths.h"
#include "platform/TraceSession.h"
#include "platform/Volumes.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "DnsLookupFeed";

namespace Trace = Platform::Trace;
namespace Dns = Platform::Dns;

constexpr char kCgroupVariable[] = "CORVANE_DNS_CGROUP";
// Where a stock system mounts the cgroup v2 hierarchy: named when none is found, so that the
// capture's refusal says where it looked.
constexpr char kUnifiedRoot[] = "/sys/fs/cgroup";

// The DNS client's statuses for what a response says.
constexpr uint32_t kStatusResponseCodeBase = 9000;
constexpr uint32_t kStatusNoRecords = 9501;

// Level and keyword of the provider's lookups, as its sessions enable them.
constexpr uint8_t kLookupLevel = 4;
constexpr uint64_t kLookupKeyword = 0x8000000000000000ull;

constexpr uint64_t kDropReportIntervalMs = 60 * 1000;

struct FeedState {
    std::mutex settingLock;
    std::string cgroupOverride;
    Platform::DnsCapture capture;
    uint64_t toldDrops = 0;  // the reader thread's
    DropReport drops{kDropReportIntervalMs};
};

// Never destroyed: the capture's reader may still be running while static objects go.
FeedState& State() {
    static FeedState* state = new FeedState();
    return *state;
}

Trace::PropertyInfo Property(const char16_t* name, uint16_t inType) {
    Trace::PropertyInfo property;
    property.name = name;
    property.inType = inType;
    return property;
}

// The provider's lookup, as its manifest describes it.
void RegisterManifest() {
    Trace::EventSchema lookup;
    lookup.id = DnsLookupFeed::kLookupEventId;
    lookup.taskName = u"DnsQuery";
    lookup.opcodeName = u"Completed";
    lookup.properties = {Property(u"QueryName", Trace::kInUnicodeString), Property(u"QueryType", Trace::kInUInt32),
                         Property(u"QueryStatus", Trace::kInUInt32), Property(u"QueryOptions", Trace::kInUInt64),
                         Property(u"QueryResults", Trace::kInUnicodeString)};
    Trace::ProviderManifest manifest;
    manifest.guid = ETW::kDnsClientProvider;
    manifest.name = u"DnsClient";
    manifest.events.push_back(std::move(lookup));
    (void)Trace::RegisterProvider(manifest);
}

// Names and addresses are ASCII by construction (the parser escapes every other byte).
void WriteText(ByteWriter& writer, const std::string& text) {
    for (const char c : text) writer.WriteU16(static_cast<uint16_t>(static_cast<unsigned char>(c)));
    writer.WriteU16(0);
}

void LogDrops(const DropReport::Line& line) {
    const auto count = static_cast<unsigned long long>(line.count);
    const auto total = static_cast<unsigned long long>(line.total);
    switch (line.kind) {
        case DropReport::Line::kNone: break;
        case DropReport::Line::kFirst:
            GLOG(Logging::Warning, "DNS capture ring buffer full: %llu DNS responses dropped (%llu in all)", count,
                 total);
            break;
        case DropReport::Line::kOngoing:
            GLOG(Logging::Warning, "DNS capture ring buffer full: %llu more DNS responses dropped (%llu in all)", count,
                 total);
            break;
        case DropReport::Line::kEnded:
            GLOG(Logging::Warning,
                 "DNS capture ring buffer drained: %llu more DNS responses were dropped in this burst (%llu in all)",
                 count, total);
            break;
    }
}

void OnResponse(const Platform::DnsCapture::Response& response) {
    std::string error;
    if (!DnsLookupFeed::WriteLookup(response.pid, response.payload, response.tcp, &error)) {
        GLOG(Logging::Debug, "A DNS response to process %u was dropped: %s%s", static_cast<unsigned>(response.pid),
             error.c_str(), response.wireLength > response.payload.size() ? " (cut at the capture's size)" : "");
    }
    LogDrops(State().drops.BurstEnded());
}

void OnDrops(uint64_t total) {
    FeedState& state = State();
    const uint64_t fresh = total - state.toldDrops;
    state.toldDrops = total;
    LogDrops(state.drops.Drop(Platform::TickCount64(), fresh));
}

}  // namespace

namespace DnsLookupFeed {

std::string CgroupSetting() {
    FeedState& state = State();
    {
        std::lock_guard guard(state.settingLock);
        if (!state.cgroupOverride.empty()) return state.cgroupOverride;
    }
    const char* named = std::getenv(kCgroupVariable);
    if (named != nullptr && *named != '\0') return named;
    if (Platform::IsPrivateRoot()) return kNoCapture;
    std::string mount;
    return Platform::FindCgroup2Mount(&mount) == 0 ? mount : kUnifiedRoot;
}

void SetCgroup(const std::string& path) {
    FeedState& state = State();
    std::lock_guard guard(state.settingLock);
    state.cgroupOverride = path;
}

Status Start(std::string* missing) {
    std::string ignored;
    if (missing == nullptr) missing = &ignored;
    Stop();
    const std::string cgroup = CgroupSetting();
    if (cgroup == kNoCapture) return Status::Success;
    FeedState& state = State();
    // Written before the first response can come.
    RegisterManifest();
    state.toldDrops = 0;
    if (!state.capture.Start(cgroup, &OnResponse, &OnDrops, missing)) {
        GLOG(Logging::Warning, "DNS lookups of this machine are not captured: %s", missing->c_str());
        return Status::EventCreateFailed;
    }
    GLOG(Logging::Info, "Capturing the DNS lookups of the processes of cgroup %s", cgroup.c_str());
    return Status::Success;
}

void Stop() {
    FeedState& state = State();
    if (!state.capture.Running()) return;
    state.capture.Stop();
    LogDrops(state.drops.BurstEnded());
}

bool Capturing() {
    return State().capture.Running();
}

bool BuildLookup(const Dns::Message& response, std::vector<uint8_t>* payload) {
    if (payload == nullptr || !response.IsResponse() || response.questions.empty()) return false;
    const Dns::Question& question = response.questions.front();
    std::string results;
    for (const Dns::Record& answer : response.answers) {
        if (answer.data.empty()) continue;
        results += answer.data;
        results += ';';
    }
    uint32_t status = 0;
    if (response.ResponseCode() != 0) {
        status = kStatusResponseCodeBase + response.ResponseCode();
    } else if (results.empty()) {
        status = kStatusNoRecords;
    }
    // The name as the client asked it, without the root's final dot.
    std::string name = question.name;
    if (name.size() > 1 && name.back() == '.') name.pop_back();

    payload->clear();
    ByteWriter writer(payload);
    WriteText(writer, name);
    writer.WriteU32(question.type);
    writer.WriteU32(status);
    writer.WriteU64(0);
    WriteText(writer, results);
    return writer.Ok();
}

bool WriteLookup(uint32_t pid, std::span<const uint8_t> bytes, bool stream, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    Dns::Message message;
    const bool parsed = stream ? Dns::ParseStream(bytes, &message, error) : Dns::Parse(bytes, &message, error);
    if (!parsed) return false;
    std::vector<uint8_t> payload;
    if (!BuildLookup(message, &payload)) {
        *error = "the message is no response to a question";
        return false;
    }
    Trace::EventDescriptor descriptor;
    descriptor.id = kLookupEventId;
    descriptor.level = kLookupLevel;
    descriptor.keyword = kLookupKeyword;
    // The asker's thread is not known: its process id stands in.
    (void)Trace::WriteEvent(ETW::kDnsClientProvider, descriptor, pid, pid, payload);
    return true;
}

}  // namespace DnsLookupFeed
}  // namespace gardelin
