#include "outputs/Metadata.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/DocumentContext.h"
#include "datamodel/DocumentHeader.h"
#include "datamodel/KordexFields.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/Mutex.h"
#include "foundation/NetworkTables.h"
#include "foundation/Strings.h"
#include "foundation/Thread.h"
#include "foundation/Utils.h"
#include "outputs/BrindlebaseComms.h"
#include "outputs/PerformanceMonitor.h"
#include "platform/Clock.h"
#include "platform/HostFacts.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Metadata";
constexpr char kPluginName[] = "metadata";
constexpr char kOsFamily[] = "linux";

// The process-wide metadata thread object.
struct MetadataState {
    PluginContext* context = nullptr;
    Thread thread{"MetadataThread"};
    Perfmon monitor;
    Signal trigger;
    CriticalSectionMutex metricsLock;
    Map lastMetrics;
    std::atomic<uint64_t> sendCount{0};
    std::atomic<Metadata::SendHook> sendHook{nullptr};
    std::atomic<Metadata::DocumentHook> documentHook{nullptr};
};

MetadataState& State() {
    // Never destroyed: a thread still running at exit must not be joined by a static
    // destructor.
    static MetadataState* const state = new MetadataState();
    return *state;
}

void Trace(Status status) {
    if (status != Status::Success) GLOG_STATUS(status);
}

std::string FormatMac(const uint8_t mac[6]) {
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::string FormatIpv4(uint32_t address) {
    // Network order: the first byte in memory is the first number.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

std::string FormatIpv6(const std::array<uint8_t, 16>& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, address.data(), text, sizeof(text)) == nullptr) return {};
    return text;
}

// The agent's executable, UTF-8; empty when it cannot be read.
std::string ExecutablePath() {
    Unicode path;
    if (Utils::GetModulePath(&path) != Status::Success) return {};
    std::string text;
    (void)Unicode::CopyToStdString(path, &text);
    return text;
}

bool IsPathPrefix(const std::string& mount, const std::string& path) {
    if (mount.empty() || path.compare(0, mount.size(), mount) != 0) return false;
    return mount.back() == '/' || path.size() == mount.size() || path[mount.size()] == '/';
}

