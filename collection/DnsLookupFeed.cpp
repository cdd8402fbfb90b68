#include "collection/DnsLookupFeed.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "collection/DnsBudgetBursts.h"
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
constexpr uint16_t kTypeAny = 255;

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
    // The reason last told for capturing nothing (empty: none told yet).
    std::string toldNoCapture;
    Platform::DnsCapture capture;
    // The reader thread's (Start resets them before the reader runs):
    uint64_t toldDrops = 0;
    uint64_t toldUnmatched = 0;
    DnsBudgetBursts bursts;
    DnsBudgetBursts userBursts;  // of users: their ids in place of process ids
    DropReport drops{kDropReportIntervalMs};
    DropReport tooLarge{kDropReportIntervalMs};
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

// One line of a burst of drops: `dropping` names the state while items are dropped,
// `drained` the state once the burst is over, `items` what was dropped.
void LogDrops(const DropReport::Line& line, const char* dropping, const char* drained, const char* items) {
    const auto count = static_cast<unsigned long long>(line.count);
    const auto total = static_cast<unsigned long long>(line.total);
    switch (line.kind) {
        case DropReport::Line::kNone: break;
        case DropReport::Line::kFirst:
            GLOG(Logging::Warning, "%s: %llu %s dropped (%llu in all)", dropping, count, items, total);
            break;
        case DropReport::Line::kOngoing:
            GLOG(Logging::Warning, "%s: %llu more %s dropped (%llu in all)", dropping, count, items, total);
            break;
        case DropReport::Line::kEnded:
            GLOG(Logging::Warning, "%s: %llu more %s were dropped in this burst (%llu in all)", drained, count, items,
                 total);
            break;
    }
}

void LogRingDrops(const DropReport::Line& line) {
    LogDrops(line, "DNS capture ring buffer full", "DNS capture ring buffer drained", "DNS responses");
}

void LogTooLarge(const DropReport::Line& line) {
    LogDrops(line, "DNS lookups too large for a trace record", "DNS lookups too large for a trace record",
             "DNS lookups");
}

// `who`: "Process" or "User", whose id the line carries.
void LogBurst(const char* who, const DnsBudgetBursts::Line& line) {
    const auto count = static_cast<unsigned long long>(line.count);
    const auto total = static_cast<unsigned long long>(line.total);
    if (line.kind == DnsBudgetBursts::Line::kOngoing) {
        GLOG(Logging::Warning,
             "%s %u is still over its budget of DNS lookups: %llu more not reported (%llu in this burst)", who,
             static_cast<unsigned>(line.pid), count, total);
    } else {
        GLOG(Logging::Warning, "%s %u went over its budget of DNS lookups: %llu lookups were not reported", who,
             static_cast<unsigned>(line.pid), total);
    }
}

// The capture counts the process's lookups past its budget from here on; this tells them.
void OnOverBudget(uint32_t pid, uint64_t overBefore) {
    FeedState& state = State();
    if (const auto ended = state.bursts.Started(pid, overBefore, Platform::TickCount64())) LogBurst("Process", *ended);
    GLOG(Logging::Warning,
         "Process %u is over its budget of %u DNS lookups a second: the rest of this burst is counted, not reported",
         static_cast<unsigned>(pid), Platform::DnsCapture::kBudgetPerSecond);
}

// The same for all the processes of a user together.
void OnUserOverBudget(uint32_t uid, uint64_t overBefore) {
    FeedState& state = State();
    if (const auto ended = state.userBursts.Started(uid, overBefore, Platform::TickCount64()))
        LogBurst("User", *ended);
    GLOG(Logging::Warning,
         "User %u is over its budget of %u DNS lookups a second (all its processes together): the rest of this "
         "burst is counted, not reported",
         static_cast<unsigned>(uid), Platform::DnsCapture::kUserBudgetPerSecond);
}

void OnDrops(uint64_t total) {
    FeedState& state = State();
    const uint64_t fresh = total - state.toldDrops;
    state.toldDrops = total;
    LogRingDrops(state.drops.Drop(Platform::TickCount64(), fresh));
}

// About every tenth of a second on the reader thread: the lines of bursts that ended or go on.
void OnTick() {
    FeedState& state = State();
    const auto budgetOf = [&state](bool user) {
        return [&state, user](uint32_t id, uint64_t* over, uint64_t* quietMs) {
            Platform::DnsCapture::Budget budget;
            if (!(user ? state.capture.BudgetOfUser(id, &budget) : state.capture.BudgetOf(id, &budget))) return false;
            *over = budget.over;
            *quietMs = budget.quietMs;
            return true;
        };
    };
    const uint64_t now = Platform::TickCount64();
    for (const DnsBudgetBursts::Line& line : state.bursts.Due(now, budgetOf(false))) LogBurst("Process", line);
    for (const DnsBudgetBursts::Line& line : state.userBursts.Due(now, budgetOf(true))) LogBurst("User", line);
    LogTooLarge(state.tooLarge.BurstEnded());
    const uint64_t unmatched = state.capture.Unmatched();
    if (unmatched != state.toldUnmatched) {
        GLOG(Logging::Debug, "%llu DNS replies answered no question their socket asked (%llu in all)",
             static_cast<unsigned long long>(unmatched - state.toldUnmatched),
             static_cast<unsigned long long>(unmatched));
        state.toldUnmatched = unmatched;
    }
}

