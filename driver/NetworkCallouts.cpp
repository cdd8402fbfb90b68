// The network monitor's classify and flow-delete routines, its flow contexts and its
// records (the rest of NetworkState is in NetworkState.cpp).
//
// Everything here runs on the engine's threads, possibly many at once and, on Windows, at
// dispatch level: no waiting, counters by atomic addition, the flow list under its lock.
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "driver/NetworkState.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "platform/ByteReader.h"

namespace gardelin::driver {

namespace {

using kernel::ClassifyAction;
using kernel::NetworkLayer;

constexpr uint32_t kUnknownProcess = 0xFFFFFFFF;
constexpr uint32_t kDirectionInbound = 1;
constexpr uint32_t kDirectionOutbound = 2;
constexpr uint32_t kTransportTcp = 4;
constexpr uint32_t kKindEstablished = 1;
constexpr uint32_t kKindClosed = 2;
constexpr uint32_t kKindHttpRequest = 4;
constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kDhcpServerPort = 67;
constexpr uint16_t kDhcpClientPort = 68;
// The most of the application path a context keeps: 518 bytes.
constexpr size_t kApplicationPathLimit = 259;
constexpr size_t kHttpInspectionMinimum = 8;
constexpr std::string_view kHttpMethods[] = {"GET ", "POST ", "PUT ", "HEAD ", "DELETE ", "TRACE ", "CONNECT "};

bool IsTransportLayer(uint16_t layerId) {
    switch (static_cast<NetworkLayer>(layerId)) {
        case NetworkLayer::OutboundTransportV4:
        case NetworkLayer::InboundTransportV4:
        case NetworkLayer::OutboundTransportV6:
        case NetworkLayer::InboundTransportV6: return true;
        default: return false;
    }
}

size_t CalloutIndex(NetworkLayer layer) {
    for (size_t index = 0; index < kNetworkCallouts.size(); ++index) {
        if (kNetworkCallouts[index].layer == layer) return index;
    }
    return 0;  // every layer the driver associates with is in the table
}

// The local and remote IPv4 addresses are one: traffic of the machine with itself.
bool SameIpv4(bool ipv6, const kernel::IpAddress& local, const kernel::IpAddress& remote) {
    return !ipv6 && local.v4 == remote.v4;
}

bool IsDhcpPair(uint16_t a, uint16_t b) {
    return (a == kDhcpServerPort && b == kDhcpClientPort) || (a == kDhcpClientPort && b == kDhcpServerPort);
}

// The record's form: IPv4 as a host-order u32 (little-endian) in the first four bytes,
// IPv6 as its 16 bytes.
std::array<uint8_t, kNetworkAddressSize> RecordAddress(bool ipv6, const kernel::IpAddress& address) {
    std::array<uint8_t, kNetworkAddressSize> out{};
    if (ipv6) {
        out = address.v6;
    } else {
        byteorder::StoreLittle(out.data(), address.v4);
    }
    return out;
}

}  // namespace

size_t HttpRequestHeadLength(std::span<const uint8_t> segment) {
    if (segment.size() < kHttpInspectionMinimum || segment.size() > kHttpInspectionLimit) return 0;
    // Searched within the segment's own bounds only.
    const std::string_view text(reinterpret_cast<const char*>(segment.data()), segment.size());
    const bool request = std::any_of(std::begin(kHttpMethods), std::end(kHttpMethods),
                                     [&](std::string_view method) { return text.starts_with(method); });
    if (!request || text.find("HTTP/") == std::string_view::npos) return 0;
    const size_t blankLine = text.find("\r\n\r\n");
    return blankLine == std::string_view::npos ? 0 : blankLine + 4;
}

// --- Flow contexts -------------------------------------------------------------------------

NetworkState::FlowContext* NetworkState::NewFlowContext() {
    // Contexts come from non-paged pool: an allocation that can fail.
    if (kernel_.Check(kernel::Call::AllocatePool) != NtStatus::STATUS_SUCCESS) return nullptr;
    auto* context = new (std::nothrow) FlowContext();
    if (context != nullptr) contextsOutstanding_.fetch_add(1);
    return context;
}

void NetworkState::ReleaseFlowContext(FlowContext* context) {
    if (context == nullptr || context->references.fetch_sub(1) != 1) return;
    delete context;
    contextsOutstanding_.fetch_sub(1);
}

// Under flowLock_ and unless stopping: associate, then link. False when the context was
// not associated (the caller releases it).
bool NetworkState::qvAssociateFlowContext(FlowContext* context, NetworkLayer layer, size_t calloutIndex) {
    std::lock_guard lock(flowLock_);
    if (stopping_.load()) return false;
    const uint32_t calloutId = callouts_[calloutIndex].calloutId.load();
    if (calloutId == kNoCallout) return false;
    context->layerId = static_cast<uint16_t>(layer);
    context->calloutId = calloutId;
    const int32_t status = platform_.AssociateFlowContext(context->flowHandle, context->layerId, calloutId, context);
    if (!NtStatus::IsSuccess(status)) return false;
    context->linked = true;
    context->previous = nullptr;
    context->next = flowList_;
    if (flowList_ != nullptr) flowList_->previous = context;
    flowList_ = context;
    ++flowCount_;
    return true;
}

void NetworkState::UnlinkLocked(FlowContext* context) {
    if (!context->linked) return;
    if (context->previous != nullptr) context->previous->next = context->next;
    if (context->next != nullptr) context->next->previous = context->previous;
    if (flowList_ == context) flowList_ = context->next;
    context->previous = nullptr;
    context->next = nullptr;
    context->linked = false;
    --flowCount_;
}

// A record of the flow's facts (kinds 1 and 2).
NetworkRecord NetworkState::FlowRecord(const FlowContext& context, uint32_t kind) const {
    NetworkRecord record;
    record.time = kernel_.SystemTime();
    record.ipVersion = context.ipv6 ? 1 : 0;
    record.kind = kind;
    record.processId = context.processId;
    record.transport = kTransportTcp;
    record.direction = context.direction;
    record.localPort = context.localPort;
    record.remotePort = context.remotePort;
    record.localAddress = RecordAddress(context.ipv6, context.local);
    record.remoteAddress = RecordAddress(context.ipv6, context.remote);
    record.flowHandle = context.flowHandle;
    record.applicationPath = context.applicationPath;
    record.applicationPathCut = context.applicationPathCut;
    return record;
}

// --- Common parts of the classifies ------------------------------------------------------------

bool NetworkState::BeginClassify(const kernel::ClassifyFilter& filter, kernel::ClassifyOut* out,
                                 uint32_t processId) const {
    if ((out->rights & kernel::kRightActionWrite) != 0) out->action = ClassifyAction::Permit;
    if ((filter.flags & kernel::kFilterFlagClearActionRight) != 0) out->rights &= ~kernel::kRightActionWrite;
    if (stopping_.load()) return false;
    // Isolation holds whether records are on or not: an agent that turns events off must
    // not open the host's network by doing so.
    if (settings_.networkEvents.load() == 0 && settings_.networkIsolation.load() == 0) return false;
    const uint32_t agent = settings_.agentProcessId.load();
    return agent == 0 || processId != agent;
}

bool NetworkState::Isolates(bool ipv6, uint32_t remoteV4) const {
    return settings_.networkIsolation.load() == 1 && !qvIsAddressExcluded(ipv6, &remoteV4);
}

void NetworkState::Block(kernel::ClassifyOut* out) {
    out->flags |= kernel::kClassifyFlagAbsorb;
    out->rights &= ~kernel::kRightActionWrite;
    out->action = ClassifyAction::Block;
}

// --- Flow established ----------------------------------------------------------------------------

void NetworkState::qvClassifyFlowEstablished(const kernel::ClassifyValues& values, void*, kernel::ClassifyOut* out) {
    out->action = ClassifyAction::Continue;
    if (stopping_.load()) return;

    FlowContext facts;
    facts.ipv6 = values.ipv6;
    facts.processId = values.processId.value_or(kUnknownProcess);
    facts.direction =
        values.direction == kernel::FlowDirection::Inbound ? kDirectionInbound : kDirectionOutbound;
    const bool icmp = values.protocol == kernel::kIpProtocolIcmp || values.protocol == kernel::kIpProtocolIcmpV6;
    facts.localPort = icmp ? 0 : values.localPort;
    facts.remotePort = icmp ? 0 : values.remotePort;
    facts.local = values.local;
    facts.remote = values.remote;
    facts.flowHandle = values.flowHandle;
    if (values.processPath) {
        const std::u16string& path = *values.processPath;
        facts.applicationPath = path.substr(0, kApplicationPathLimit);
        facts.applicationPathCut = path.size() > kApplicationPathLimit ? 1 : 0;
    }

    const bool tcp = values.protocol == kernel::kIpProtocolTcp;
    const bool udp = values.protocol == kernel::kIpProtocolUdp;
    std::vector<NetworkLayer> layers;
    if (tcp) {
        layers = {values.ipv6 ? NetworkLayer::StreamV6 : NetworkLayer::StreamV4,
                  values.ipv6 ? NetworkLayer::InboundTransportV6 : NetworkLayer::InboundTransportV4,
                  values.ipv6 ? NetworkLayer::OutboundTransportV6 : NetworkLayer::OutboundTransportV4};
    } else if (udp) {
        layers = {values.ipv6 ? NetworkLayer::DatagramDataV6 : NetworkLayer::DatagramDataV4};
    }

    // All of a flow's contexts or none: a flow tracked at one layer only would report
    // wrong byte counts. Without memory the flow goes untracked, never blocked for it.
    std::vector<FlowContext*> contexts;
    for (size_t i = 0; i < layers.size(); ++i) {
        FlowContext* context = NewFlowContext();
        if (context == nullptr) {
            for (FlowContext* taken : contexts) ReleaseFlowContext(taken);
            contexts.clear();
            break;
        }
        context->ipv6 = facts.ipv6;
        context->processId = facts.processId;
        context->direction = facts.direction;
        context->localPort = facts.localPort;
        context->remotePort = facts.remotePort;
        context->local = facts.local;
        context->remote = facts.remote;
        context->flowHandle = facts.flowHandle;
        context->applicationPath = facts.applicationPath;
        context->applicationPathCut = facts.applicationPathCut;
        contexts.push_back(context);
    }
    for (size_t i = 0; i < contexts.size(); ++i) {
        if (!qvAssociateFlowContext(contexts[i], layers[i], CalloutIndex(layers[i]))) ReleaseFlowContext(contexts[i]);
    }

    if (!tcp) return;
    const uint32_t agent = settings_.agentProcessId.load();
    if ((agent != 0 && facts.processId == agent) || SameIpv4(facts.ipv6, facts.local, facts.remote)) return;
    (void)messaging_.Report(FlowRecord(facts, kKindEstablished), settings_.networkEvents.load() != 0);
}

// --- Authorisation and datagrams ------------------------------------------------------------------

void NetworkState::qvClassifyAleAuth(const kernel::ClassifyValues& values, const kernel::ClassifyFilter& filter,
                                     kernel::ClassifyOut* out) {
    if (!BeginClassify(filter, out, values.processId.value_or(kUnknownProcess))) return;
    const bool sameIpv4 = SameIpv4(values.ipv6, values.local, values.remote);
    const uint8_t protocol = values.protocol;
    if ((protocol == kernel::kIpProtocolTcp || protocol == kernel::kIpProtocolIcmp) && sameIpv4) return;
    if (protocol == kernel::kIpProtocolUdp) {
        if (values.localPort == kDnsPort || values.remotePort == kDnsPort) return;
        if (!values.ipv6 && IsDhcpPair(values.localPort, values.remotePort)) return;
        if (sameIpv4) return;
    }
    if (Isolates(values.ipv6, values.remote.v4)) Block(out);
}

void NetworkState::qvClassifyDatagram(const kernel::ClassifyValues& values, const kernel::ClassifyFilter& filter,
                                      void* flowContext, kernel::ClassifyOut* out) {
    const auto* context = static_cast<const FlowContext*>(flowContext);
    const uint32_t processId =
        values.processId.value_or(context != nullptr ? context->processId : kUnknownProcess);
    if (!BeginClassify(filter, out, processId)) return;
    if (SameIpv4(values.ipv6, values.local, values.remote)) return;
    if (values.localPort == kDnsPort || values.remotePort == kDnsPort) return;
    if (!values.ipv6 && IsDhcpPair(values.localPort, values.remotePort)) return;
    if (Isolates(values.ipv6, values.remote.v4)) Block(out);
}

// --- Transport and stream -----------------------------------------------------------------------------

void NetworkState::qvClassifyTransport(const kernel::ClassifyValues& values, const kernel::ClassifyFilter& filter,
                                       void* flowContext, kernel::ClassifyOut* out) {
    auto* context = static_cast<FlowContext*>(flowContext);
    if (!BeginClassify(filter, out, context != nullptr ? context->processId : kUnknownProcess)) return;
    if (SameIpv4(values.ipv6, values.local, values.remote)) return;

    uint64_t total = 0;
    for (uint32_t length : values.bufferLengths) total += length;
    const bool outbound = values.direction == kernel::FlowDirection::Outbound;
    // Outbound buffers start at the TCP header. A header the data cannot hold is not one:
    // subtracting it would wrap the count around.
    if (outbound && values.transportHeaderLength <= total) total -= values.transportHeaderLength;
    const auto count = static_cast<uint32_t>(total);
    if (context != nullptr) {
        if (outbound) {
            context->bytesSent.fetch_add(count);
            context->packetsSent.fetch_add(1);
        } else {
            context->bytesReceived.fetch_add(count);
            context->packetsReceived.fetch_add(1);
        }
    }
    if (count != 0 && Isolates(values.ipv6, values.remote.v4)) Block(out);
}

void NetworkState::qvClassifyStream(const kernel::ClassifyValues& values, const kernel::ClassifyFilter& filter,
                                    void* flowContext, kernel::ClassifyOut* out) {
    auto* context = static_cast<FlowContext*>(flowContext);
    if (!BeginClassify(filter, out, context != nullptr ? context->processId : kUnknownProcess)) return;
    if (SameIpv4(values.ipv6, values.local, values.remote)) return;
    const size_t length = values.streamData.size();
    if (length == 0) return;
    if (context != nullptr) {
        (values.streamSend ? context->bytesSent : context->bytesReceived).fetch_add(static_cast<uint32_t>(length));
    }
    if (Isolates(values.ipv6, values.remote.v4)) Block(out);
    if (settings_.networkEvents.load() != 0) InspectHttp(values, context);
}

// A request head at the start of a segment of 8 to 2,399 bytes: one kind-4 record with
// everything up to and including the blank line.
void NetworkState::InspectHttp(const kernel::ClassifyValues& values, const FlowContext* context) {
    const size_t length = values.streamData.size();
    if (length < kHttpInspectionMinimum || length > kHttpInspectionLimit || !inspectionBuffers_) return;
    kernel::LookasideBlock buffer = inspectionBuffers_->Allocate();
    if (!buffer) return;
    std::memcpy(buffer.Data(), values.streamData.data(), length);
    const size_t head = HttpRequestHeadLength(std::span<const uint8_t>(buffer.Data(), length));
    if (head == 0) return;

    NetworkRecord record;
    record.time = kernel_.SystemTime();
    record.ipVersion = values.ipv6 ? 1 : 0;
    record.kind = kKindHttpRequest;
    record.processId = context != nullptr ? context->processId : kUnknownProcess;
    record.transport = kTransportTcp;
    record.direction = values.streamSend ? kDirectionOutbound : kDirectionInbound;
    record.localPort = values.localPort;
    record.remotePort = values.remotePort;
    record.localAddress = RecordAddress(values.ipv6, values.local);
    record.remoteAddress = RecordAddress(values.ipv6, values.remote);
    record.flowHandle = values.flowHandle;
    if (context != nullptr) record.applicationPath = context->applicationPath;
    record.applicationPathCut = context != nullptr ? context->applicationPathCut : 1;
    record.requestLength = static_cast<uint32_t>(head);
    record.request.assign(buffer.Data(), buffer.Data() + head);
    (void)messaging_.Report(record, settings_.networkEvents.load() != 0);
}

// --- Flow delete ---------------------------------------------------------------------------------------

void NetworkState::qvFlowDelete(void* flowContext) {
    auto* context = static_cast<FlowContext*>(flowContext);
    if (context == nullptr) return;
    bool handedOn = false;
    {
        std::lock_guard lock(flowLock_);
        UnlinkLocked(context);
        // The other half of the flow's transport pair takes what it has not counted
        // itself; the last of the two reports the close.
        for (FlowContext* other = flowList_; other != nullptr; other = other->next) {
            if (other->flowHandle != context->flowHandle || !IsTransportLayer(other->layerId)) continue;
            auto take = [](std::atomic<uint32_t>& into, const std::atomic<uint32_t>& from) {
                if (into.load() == 0) into.store(from.load());
            };
            take(other->bytesSent, context->bytesSent);
            take(other->bytesReceived, context->bytesReceived);
            take(other->packetsReceived, context->packetsReceived);
            take(other->packetsSent, context->packetsSent);
            handedOn = true;
            break;
        }
    }
    const uint32_t agent = settings_.agentProcessId.load();
    const bool agentsOwn = agent != 0 && context->processId == agent;
    if (!handedOn && !agentsOwn && !SameIpv4(context->ipv6, context->local, context->remote)) {
        NetworkRecord record = FlowRecord(*context, kKindClosed);
        record.bytesSent = context->bytesSent.load();
        record.bytesReceived = context->bytesReceived.load();
        (void)messaging_.Report(record, settings_.networkEvents.load() != 0);
    }
    ReleaseFlowContext(context);
}

void NetworkState::ReleaseFlowDelete(void* flowContext) {
    auto* context = static_cast<FlowContext*>(flowContext);
    if (context == nullptr) return;
    {
        std::lock_guard lock(flowLock_);
        UnlinkLocked(context);
    }
    ReleaseFlowContext(context);
}

}  // namespace gardelin::driver