// The monitor's statistics; before its first sample "cpu"."gardelin" and
// "memory"."gardelin"."private" stay empty maps.
Status AppendCpuAndMemory(const Perfmon& monitor, Map& metrics) {
    Map cpu;
    Map cpuGardelin;
    Map memory;
    Map memoryGardelin;
    Map privateBytes;
    Status status = metrics.GetOrAddMap("cpu", &cpu);
    if (status == Status::Success) status = cpu.GetOrAddMap("gardelin", &cpuGardelin);
    if (status == Status::Success) status = metrics.GetOrAddMap("memory", &memory);
    if (status == Status::Success) status = memory.GetOrAddMap("gardelin", &memoryGardelin);
    if (status == Status::Success) status = memoryGardelin.GetOrAddMap("private", &privateBytes);
    if (status != Status::Success) return GLOG_FAIL(status);
    PerfStats stats;
    if (monitor.GetStats(&stats) != Status::Success) return Status::Success;
    const double processors = static_cast<double>(stats.tracking.processorCount == 0 ? 1 : stats.tracking.processorCount);
    const RunningStats& processor = stats.tracking.cpu[PerfStatIndex::CpuProcessor];
    Map histogram;
    status = cpuGardelin.SetDouble("mean", processor.Mean() / processors);
    if (status == Status::Success) status = cpuGardelin.SetDouble("latest", processor.Last() / processors);
    if (status == Status::Success) status = cpuGardelin.GetOrAddMap("histogram", &histogram);
    if (status == Status::Success) status = histogram.EnsureVector("counts");
    if (status == Status::Success) status = histogram.EnsureVector("values");
    for (size_t band = 0; band < kHistogramBands && status == Status::Success; ++band) {
        status = histogram.AppendU64("counts", stats.tracking.histogram[band]);
        if (status == Status::Success) status = histogram.AppendU64("values", (band + 1) * 5);
    }
    const RunningStats& privateStats = stats.memory[PerfStatIndex::MemoryPrivateBytes];
    const auto truncate = [](double value) { return value > 0 ? static_cast<uint64_t>(value) : uint64_t{0}; };
    if (status == Status::Success) status = privateBytes.SetU64("mean", truncate(privateStats.Mean()));
    if (status == Status::Success) status = privateBytes.SetU64("latest", truncate(privateStats.Last()));
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

// Hands a built document to the document output (which logs and counts what it cannot
// take); a document whose build failed would go out partial and is not sent.
bool SendBuilt(const char* what, Status built, const Map& document) {
    if (built != Status::Success) {
        GLOG(Logging::Error, "The %s document could not be built (%s), not sending it", what, Status::ToString(built));
        return false;
    }
    (void)BrindlebaseComms::SendDocument(document);  // a refusal is logged and counted by the output
    return true;
}

void SendPair() {
    MetadataState& state = State();
    if (const Metadata::SendHook hook = state.sendHook.load(std::memory_order_acquire)) hook();
    Metadata::RefreshHostFacts();
    const Metadata::DocumentHook prepare = state.documentHook.load(std::memory_order_acquire);

    GLOG(Logging::Info, "Sending gardelin metadata");
    Map metadata;
    if (prepare != nullptr) prepare(&metadata);
    SendBuilt("metadata", Metadata::BuildMetadataDocument(&metadata), metadata);

    GLOG(Logging::Info, "Sending gardelin metric");
    Map metrics;
    if (prepare != nullptr) prepare(&metrics);
    if (SendBuilt("metrics", Metadata::BuildMetricsDocument(state.monitor, &metrics), metrics)) {
        // The check-in reads the last metrics document that was sent.
        // CopyFrom replaces the whole map, or leaves it as it was when it fails.
        MutexGuard guard(state.metricsLock);
        Trace(state.lastMetrics.CopyFrom(metrics));
    }
    state.sendCount.fetch_add(1, std::memory_order_acq_rel);
}

uint32_t MetadataThreadRoutine(void*) {
    MetadataState& state = State();
    while (state.trigger.WaitSeconds(Metadata::kPeriodSeconds) != Signal::kSet) {
        SendPair();
    }
    return 0;
}

// The header of the kind, "@timestamp" and "event.created" (one time, given back in `now`
// when asked) and a fresh "event.id": what every document carries.
Status WriteCommonFields(Map& document, int32_t kind, TimeSpec* now) {
    TimeSpec time;
    Status status = Kordex::WriteHeader(document, kind);
    if (status == Status::Success) status = WinTime::Now(&time);
    if (status == Status::Success) status = KordexTimestamp::Write(document, time);
    if (status == Status::Success) status = KordexEvent::WriteCreated(document, time);
    if (status == Status::Success) status = KordexEvent::WriteNewId(document);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (now != nullptr) *now = time;
    return Status::Success;
}

std::string Number(const OsVersion& version) {
    std::string number;
    (void)Strings::Format(&number, "%u.%u.%u", version.major, version.minor, version.build);
    return number;
}

}  // namespace

// ---- SystemInfo ------------------------------------------------------------------------

void SystemInfo::DescribeOs(const OsVersion& version, OsDescription* out) {
    if (out == nullptr) return;
    Platform::OsRelease release;
    (void)Platform::ReadOsRelease(&release);
    OsDescription description;
    description.name = release.name;
    description.variant = !release.prettyName.empty() ? release.prettyName
                          : !release.name.empty()     ? release.name
                                                      : std::string("Linux");
    const std::string number = Number(version);
    if (!release.versionId.empty()) {
        (void)Strings::Format(&description.version, "%s (%s)", release.versionId.c_str(), number.c_str());
    } else {
        description.version = number;
    }
    utsname names{};
    const bool haveNames = ::uname(&names) == 0;
    description.kernel = haveNames && names.release[0] != '\0' ? std::string(names.release) : description.version;
    const bool system64 = haveNames && std::string_view(names.machine).find("64") != std::string_view::npos;

    GLOG(Logging::Info, "System Information Details:");
    GLOG(Logging::Info, "  Major Version: %d", static_cast<int>(version.major));
    GLOG(Logging::Info, "  Minor Version: %d", static_cast<int>(version.minor));
    GLOG(Logging::Info, "  Build Numer: %d", static_cast<int>(version.build));
    GLOG(Logging::Info, "  Server Edition? %s", version.isServer ? "yes" : "no");
    GLOG(Logging::Info, "  Service Pack: %s", version.servicePack.c_str());
    GLOG(Logging::Info, "  Service Pack Major Version: %d", static_cast<int>(version.servicePackMajor));
    GLOG(Logging::Info, "  Service Pack Minor Version: %d", static_cast<int>(version.servicePackMinor));
    GLOG(Logging::Info, "  Product Type Mask: 0x%02x", static_cast<unsigned>(version.productType));
    GLOG(Logging::Info, "  Suite Type Mask: 0x%04x", static_cast<unsigned>(version.suiteMask));
    if (version.updateBuildRevisionRead) {
        GLOG(Logging::Info, "  OS patch level: 0x%08x", static_cast<unsigned>(version.updateBuildRevision));
    } else {
        GLOG(Logging::Info, "  OS patch level: unknown");
    }
    GLOG(Logging::Info, "  OS Name: %s", description.variant.c_str());
    GLOG(Logging::Info, "  OS Version: %s", description.version.c_str());
    GLOG(Logging::Info, "  System Bitness: %s", system64 ? "64" : "32");
    GLOG(Logging::Info, "  Gardelin Bitness: %d", static_cast<int>(sizeof(void*) * 8));
    *out = std::move(description);
}

