#include "driver/kernel/LinuxNetworkFeed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include "foundation/Logging.h"
#include "platform/BpfSupport.h"
#include "platform/ByteReader.h"
#include "platform/Descriptor.h"
#include "platform/Volumes.h"
#include "platform/WideText.h"

#if GARDELIN_HAVE_BPF
#include <bpf/libbpf.h>

#include "NetworkFeed.skel.h"
#endif

namespace gardelin::driver::kernel {

namespace {

constexpr char kLogSource[] = "LinuxNetworkFeed";

// A closed connection's counts go to the engine as one transport indication per direction.
constexpr uint32_t kMaxCount = std::numeric_limits<uint32_t>::max();
// Bounds of what waits: segments per inbound connection before its accept, segments of no
// known connection, and connections followed at once.
constexpr size_t kMaxEarlySegments = 4;
constexpr size_t kMaxUnclaimed = 64;
constexpr size_t kMaxFlows = 65536;
constexpr int kPollMs = 100;
constexpr uint64_t kDropReportIntervalMs = 60 * 1000;

uint64_t SteadyMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// The record's IPv4 address (4 bytes in network order) as the engine's host-order value.
IpAddress AddressOf(bool ipv6, const std::array<uint8_t, 16>& bytes) {
    IpAddress address;
    if (ipv6) {
        address.v6 = bytes;
    } else {
        address.v4 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    }
    return address;
}

// The process's executable, as /proc shows it; nullopt once the process is gone.
std::optional<std::u16string> ExecutableOf(uint32_t processId) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/%u/exe", processId);
    char path[4096];
    const ssize_t length = ::readlink(link, path, sizeof(path));
    if (length <= 0) return std::nullopt;
    return Platform::Utf8ToUtf16Lossy(reinterpret_cast<const uint8_t*>(path), static_cast<size_t>(length));
}

}  // namespace

std::optional<NetworkFeedRecord> ParseNetworkFeedRecord(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    NetworkFeedRecord record;
    uint32_t type = 0;
    uint16_t ipv6 = 0;
    uint16_t direction = 0;
    std::array<uint8_t, 16> local{};
    std::array<uint8_t, 16> remote{};
    uint32_t length = 0;
    uint32_t reserved = 0;
    reader.ReadU32(&type);
    reader.ReadU32(&record.processId);
    reader.ReadU16(&ipv6);
    reader.ReadU16(&direction);
    reader.ReadU16(&record.localPort);
    reader.ReadU16(&record.remotePort);
    reader.ReadBytes(local.data(), local.size());
    reader.ReadBytes(remote.data(), remote.size());
    reader.ReadU64(&record.bytesSent);
    reader.ReadU64(&record.bytesReceived);
    reader.ReadU32(&length);
    reader.ReadU32(&reserved);
    if (!reader.Ok() || type < 1 || type > 5 || ipv6 > 1) return std::nullopt;
    record.type = static_cast<NetworkFeedRecord::Type>(type);
    record.ipv6 = ipv6 == 1;
    record.local = AddressOf(record.ipv6, local);
    record.remote = AddressOf(record.ipv6, remote);
    if (record.type == NetworkFeedRecord::Type::Data) {
        if (direction != 1 && direction != 2) return std::nullopt;
        record.direction = direction == 1 ? FlowDirection::Inbound : FlowDirection::Outbound;
        // The payload follows within the record's room; more than that is no record of ours.
        if (length > kNetworkFeedDataRoom || !reader.ReadSpan(length, &record.data)) return std::nullopt;
    }
    return record;
}

#if GARDELIN_HAVE_BPF
struct LinuxNetworkFeed::Programs {
    NetworkFeed* skeleton = nullptr;
    ring_buffer* ring = nullptr;
    Platform::Descriptor cgroup;

    ~Programs() {
        if (ring != nullptr) ring_buffer__free(ring);
        // Detaches every link it holds: nothing stays attached.
        if (skeleton != nullptr) NetworkFeed__destroy(skeleton);
    }
};
#else
struct LinuxNetworkFeed::Programs {};
#endif

LinuxNetworkFeed::LinuxNetworkFeed(FilteringPlatform& platform, LinuxNetworkFeedOptions options)
    : engine_(platform), options_(std::move(options)), drops_(kDropReportIntervalMs) {}

LinuxNetworkFeed::~LinuxNetworkFeed() {
    Stop();
}

