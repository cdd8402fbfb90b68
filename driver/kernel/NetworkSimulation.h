// The simulation's network: connections and packets played to the filtering engine, each
// call running the classify of the layer it passes through on the calling thread and
// returning the engine's verdict.
//
// A flow begins with InjectFlowEstablished, which remembers its addresses, ports,
// protocol, direction and process for the packets that follow (transport and stream data
// name the flow by its handle) and ends with InjectFlowDelete. Authorisation and
// datagrams carry their own values. A packet of a flow this simulation does not know is
// permitted without a classify, as there is nothing the engine could pass through.
//
// Threads: safe from any thread; packets of one flow may be injected from several.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/kernel/FilteringPlatform.h"

namespace gardelin::driver::kernel {

// A connection (or a datagram's endpoints) as the engine sees it.
struct FlowSpec {
    uint8_t protocol = kIpProtocolTcp;
    bool ipv6 = false;
    IpAddress local;
    IpAddress remote;
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    FlowDirection direction = FlowDirection::Outbound;
    std::optional<uint32_t> processId;
    std::optional<std::u16string> applicationPath;
};

// IPv4 "a.b.c.d" as the engine's host-order value.
constexpr uint32_t Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | uint32_t{d};
}
IpAddress Ipv4Address(uint32_t hostOrder);
IpAddress Ipv6Address(const std::array<uint8_t, 16>& networkOrder);

struct Verdict {
    bool block = false;
    bool absorb = false;
    bool operator==(const Verdict&) const = default;
};

enum class AleAuth { Connect, RecvAccept };

class NetworkSimulation {
public:
    explicit NetworkSimulation(FilteringPlatform& platform);
    NetworkSimulation(const NetworkSimulation&) = delete;
    NetworkSimulation& operator=(const NetworkSimulation&) = delete;

    // The flow is established: its handle.
    uint64_t InjectFlowEstablished(const FlowSpec& flow);
    // A connect or an accept being authorised (its direction is the kind's).
    Verdict InjectAleAuth(AleAuth kind, const FlowSpec& connection);
    // A TCP packet of the flow: the data lengths of its buffers and, outbound, the length
    // of the TCP header at the start of the first.
    Verdict InjectTransport(uint64_t flow, FlowDirection direction, std::vector<uint32_t> bufferLengths,
                            uint32_t tcpHeaderLength = 0);
    // A datagram with its own endpoints, of a flow when `flow` is nonzero.
    Verdict InjectDatagram(const FlowSpec& datagram, FlowDirection direction, uint64_t flow = 0);
    // Stream data of the flow, sent (outbound) or received.
    Verdict InjectStream(uint64_t flow, FlowDirection direction, std::span<const uint8_t> bytes);
    // The flow ends: the contexts associated with it are deleted.
    void InjectFlowDelete(uint64_t flow);

private:
    static ClassifyValues ValuesOf(const FlowSpec& flow, NetworkLayer layer, uint64_t handle);
    std::optional<FlowSpec> Find(uint64_t flow) const;

    FilteringPlatform& platform_;
    mutable std::mutex lock_;
    std::map<uint64_t, FlowSpec> flows_;
};

}  // namespace gardelin::driver::kernel