// ---- Host facts and documents -------------------------------------------------------------

void Metadata::RefreshHostFacts() {
    char* hostName = nullptr;
    if (Network::GetHostName(&hostName) == Status::Success && hostName != nullptr) {
        if (hostName[0] != '\0') DocumentContext::SetHostName(hostName);
    }
    Memory::Free(hostName);

    std::vector<NetworkInterface> interfaces;
    if (Interfaces::List(&interfaces) == Status::Success) {
        std::vector<std::string> macs;
        std::vector<std::string> addresses;
        for (const NetworkInterface& adapter : interfaces) {
            if (adapter.macPresent) macs.push_back(FormatMac(adapter.mac));
            for (const uint32_t address : adapter.ipv4) addresses.push_back(FormatIpv4(address));
            for (const auto& address : adapter.ipv6) addresses.push_back(FormatIpv6(address));
        }
        DocumentContext::SetMacAddresses(std::move(macs));
        DocumentContext::SetIpAddresses(std::move(addresses));
    }

    OsVersion version;
    if (System::GetOsVersion(&version) != Status::Success) {
        GLOG(Logging::Error, "Failed to retrieve system information details");
    }
    SystemInfo::OsDescription description;
    SystemInfo::DescribeOs(version, &description);
    std::string full;
    (void)Strings::Format(&full, "%s %s", description.variant.c_str(), description.version.c_str());
    DocumentContext::SetOsVariant(description.variant);
    DocumentContext::SetOsVersion(description.version);
    DocumentContext::SetOsKernel(description.kernel);
    DocumentContext::SetOsFull(full);
    DocumentContext::SetOsFamily(kOsFamily);
    // The system's own name stands where the other platform names itself.
    if (!description.name.empty()) DocumentContext::SetOsName(description.name);
    GLOG(Logging::Info, "Operating System is: %s", full.c_str());
}