bool LinuxNetworkFeed::Start(std::string* error) {
    if (running_) return true;
    std::string missing;
    if (!Platform::Bpf::Check(&missing)) {
        *error = missing;
        return false;
    }
#if !GARDELIN_HAVE_BPF
    *error = "this build has no eBPF programs";
    return false;
#else
    Platform::Bpf::Prepare();
    auto programs = std::make_unique<Programs>();
    auto fail = [&](const std::string& what, int code) {
        *error = what + ": " + std::strerror(code);
        return false;
    };
    programs->skeleton = NetworkFeed__open();
    if (programs->skeleton == nullptr) return fail("the network programs did not open", errno);
    if (const int loaded = NetworkFeed__load(programs->skeleton); loaded != 0) {
        return fail("the kernel refused the network programs", -loaded);
    }
    NetworkFeed* skeleton = programs->skeleton;
    auto attach = [&](bpf_program* program, bpf_link** link) {
        *link = bpf_program__attach(program);
        return *link != nullptr;
    };
    if (!attach(skeleton->progs.gardelin_net_state, &skeleton->links.gardelin_net_state)) {
        return fail("cannot attach to the TCP state changes", errno);
    }
    if (!attach(skeleton->progs.gardelin_net_accept, &skeleton->links.gardelin_net_accept)) {
        return fail("cannot attach to the syscall exits", errno);
    }
    std::string cgroupPath = options_.cgroupPath;
    if (cgroupPath.empty() && Platform::FindCgroup2Mount(&cgroupPath) != 0) {
        *error = "no cgroup v2 hierarchy is mounted";
        return false;
    }
    programs->cgroup.Reset(::open(cgroupPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (programs->cgroup.Get() < 0) return fail("cannot open the cgroup " + cgroupPath, errno);
    skeleton->links.gardelin_net_egress =
        bpf_program__attach_cgroup(skeleton->progs.gardelin_net_egress, programs->cgroup.Get());
    if (skeleton->links.gardelin_net_egress == nullptr) return fail("cannot attach to the cgroup " + cgroupPath, errno);
    skeleton->links.gardelin_net_ingress =
        bpf_program__attach_cgroup(skeleton->progs.gardelin_net_ingress, programs->cgroup.Get());
    if (skeleton->links.gardelin_net_ingress == nullptr) {
        return fail("cannot attach to the cgroup " + cgroupPath, errno);
    }
    auto take = [](void* context, void* data, size_t size) {
        auto* feed = static_cast<LinuxNetworkFeed*>(context);
        const auto record = ParseNetworkFeedRecord(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
        if (record) feed->Handle(*record);
        return 0;
    };
    programs->ring = ring_buffer__new(bpf_map__fd(skeleton->maps.records), take, this, nullptr);
    if (programs->ring == nullptr) return fail("cannot read the network ring buffer", errno);

    programs_ = std::move(programs);
    droppedSeen_ = 0;
    stopping_.store(false);
    reader_ = std::thread([this] { ReadLoop(); });
    running_ = true;
    GLOG(Logging::Info, "Network feed running (HTTP requests of the cgroup %s)", cgroupPath.c_str());
    return true;
#endif
}

void LinuxNetworkFeed::Stop() {
    if (!running_) return;
    stopping_.store(true);
    if (reader_.joinable()) reader_.join();
    programs_.reset();
    // The connections followed end with the feed: their contexts go back to the callouts.
    for (auto& [key, flow] : flows_) {
        if (flow.handle != 0) engine_.InjectFlowDelete(flow.handle);
    }
    flows_.clear();
    unclaimed_.clear();
    running_ = false;
    GLOG(Logging::Info, "Network feed stopped");
}

void LinuxNetworkFeed::ReadLoop() {
#if GARDELIN_HAVE_BPF
    while (!stopping_.load()) {
        const int taken = ring_buffer__poll(programs_->ring, kPollMs);
        if (taken < 0 && taken != -EINTR) {
            GLOG(Logging::Error, "Network feed: the ring buffer cannot be read (%s)", std::strerror(-taken));
            return;
        }
        CountDrops();
        if (taken == 0) {
            if (const DropReport::Line line = drops_.BurstEnded()) {
                GLOG(Logging::Warning,
                     "Network feed drained: %llu more connection records were dropped in this burst (%llu in all)",
                     static_cast<unsigned long long>(line.count), static_cast<unsigned long long>(line.total));
            }
        }
    }
#endif
}

void LinuxNetworkFeed::CountDrops() {
#if GARDELIN_HAVE_BPF
    const uint64_t dropped = __atomic_load_n(&programs_->skeleton->bss->dropped, __ATOMIC_RELAXED);
    const uint64_t now = SteadyMs();
    for (; droppedSeen_ < dropped; ++droppedSeen_) {
        const DropReport::Line line = drops_.Drop(now);
        if (line.kind == DropReport::Line::kFirst) {
            GLOG(Logging::Warning, "Network feed ring buffer full: connection records are being dropped (%llu in all)",
                 static_cast<unsigned long long>(line.total));
        } else if (line.kind == DropReport::Line::kOngoing) {
            GLOG(Logging::Warning,
                 "Network feed ring buffer full: %llu connection records dropped since the last report (%llu in all)",
                 static_cast<unsigned long long>(line.count), static_cast<unsigned long long>(line.total));
        }
    }
#endif
}

LinuxNetworkFeed::Key LinuxNetworkFeed::KeyOf(const NetworkFeedRecord& record) {
    Key key;
    key.ipv6 = record.ipv6;
    if (record.ipv6) {
        key.local = record.local.v6;
        key.remote = record.remote.v6;
    } else {
        byteorder::StoreLittle(key.local.data(), record.local.v4);
        byteorder::StoreLittle(key.remote.data(), record.remote.v4);
    }
    key.localPort = record.localPort;
    key.remotePort = record.remotePort;
    return key;
}

void LinuxNetworkFeed::Establish(Flow& flow, uint32_t processId) {
    if (processId != 0) {
        flow.spec.processId = processId;
        flow.spec.applicationPath = ExecutableOf(processId);
    }
    flow.handle = engine_.InjectFlowEstablished(flow.spec);
    for (const auto& [direction, bytes] : flow.early) (void)engine_.InjectStream(flow.handle, direction, bytes);
    flow.early.clear();
}

void LinuxNetworkFeed::Handle(const NetworkFeedRecord& record) {
    using Type = NetworkFeedRecord::Type;
    const Key key = KeyOf(record);
    auto found = flows_.find(key);
    switch (record.type) {
        case Type::OutboundEstablished:
        case Type::InboundEstablished: {
            // A socket pair reused after a close the feed missed: the old one ends first.
            if (found != flows_.end()) {
                if (found->second.handle != 0) engine_.InjectFlowDelete(found->second.handle);
                flows_.erase(found);
            }
            if (flows_.size() >= kMaxFlows) return;
            Flow flow;
            flow.spec.protocol = kIpProtocolTcp;
            flow.spec.ipv6 = record.ipv6;
            flow.spec.local = record.local;
            flow.spec.remote = record.remote;
            flow.spec.localPort = record.localPort;
            flow.spec.remotePort = record.remotePort;
            const bool inbound = record.type == Type::InboundEstablished;
            flow.spec.direction = inbound ? FlowDirection::Inbound : FlowDirection::Outbound;
            for (auto it = unclaimed_.begin(); it != unclaimed_.end();) {
                if (it->key == key && flow.early.size() < kMaxEarlySegments) {
                    flow.early.emplace_back(it->direction, std::move(it->bytes));
                    it = unclaimed_.erase(it);
                } else {
                    ++it;
                }
            }
            Flow& placed = flows_.emplace(key, std::move(flow)).first->second;
            if (!inbound) Establish(placed, record.processId);
            return;
        }
        case Type::Accepted:
            if (found != flows_.end() && found->second.handle == 0) Establish(found->second, record.processId);
            return;
        case Type::Data:
            if (found == flows_.end()) {
                if (unclaimed_.size() >= kMaxUnclaimed) unclaimed_.erase(unclaimed_.begin());
                unclaimed_.push_back({key, record.direction, {record.data.begin(), record.data.end()}});
            } else if (found->second.handle == 0) {
                if (found->second.early.size() < kMaxEarlySegments) {
                    found->second.early.emplace_back(record.direction,
                                                     std::vector<uint8_t>(record.data.begin(), record.data.end()));
                }
            } else {
                (void)engine_.InjectStream(found->second.handle, record.direction, record.data);
            }
            return;
        case Type::Closed: {
            if (found == flows_.end()) return;
            Flow& flow = found->second;
            // Never accepted: established now, with no process to name.
            if (flow.handle == 0) Establish(flow, 0);
            const auto sent = static_cast<uint32_t>(std::min<uint64_t>(record.bytesSent, kMaxCount));
            const auto received = static_cast<uint32_t>(std::min<uint64_t>(record.bytesReceived, kMaxCount));
            (void)engine_.InjectTransport(flow.handle, FlowDirection::Outbound, {sent});
            (void)engine_.InjectTransport(flow.handle, FlowDirection::Inbound, {received});
            engine_.InjectFlowDelete(flow.handle);
            flows_.erase(found);
            return;
        }
    }
}

}  // namespace gardelin::driver::kernel
