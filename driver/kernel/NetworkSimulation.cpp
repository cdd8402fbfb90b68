#include "driver/kernel/NetworkSimulation.h"

#include <utility>

namespace gardelin::driver::kernel {

namespace {

NetworkLayer Pick(bool ipv6, NetworkLayer v4, NetworkLayer v6) {
    return ipv6 ? v6 : v4;
}

Verdict VerdictOf(const ClassifyResult& result) {
    return Verdict{result.block, result.absorb};
}

}  // namespace

IpAddress Ipv4Address(uint32_t hostOrder) {
    IpAddress address;
    address.v4 = hostOrder;
    return address;
}

IpAddress Ipv6Address(const std::array<uint8_t, 16>& networkOrder) {
    IpAddress address;
    address.v6 = networkOrder;
    return address;
}

NetworkSimulation::NetworkSimulation(FilteringPlatform& platform) : platform_(platform) {}

ClassifyValues NetworkSimulation::ValuesOf(const FlowSpec& flow, NetworkLayer layer, uint64_t handle) {
    ClassifyValues values;
    values.layer = layer;
    values.ipv6 = flow.ipv6;
    values.protocol = flow.protocol;
    values.local = flow.local;
    values.remote = flow.remote;
    values.localPort = flow.localPort;
    values.remotePort = flow.remotePort;
    values.direction = flow.direction;
    values.flowHandle = handle;
    return values;
}

std::optional<FlowSpec> NetworkSimulation::Find(uint64_t flow) const {
    std::lock_guard held(lock_);
    auto it = flows_.find(flow);
    if (it == flows_.end()) return std::nullopt;
    return it->second;
}

uint64_t NetworkSimulation::InjectFlowEstablished(const FlowSpec& flow) {
    const uint64_t handle = platform_.BeginFlow();
    {
        std::lock_guard held(lock_);
        flows_[handle] = flow;
    }
    ClassifyValues values = ValuesOf(
        flow, Pick(flow.ipv6, NetworkLayer::AleFlowEstablishedV4, NetworkLayer::AleFlowEstablishedV6), handle);
    values.processId = flow.processId;
    values.processPath = flow.applicationPath;
    (void)platform_.Classify(values);
    return handle;
}

Verdict NetworkSimulation::InjectAleAuth(AleAuth kind, const FlowSpec& connection) {
    const bool connect = kind == AleAuth::Connect;
    const NetworkLayer layer =
        connect ? Pick(connection.ipv6, NetworkLayer::AleAuthConnectV4, NetworkLayer::AleAuthConnectV6)
                : Pick(connection.ipv6, NetworkLayer::AleAuthRecvAcceptV4, NetworkLayer::AleAuthRecvAcceptV6);
    ClassifyValues values = ValuesOf(connection, layer, 0);
    values.direction = connect ? FlowDirection::Outbound : FlowDirection::Inbound;
    values.processId = connection.processId;
    values.processPath = connection.applicationPath;
    return VerdictOf(platform_.Classify(values));
}

Verdict NetworkSimulation::InjectTransport(uint64_t flow, FlowDirection direction,
                                           std::vector<uint32_t> bufferLengths, uint32_t tcpHeaderLength) {
    const std::optional<FlowSpec> spec = Find(flow);
    if (!spec) return {};
    const bool outbound = direction == FlowDirection::Outbound;
    const NetworkLayer layer =
        outbound ? Pick(spec->ipv6, NetworkLayer::OutboundTransportV4, NetworkLayer::OutboundTransportV6)
                 : Pick(spec->ipv6, NetworkLayer::InboundTransportV4, NetworkLayer::InboundTransportV6);
    ClassifyValues values = ValuesOf(*spec, layer, flow);
    values.direction = direction;
    values.bufferLengths = std::move(bufferLengths);
    values.transportHeaderLength = tcpHeaderLength;
    return VerdictOf(platform_.Classify(values));
}

Verdict NetworkSimulation::InjectDatagram(const FlowSpec& datagram, FlowDirection direction, uint64_t flow) {
    ClassifyValues values =
        ValuesOf(datagram, Pick(datagram.ipv6, NetworkLayer::DatagramDataV4, NetworkLayer::DatagramDataV6), flow);
    values.direction = direction;
    values.processId = datagram.processId;
    values.processPath = datagram.applicationPath;
    return VerdictOf(platform_.Classify(values));
}

Verdict NetworkSimulation::InjectStream(uint64_t flow, FlowDirection direction, std::span<const uint8_t> bytes) {
    const std::optional<FlowSpec> spec = Find(flow);
    if (!spec) return {};
    ClassifyValues values = ValuesOf(*spec, Pick(spec->ipv6, NetworkLayer::StreamV4, NetworkLayer::StreamV6), flow);
    values.direction = direction;
    values.streamData = bytes;
    values.streamSend = direction == FlowDirection::Outbound;
    return VerdictOf(platform_.Classify(values));
}

void NetworkSimulation::InjectFlowDelete(uint64_t flow) {
    {
        std::lock_guard held(lock_);
        flows_.erase(flow);
    }
    platform_.EndFlow(flow);
}

}  // namespace gardelin::driver::kernel