// The cgroup the capture attaches to, or kNoCapture, with where that choice comes from.
std::string Setting(std::string* source) {
    FeedState& state = State();
    {
        std::lock_guard guard(state.settingLock);
        if (!state.cgroupOverride.empty()) {
            *source = "as set";
            return state.cgroupOverride;
        }
    }
    const char* named = std::getenv(kCgroupVariable);
    if (named != nullptr && *named != '\0') {
        *source = std::string("as ") + kCgroupVariable + " says";
        return named;
    }
    if (Platform::IsPrivateRoot()) {
        *source = std::string("under a private root unless ") + kCgroupVariable + " names a cgroup";
        return DnsLookupFeed::kNoCapture;
    }
    std::string mount;
    return Platform::FindCgroup2Mount(&mount) == 0 ? mount : kUnifiedRoot;
}

}  // namespace

namespace DnsLookupFeed {

void HandleResponse(const Platform::DnsCapture::Response& response) {
    FeedState& state = State();
    std::string error;
    const WriteResult written = WriteLookup(response.pid, response.payload, response.tcp, &error);
    if (written != WriteResult::kWritten) {
        GLOG(Logging::Debug, "A DNS response to process %u was dropped: %s%s", static_cast<unsigned>(response.pid),
             error.c_str(), response.wireLength > response.payload.size() ? " (cut at the capture's size)" : "");
    }
    if (written == WriteResult::kTooLarge) LogTooLarge(state.tooLarge.Drop(Platform::TickCount64()));
    LogRingDrops(state.drops.BurstEnded());
}

std::string CgroupSetting() {
    std::string ignored;
    return Setting(&ignored);
}

void SetCgroup(const std::string& path) {
    FeedState& state = State();
    std::lock_guard guard(state.settingLock);
    state.cgroupOverride = path;
    // Another setting: its reason for capturing nothing is told afresh.
    state.toldNoCapture.clear();
}

Status Start(std::string* missing) {
    std::string ignored;
    if (missing == nullptr) missing = &ignored;
    Stop();
    std::string source;
    const std::string cgroup = Setting(&source);
    FeedState& state = State();
    if (cgroup == kNoCapture) {
        // The DNS class answers "disabled" (Capturing is false); the reason is told once a
        // run, not at every configuration.
        std::lock_guard guard(state.settingLock);
        if (state.toldNoCapture != source) {
            GLOG(Logging::Info, "DNS events are off: the DNS lookups of this machine are not captured (%s)",
                 source.c_str());
            state.toldNoCapture = source;
        }
        return Status::Success;
    }
    // Written before the first response can come.
    RegisterManifest();
    state.bursts = DnsBudgetBursts();
    state.userBursts = DnsBudgetBursts();
    state.toldDrops = 0;
    state.toldUnmatched = 0;
    if (!state.capture.Start(cgroup, {&DnsLookupFeed::HandleResponse, &OnDrops, &OnOverBudget, &OnTick, &OnUserOverBudget}, missing)) {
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
    LogRingDrops(state.drops.BurstEnded());
}

bool Capturing() {
    return State().capture.Running();
}

bool BuildLookup(const Dns::Message& response, std::vector<uint8_t>* payload) {
    if (payload == nullptr || !response.IsResponse() || response.questions.empty()) return false;
    const Dns::Question& question = response.questions.front();
    std::string results;
    // Records of the type asked count whether or not they have a text here (MX, TXT, SRV,
    // SOA, HTTPS...).
    bool ofTypeAsked = false;
    for (const Dns::Record& answer : response.answers) {
        if (answer.type == question.type || question.type == kTypeAny) ofTypeAsked = true;
        if (answer.data.empty()) continue;
        results += answer.data;
        results += ';';
    }
    uint32_t status = 0;
    if (response.ResponseCode() != 0) {
        status = kStatusResponseCodeBase + response.ResponseCode();
    } else if (results.empty() && !ofTypeAsked) {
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

WriteResult WriteLookup(uint32_t pid, std::span<const uint8_t> bytes, bool stream, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    Dns::Message message;
    const bool parsed = stream ? Dns::ParseStream(bytes, &message, error) : Dns::Parse(bytes, &message, error);
    if (!parsed) return WriteResult::kNoResponse;
    std::vector<uint8_t> payload;
    if (!BuildLookup(message, &payload)) {
        *error = "the message is no response to a question";
        return WriteResult::kNoResponse;
    }
    // The trace session would refuse it without a word: the caller counts it.
    if (payload.size() > Trace::kMaxUserData) {
        *error = "its record of " + std::to_string(payload.size()) + " bytes is larger than a trace record";
        return WriteResult::kTooLarge;
    }
    Trace::EventDescriptor descriptor;
    descriptor.id = kLookupEventId;
    descriptor.level = kLookupLevel;
    descriptor.keyword = kLookupKeyword;
    // The asker's thread is not known: its process id stands in.
    // No session that wants it (the DNS class off) or a full consumer, which the session counts.
    (void)Trace::WriteEvent(ETW::kDnsClientProvider, descriptor, pid, pid, payload);
    return WriteResult::kWritten;
}

}  // namespace DnsLookupFeed
}  // namespace gardelin