Status Metadata::BuildMetadataDocument(Map* document) {
    if (document == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Status status = WriteCommonFields(*document, DocumentKind::Metadata, nullptr);
    if (status != Status::Success) return status;
    Map gardelin;
    status = KordexGardelin::WriteAppliedPolicy(*document);
    if (status == Status::Success) status = document->GetOrAddMap("Gardelin", &gardelin);
    if (status == Status::Success) status = gardelin.SetCString("status", "enrolled");
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status Metadata::AppendThreads(const ThreadsSnapshot& snapshot, const TimeSpec& now, Map* metrics) {
    if (metrics == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Status status = metrics->EnsureVector("threads");
    if (status != Status::Success) return GLOG_FAIL(status);
    for (const SharedHandle<ThreadStats>& row : snapshot.threads) {
        if (!row) continue;
        Map thread;
        status = thread.SetString("name", row->name);
        // Whole seconds: the nanosecond parts are ignored.
        const int64_t end = row->endTime.seconds != 0 ? row->endTime.seconds : now.seconds;
        const int64_t lifetime = end - row->startTime.seconds;
        if (status == Status::Success && row->startTime.seconds != 0 && lifetime > kThreadCpuMinimumSeconds) {
            const double used = static_cast<double>(row->kernelTime.seconds + row->userTime.seconds);
            Map cpu;
            status = thread.GetOrAddMap("cpu", &cpu);
            if (status == Status::Success) status = cpu.SetDouble("mean", used / static_cast<double>(lifetime) * 100.0);
        }
        if (status == Status::Success) status = metrics->AppendMap("threads", thread);
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status Metadata::AppendDisks(const std::vector<VolumeInfo>& volumes, const std::string& executablePath, Map* metrics) {
    if (metrics == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Status status = metrics->EnsureVector("disks");
    if (status != Status::Success) return GLOG_FAIL(status);
    // The agent's volume: the longest mount path that holds the executable.
    std::string agentVolume;
    for (const VolumeInfo& volume : volumes) {
        if (IsPathPrefix(volume.mountPath, executablePath) && volume.mountPath.size() > agentVolume.size()) {
            agentVolume = volume.mountPath;
        }
    }
    for (const VolumeInfo& volume : volumes) {
        Map disk;
        status = disk.SetString("mount", volume.mountPath);
        if (status == Status::Success) status = disk.SetString("device", volume.devicePath);
        if (status == Status::Success) status = disk.SetString("fstype", volume.fileSystemName);
        if (status == Status::Success) status = disk.SetU64("total", volume.totalBytes);
        if (status == Status::Success) status = disk.SetU64("free", volume.freeBytes);
        if (status == Status::Success) {
            status = disk.SetBool("gardelin_drive", !agentVolume.empty() && volume.mountPath == agentVolume);
        }
        if (status == Status::Success) status = metrics->AppendMap("disks", disk);
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status Metadata::BuildMetricsDocument(const Perfmon& monitor, Map* document) {
    if (document == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    TimeSpec now;
    Status status = WriteCommonFields(*document, DocumentKind::Metrics, &now);
    if (status != Status::Success) return status;
    Map gardelin;
    Map metrics;
    Map uptime;
    status = document->GetOrAddMap("Gardelin", &gardelin);
    if (status == Status::Success) status = gardelin.GetOrAddMap("metrics", &metrics);
    if (status == Status::Success) status = metrics.GetOrAddMap("uptime", &uptime);
    if (status != Status::Success) return GLOG_FAIL(status);
    // A fact that cannot be read is left out; the document goes with the others.
    uint64_t systemSeconds = 0;
    if (const Status read = System::GetUptimeSeconds(&systemSeconds); read != Status::Success) {
        GLOG_STATUS(read);
    } else {
        status = uptime.SetU64("system", systemSeconds);
    }
    const uint64_t tick = Platform::TickCount64();
    const uint64_t started = DocumentContext::GetUpdateTick();
    if (status == Status::Success) status = uptime.SetU64("gardelin", tick >= started ? (tick - started) / 1000 : 0);
    if (status != Status::Success) return GLOG_FAIL(status);

    ThreadsSnapshot snapshot;
    if (const Status read = ThreadRegistry::Snapshot(&snapshot); read != Status::Success) GLOG_STATUS(read);
    status = AppendThreads(snapshot, now, &metrics);
    if (status == Status::Success) status = AppendCpuAndMemory(monitor, metrics);
    if (status != Status::Success) return status;

    std::vector<VolumeInfo> volumes;
    if (const Status read = SystemLib::GetVolumes(&volumes); read != Status::Success) {
        GLOG_STATUS(read);
        volumes.clear();
    }
    return AppendDisks(volumes, ExecutablePath(), &metrics);
}

// ---- Plugin and thread ---------------------------------------------------------------------

const char* Metadata::PluginName() { return kPluginName; }

Status Metadata::PluginInit(PluginContext* context, const char* arguments) {
    if (arguments == nullptr) {
        PluginShutdown();
        return GLOG_FAIL(Status::InvalidParameter);
    }
    MetadataState& state = State();
    state.context = context;
    state.trigger.Reset();
    DocumentContext::SetProcessId(static_cast<int32_t>(::getpid()));
    DocumentContext::StampUpdateTick();
    RefreshHostFacts();

    state.monitor.Reset();
    if (const Status status = state.monitor.Start(); status != Status::Success) {
        GLOG(Logging::Error, "Failed to start performance monitor thread (%s)", Status::ToString(status));
    }
    if (state.thread.GetState() == Thread::kStateJoined) (void)state.thread.Reset();
    if (const Status status = state.thread.Start(&MetadataThreadRoutine, nullptr); status != Status::Success) {
        GLOG(Logging::Error, "Failed to start metadata thread (%s)", Status::ToString(status));
        PluginShutdown();
        return status;
    }
    return Status::Success;
}

void Metadata::PluginShutdown() {
    MetadataState& state = State();
    state.trigger.Set();
    state.thread.JoinIfStarted();
    (void)state.monitor.Stop();
    state.monitor.Reset();
}

void Metadata::SendOffSchedule() {
    GLOG(Logging::Info, "Sending off-schedule metadata message");
    State().trigger.Notify();
}

uint64_t Metadata::SendCount() { return State().sendCount.load(std::memory_order_acquire); }

void Metadata::SetSendHookForTesting(SendHook hook) { State().sendHook.store(hook, std::memory_order_release); }

void Metadata::SetDocumentHookForTesting(DocumentHook hook) {
    State().documentHook.store(hook, std::memory_order_release);
}

void MetadataThread::GetLastMetrics(Map* output) {
    if (output == nullptr) return;
    MetadataState& state = State();
    MutexGuard guard(state.metricsLock);
    (void)output->Clear();
    Trace(output->CopyFrom(state.lastMetrics));
}

}  // namespace gardelin
