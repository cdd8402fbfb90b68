// The network monitor on a started driver with a connected agent: connection records with
// their byte counts, HTTP request heads, isolation with its exclusion list, the exclusion
// commands, and the platform objects that a start adds and a stop (or a failed start)
// removes; the registry weights behind their override value on a bare network state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/Driver.h"
#include "driver/Messaging.h"
#include "driver/NetworkState.h"
#include "driver/kernel/CommunicationPort.h"
#include "driver/kernel/FilteringPlatform.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/NetworkSimulation.h"
#include "driver/kernel/Simulation.h"
#include "driver/testing/RunningDriver.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/Wait.h"
#include "platform/ByteReader.h"
#include "platform/Registry.h"

namespace gardelin::driver {
namespace {

using kernel::AleAuth;
using kernel::Call;
using kernel::FlowDirection;
using kernel::FlowSpec;
using kernel::Ipv4;
using kernel::Ipv4Address;
using kernel::NetworkLayer;
using kernel::Verdict;
using Code = KernelCommandCode;

constexpr uint32_t kBrowserPid = 4321;
const std::u16string kBrowser = u"\\Device\\HarddiskVolume3\\Program Files\\Browser\\browser.exe";
constexpr std::array<uint8_t, 16> kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<uint8_t, 16> kIpv6Remote = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
constexpr Verdict kPermit{false, false};
constexpr Verdict kBlock{true, true};

FlowSpec Flow(uint8_t protocol, uint32_t local, uint16_t localPort, uint32_t remote, uint16_t remotePort,
              uint32_t pid = kBrowserPid) {
    FlowSpec flow;
    flow.protocol = protocol;
    flow.local = Ipv4Address(local);
    flow.remote = Ipv4Address(remote);
    flow.localPort = localPort;
    flow.remotePort = remotePort;
    flow.processId = pid;
    flow.applicationPath = kBrowser;
    return flow;
}

FlowSpec Flow6(uint8_t protocol, const std::array<uint8_t, 16>& local, const std::array<uint8_t, 16>& remote,
               uint16_t remotePort) {
    FlowSpec flow = Flow(protocol, 0, 50000, 0, remotePort);
    flow.ipv6 = true;
    flow.local = kernel::Ipv6Address(local);
    flow.remote = kernel::Ipv6Address(remote);
    return flow;
}

using testing::Bytes;

std::array<uint8_t, 16> RecordV4(uint32_t address) {
    std::array<uint8_t, 16> out{};
    byteorder::StoreLittle(out.data(), address);
    return out;
}

// A loaded driver whose agent passed the handshake and connected with every class off.
class NetworkCalloutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(driver_.DriverEntry(), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(running_.ConnectAgent(), NtStatus::STATUS_SUCCESS);
    }

    NetworkState& Network() { return driver_.Network(); }
    int32_t Send(Code code) { return agent_.Command(code); }

    // The next network record, decoded.
    std::optional<NetworkRecord> NextRecord() {
        return running_.Next<NetworkRecord>(KernelMessageType::AsyncMsgNetwork);
    }

    // Every queued record has been sent (and its block returned).
    bool Drained() {
        return gardelin::testing::Eventually([&] {
            return driver_.Messages().PendingWorkItems() == 0 && driver_.Messages().NetworkRecordsOutstanding() == 0;
        });
    }

    uint64_t RecordsMade() { return running_.RecordsBuilt(); }

    testing::TestRoot root_{"network-callouts"};
    testing::RunningDriver running_;
    kernel::Kernel& kernel_ = running_.Kernel();
    Driver& driver_ = running_.D();
    testing::TestAgent& agent_ = running_.Agent();
    kernel::NetworkSimulation& net_ = running_.Net();
};

TEST_F(NetworkCalloutsTest, AConnectionIsReportedWhenEstablishedAndWhenClosedWithItsByteCounts) {
    ASSERT_EQ(Send(Code::NetworkEventsOn), NtStatus::STATUS_SUCCESS);
    FlowSpec flow = Flow(kernel::kIpProtocolTcp, Ipv4(10, 0, 0, 5), 50000, Ipv4(93, 184, 216, 34), 80);
    const uint64_t handle = net_.InjectFlowEstablished(flow);
    EXPECT_EQ(Network().FlowContextCount(), 3u) << "stream, inbound and outbound transport";

    auto established = NextRecord();
    ASSERT_TRUE(established);
    EXPECT_EQ(established->kind, 1u);
    EXPECT_EQ(established->ipVersion, 0u);
    EXPECT_EQ(established->processId, kBrowserPid);
    EXPECT_EQ(established->transport, 4u);
    EXPECT_EQ(established->direction, 2u);
    EXPECT_EQ(established->localPort, 50000);
    EXPECT_EQ(established->remotePort, 80);
    EXPECT_EQ(established->localAddress, RecordV4(Ipv4(10, 0, 0, 5)));
    EXPECT_EQ(established->remoteAddress, RecordV4(Ipv4(93, 184, 216, 34)));
    EXPECT_EQ(established->flowHandle, handle);
    EXPECT_EQ(established->applicationPath, kBrowser);
    EXPECT_EQ(established->bytesSent, 0u);

    // Outbound buffers start at the TCP header; a header longer than the data is not
    // subtracted. Inbound data is counted as it is.
    EXPECT_EQ(net_.InjectTransport(handle, FlowDirection::Outbound, {60, 40}, 20), kPermit);
    EXPECT_EQ(net_.InjectTransport(handle, FlowDirection::Outbound, {100}, 20), kPermit);
    EXPECT_EQ(net_.InjectTransport(handle, FlowDirection::Outbound, {10}, 20), kPermit);
    EXPECT_EQ(net_.InjectTransport(handle, FlowDirection::Inbound, {1200, 300}), kPermit);
    const auto request = Bytes("DATA");
    EXPECT_EQ(net_.InjectStream(handle, FlowDirection::Outbound, request), kPermit);

    net_.InjectFlowDelete(handle);
    auto closed = NextRecord();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, 2u);
    EXPECT_EQ(closed->bytesSent, 80u + 80u + 10u);
    EXPECT_EQ(closed->bytesReceived, 1500u);
    EXPECT_EQ(closed->flowHandle, handle);
    EXPECT_EQ(closed->applicationPath, kBrowser);
    ASSERT_TRUE(Drained());
    EXPECT_EQ(agent_.Received(), 2u) << "one close record for the flow's two transport contexts";
    EXPECT_EQ(Network().FlowContextCount(), 0u);
    EXPECT_EQ(Network().FlowContextsOutstanding(), 0u);
    EXPECT_EQ(Network().Platform().AssociationCount(), 0u);

    // IPv6: the addresses as their 16 bytes, a long path cut at 259 characters.
    FlowSpec six = Flow6(kernel::kIpProtocolTcp, kIpv6Loopback, kIpv6Remote, 443);
    six.direction = FlowDirection::Inbound;
    six.applicationPath = std::u16string(300, u'p');
    net_.InjectFlowDelete(net_.InjectFlowEstablished(six));
    auto sixOpen = NextRecord();
    auto sixClosed = NextRecord();
    ASSERT_TRUE(sixOpen && sixClosed);
    // Records are sent by several workers: their order of arrival is not the events'.
    if (sixOpen->kind == 2) std::swap(sixOpen, sixClosed);
    EXPECT_EQ(sixOpen->ipVersion, 1u);
    EXPECT_EQ(sixOpen->direction, 1u);
    EXPECT_EQ(sixOpen->remoteAddress, kIpv6Remote);
    EXPECT_EQ(sixOpen->applicationPath, std::u16string(259, u'p'));
    EXPECT_EQ(sixOpen->applicationPathCut, 1u);
    EXPECT_EQ(sixClosed->kind, 2u);
}

TEST_F(NetworkCalloutsTest, WhatIsNotReported) {
    // Flows are tracked with records off, and nothing is built.
    const uint64_t before = RecordsMade();
    FlowSpec flow = Flow(kernel::kIpProtocolTcp, Ipv4(10, 0, 0, 5), 50000, Ipv4(10, 9, 9, 9), 22);
    uint64_t handle = net_.InjectFlowEstablished(flow);
    EXPECT_EQ(Network().FlowContextCount(), 0u) << "no filtering runs with both switches off";
    net_.InjectFlowDelete(handle);

    ASSERT_EQ(Send(Code::NetworkIsolationOn), NtStatus::STATUS_SUCCESS);
    handle = net_.InjectFlowEstablished(flow);
    EXPECT_EQ(Network().FlowContextCount(), 3u);
    net_.InjectFlowDelete(handle);
    EXPECT_EQ(RecordsMade(), before) << "networkEvents is off";

    ASSERT_EQ(Send(Code::NetworkEventsOn), NtStatus::STATUS_SUCCESS);
    struct Case {
        const char* what;
        FlowSpec flow;
    };
    const Case cases[] = {
        {"the agent's own connection",
         Flow(kernel::kIpProtocolTcp, Ipv4(10, 0, 0, 5), 50000, Ipv4(10, 1, 0, 1), 443,
              static_cast<uint32_t>(::getpid()))},
        {"a connection of the machine with itself",
         Flow(kernel::kIpProtocolTcp, Ipv4(127, 0, 0, 1), 50000, Ipv4(127, 0, 0, 1), 8080)},
        {"UDP", Flow(kernel::kIpProtocolUdp, Ipv4(10, 0, 0, 5), 50000, Ipv4(10, 1, 0, 1), 123)},
        {"ICMP", Flow(kernel::kIpProtocolIcmp, Ipv4(10, 0, 0, 5), 0, Ipv4(10, 1, 0, 1), 0)},
    };
    for (const Case& c : cases) {
        const uint64_t made = RecordsMade();
        handle = net_.InjectFlowEstablished(c.flow);
        net_.InjectTransport(handle, FlowDirection::Inbound, {100});
        net_.InjectFlowDelete(handle);
        EXPECT_EQ(RecordsMade(), made) << c.what;
        EXPECT_EQ(Network().FlowContextsOutstanding(), 0u) << c.what;
    }
}

TEST_F(NetworkCalloutsTest, HttpRequestHeadsOnTheStream) {
    ASSERT_EQ(Send(Code::NetworkEventsOn), NtStatus::STATUS_SUCCESS);
    const uint64_t handle =
        net_.InjectFlowEstablished(Flow(kernel::kIpProtocolTcp, Ipv4(10, 0, 0, 5), 50000, Ipv4(10, 7, 0, 1), 80));
    ASSERT_TRUE(NextRecord());  // established

    const std::string head = "GET /index.html HTTP/1.1\r\nHost: example.test\r\n\r\n";
    auto at = [](std::string text, size_t size) {
        text.resize(size, 'x');
        return text;
    };
    struct Case {
        const char* what;
        std::string data;
        FlowDirection direction;
        std::optional<std::string> reported;  // the head the record carries
    };
    const Case cases[] = {
        {"a GET with a body", head + "body", FlowDirection::Outbound, head},
        {"a POST received", "POST /a HTTP/1.0\r\n\r\n{}", FlowDirection::Inbound, "POST /a HTTP/1.0\r\n\r\n"},
        {"a head filling 2,399 bytes", at("PUT /x HTTP/1.1\r\nX: ", 2395) + "\r\n\r\n", FlowDirection::Outbound,
         at("PUT /x HTTP/1.1\r\nX: ", 2395) + "\r\n\r\n"},
        {"3,000 bytes are not inspected", head + std::string(3000 - head.size(), 'x'), FlowDirection::Outbound, {}},
        {"a blank line beyond the buffer", at("GET / HTTP/1.1\r\nCookie: ", 2399), FlowDirection::Outbound, {}},
        {"no HTTP version", "GET /\r\n\r\n", FlowDirection::Outbound, {}},
        {"a method in lower case", "get / HTTP/1.1\r\n\r\n", FlowDirection::Outbound, {}},
        {"fewer than 8 bytes", "GET /\r\n", FlowDirection::Outbound, {}},
    };
    for (const Case& c : cases) {
        const uint64_t made = RecordsMade();
        const auto data = Bytes(c.data);
        EXPECT_EQ(net_.InjectStream(handle, c.direction, data), kPermit) << c.what;
        if (!c.reported) {
            EXPECT_EQ(RecordsMade(), made) << c.what;
            continue;
        }
        auto record = NextRecord();
        ASSERT_TRUE(record) << c.what;
        EXPECT_EQ(record->kind, 4u) << c.what;
        EXPECT_EQ(record->direction, c.direction == FlowDirection::Outbound ? 2u : 1u) << c.what;
        EXPECT_EQ(record->requestLength, c.reported->size()) << c.what;
        EXPECT_EQ(record->request, Bytes(*c.reported)) << c.what;
        EXPECT_EQ(record->processId, kBrowserPid) << c.what;
        EXPECT_EQ(record->applicationPathCut, 0u) << c.what;
    }
}

TEST_F(NetworkCalloutsTest, WithoutMemoryAFlowIsNeitherTrackedNorBlocked) {
    ASSERT_EQ(Send(Code::NetworkEventsOn), NtStatus::STATUS_SUCCESS);
    // The second of the flow's three contexts cannot be had: none is kept.
    kernel_.Fail(Call::AllocatePool, NtStatus::STATUS_INSUFFICIENT_RESOURCES, 1, 1);
    const uint64_t handle =
        net_.InjectFlowEstablished(Flow(kernel::kIpProtocolTcp, Ipv4(10, 0, 0, 5), 50000, Ipv4(10, 7, 0, 1), 80));
    EXPECT_EQ(Network().FlowContextCount(), 0u);
    EXPECT_EQ(Network().FlowContextsOutstanding(), 0u);
    auto established = NextRecord();
    ASSERT_TRUE(established);
    EXPECT_EQ(established->kind, 1u) << "the connection is still reported";

    // A head on an untracked stream: no process, the path marked as missing.
    const auto data = Bytes("HEAD / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(net_.InjectStream(handle, FlowDirection::Outbound, data), kPermit);
    auto head = NextRecord();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->kind, 4u);
    EXPECT_EQ(head->processId, 0xFFFFFFFFu);
    EXPECT_EQ(head->applicationPathCut, 1u);
    EXPECT_TRUE(head->applicationPath.empty());

    const uint64_t made = RecordsMade();
    net_.InjectFlowDelete(handle);
    EXPECT_EQ(RecordsMade(), made) << "no transport context, no close record";
}

// Isolation with {10.1.0.0, 255.255.0.0} excluded, each row through the layer it names.
TEST_F(NetworkCalloutsTest, IsolationBlocksAllButLoopbackDnsDhcpTheAgentAndTheExclusions) {
    ASSERT_EQ(Send(Code::ExclusionListBegin), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(agent_.Command(Code::ExclusionListAdd, EncodeCommandPair(Ipv4(10, 1, 0, 0), 0xFFFF0000)),
              NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(Send(Code::ExclusionListCommit), NtStatus::STATUS_SUCCESS);

    const uint32_t self = Ipv4(10, 0, 0, 5);
    const uint32_t agentPid = static_cast<uint32_t>(::getpid());
    enum class Via { Connect, Accept, Datagram, Transport, Stream };
    struct Row {
        const char* what;
        Via via;
        FlowSpec flow;
        bool block;
    };
    const uint8_t tcp = kernel::kIpProtocolTcp;
    const uint8_t udp = kernel::kIpProtocolUdp;
    const uint8_t icmp = kernel::kIpProtocolIcmp;
    const Row rows[] = {
        {"TCP to an excluded address", Via::Connect, Flow(tcp, self, 50000, Ipv4(10, 1, 2, 3), 443), false},
        {"TCP to another address", Via::Connect, Flow(tcp, self, 50000, Ipv4(10, 2, 0, 1), 443), true},
        {"TCP accepted from another address", Via::Accept, Flow(tcp, self, 22, Ipv4(10, 2, 0, 1), 50000), true},
        {"TCP loopback", Via::Connect, Flow(tcp, Ipv4(127, 0, 0, 1), 50000, Ipv4(127, 0, 0, 1), 80), false},
        {"ICMP to the machine itself", Via::Connect, Flow(icmp, self, 0, self, 0), false},
        {"ICMP to another address", Via::Connect, Flow(icmp, self, 0, Ipv4(10, 2, 0, 1), 0), true},
        {"DNS query", Via::Connect, Flow(udp, self, 50001, Ipv4(8, 8, 8, 8), 53), false},
        {"DHCP request", Via::Connect, Flow(udp, self, 68, Ipv4(255, 255, 255, 255), 67), false},
        {"DHCP answer", Via::Accept, Flow(udp, self, 68, Ipv4(10, 2, 0, 254), 67), false},
        {"UDP elsewhere", Via::Connect, Flow(udp, self, 50001, Ipv4(10, 2, 0, 1), 123), true},
        {"the agent's own TCP", Via::Connect, Flow(tcp, self, 50000, Ipv4(10, 2, 0, 1), 443, agentPid), false},
        {"IPv6 TCP", Via::Connect, Flow6(tcp, kIpv6Remote, kIpv6Remote, 443), true},
        {"IPv6 TCP from ::1 to ::1", Via::Connect, Flow6(tcp, kIpv6Loopback, kIpv6Loopback, 80), true},
        {"IPv6 DNS", Via::Connect, Flow6(udp, kIpv6Remote, kIpv6Remote, 53), false},
        {"datagram to an excluded address", Via::Datagram, Flow(udp, self, 50001, Ipv4(10, 1, 200, 1), 5000),
         false},
        {"datagram elsewhere", Via::Datagram, Flow(udp, self, 50001, Ipv4(10, 2, 0, 1), 5000), true},
        {"datagram DNS", Via::Datagram, Flow(udp, self, 50001, Ipv4(10, 2, 0, 1), 53), false},
        {"datagram DHCP", Via::Datagram, Flow(udp, self, 67, Ipv4(10, 2, 0, 1), 68), false},
        {"datagram loopback", Via::Datagram, Flow(udp, self, 50001, self, 5000), false},
        {"TCP data elsewhere", Via::Transport, Flow(tcp, self, 50000, Ipv4(10, 2, 0, 1), 443), true},
        {"TCP data to an excluded address", Via::Transport, Flow(tcp, self, 50000, Ipv4(10, 1, 0, 9), 443),
         false},
        {"stream data elsewhere", Via::Stream, Flow(tcp, self, 50000, Ipv4(10, 2, 0, 1), 443), true},
        {"stream data loopback", Via::Stream, Flow(tcp, self, 50000, self, 443), false},
    };
    auto run = [&](const Row& row) {
        switch (row.via) {
            case Via::Connect: return net_.InjectAleAuth(AleAuth::Connect, row.flow);
            case Via::Accept: return net_.InjectAleAuth(AleAuth::RecvAccept, row.flow);
            case Via::Datagram: return net_.InjectDatagram(row.flow, FlowDirection::Outbound);
            case Via::Transport:
            case Via::Stream: {
                const uint64_t handle = net_.InjectFlowEstablished(row.flow);
                const auto data = Bytes("payload");
                const Verdict verdict = row.via == Via::Transport
                                            ? net_.InjectTransport(handle, FlowDirection::Outbound, {120}, 20)
                                            : net_.InjectStream(handle, FlowDirection::Outbound, data);
                net_.InjectFlowDelete(handle);
                return verdict;
            }
        }
        return Verdict{};
    };

    // Isolation holds whether records are on or not; without it everything passes.
    struct Mode {
        Code events;
        Code isolation;
        bool isolating;
    };
    for (const Mode mode : {Mode{Code::NetworkEventsOn, Code::NetworkIsolationOn, true},
                            Mode{Code::NetworkEventsOff, Code::NetworkIsolationOn, true},
                            Mode{Code::NetworkEventsOn, Code::NetworkIsolationOff, false}}) {
        ASSERT_EQ(Send(mode.events), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(Send(mode.isolation), NtStatus::STATUS_SUCCESS);
        ASSERT_TRUE(Network().FilteringRunning());
        for (const Row& row : rows) {
            const bool block = mode.isolating && row.block;
            EXPECT_EQ(run(row), block ? kBlock : kPermit)
                << row.what << (mode.isolating ? "" : ", isolation off")
                << (mode.events == Code::NetworkEventsOn ? "" : ", events off");
        }
    }

    // Packets without payload pass: the connection itself was authorised or refused.
    ASSERT_EQ(Send(Code::NetworkIsolationOn), NtStatus::STATUS_SUCCESS);
    const uint64_t handle = net_.InjectFlowEstablished(Flow(tcp, self, 50000, Ipv4(10, 2, 0, 1), 443));
    EXPECT_EQ(net_.InjectTransport(handle, FlowDirection::Outbound, {20}, 20), kPermit);
    EXPECT_EQ(net_.InjectStream(handle, FlowDirection::Outbound, {}), kPermit);
    net_.InjectFlowDelete(handle);
}

TEST_F(NetworkCalloutsTest, ExclusionCommands) {
    const auto entry = EncodeCommandPair(Ipv4(10, 1, 2, 3), 0xFFFF0000);
    EXPECT_EQ(Send(Code::ExclusionListCommit), NtStatus::STATUS_INVALID_STATE_TRANSITION);
    EXPECT_EQ(agent_.Command(Code::ExclusionListAdd, entry), NtStatus::STATUS_INVALID_STATE_TRANSITION);

    ASSERT_EQ(Send(Code::ExclusionListBegin), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(agent_.Command(Code::ExclusionListAdd, entry), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(agent_.Command(Code::ExclusionListAdd, EncodeCommandPair(Ipv4(192, 168, 7, 7), 0xFFFFFFFF)),
              NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(Network().ActiveExclusions().empty()) << "staged, not yet active";
    EXPECT_EQ(Network().qvExclusionCommand(58, {}), NtStatus::STATUS_INVALID_PARAMETER_2);
    ASSERT_EQ(Send(Code::ExclusionListCommit), NtStatus::STATUS_SUCCESS);

    const auto active = Network().ActiveExclusions();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].address, Ipv4(10, 1, 0, 0)) << "stored as address AND mask";
    EXPECT_EQ(active[1].address, Ipv4(192, 168, 7, 7));
    struct Probe {
        bool ipv6;
        std::optional<uint32_t> address;
        bool excluded;
    };
    for (const Probe& probe : {Probe{false, Ipv4(10, 1, 9, 9), true}, Probe{false, Ipv4(10, 2, 0, 1), false},
                               Probe{false, Ipv4(192, 168, 7, 7), true}, Probe{false, Ipv4(192, 168, 7, 8), false},
                               Probe{true, Ipv4(10, 1, 9, 9), false}, Probe{false, std::nullopt, false}}) {
        const uint32_t* address = probe.address ? &*probe.address : nullptr;
        EXPECT_EQ(Network().qvIsAddressExcluded(probe.ipv6, address), probe.excluded);
    }
    EXPECT_EQ(Send(Code::ExclusionListCommit), NtStatus::STATUS_INVALID_STATE_TRANSITION) << "staging closed";

    // Filtering's stops and starts leave the lists alone; unload ends them.
    ASSERT_EQ(Send(Code::NetworkEventsOn), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(Send(Code::NetworkEventsOff), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Network().ActiveExclusions().size(), 2u);
    agent_.Disconnect();
    agent_.CloseDevice();
    driver_.qvDriverUnload();
    EXPECT_EQ(Network().qvExclusionCommand(56, {}), NtStatus::STATUS_INVALID_SERVER_STATE);
    const uint32_t excluded = Ipv4(10, 1, 9, 9);
    EXPECT_FALSE(Network().qvIsAddressExcluded(false, &excluded));
}

// The list the isolation programs test holds 4,096 entries: an add beyond them used to be
// answered with success and then left out, so the agent believed an address let through
// that stayed blocked.
TEST_F(NetworkCalloutsTest, AnExclusionThatDoesNotFitIsRefused) {
    ASSERT_EQ(Send(Code::ExclusionListBegin), NtStatus::STATUS_SUCCESS);
    for (uint32_t i = 0; i < kMaxExclusionEntries; ++i) {
        ASSERT_EQ(Network().ExclusionListAdd(EncodeCommandPair(Ipv4(10, 0, 0, 0) + i, 0xFFFFFFFF)),
                  NtStatus::STATUS_SUCCESS)
            << i;
    }
    const uint32_t last = Ipv4(10, 0, 0, 0) + kMaxExclusionEntries;
    EXPECT_EQ(agent_.Command(Code::ExclusionListAdd, EncodeCommandPair(last, 0xFFFFFFFF)),
              NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(Send(Code::ExclusionListCommit), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Network().ActiveExclusions().size(), kMaxExclusionEntries);
    EXPECT_FALSE(Network().qvIsAddressExcluded(false, &last));
}

TEST_F(NetworkCalloutsTest, AStartAddsTheCalloutTableAndAStopRemovesIt) {
    kernel::FilteringPlatform& platform = Network().Platform();
    kernel_.ClearJournal();
    ASSERT_EQ(Send(Code::NetworkEventsOn), NtStatus::STATUS_SUCCESS);

    const auto registered = platform.RegisteredCallouts();
    ASSERT_EQ(registered.size(), kNetworkCalloutCount);
    const auto objects = platform.Objects();
    ASSERT_EQ(objects.callouts.size(), kNetworkCalloutCount);
    for (size_t i = 0; i < kNetworkCalloutCount; ++i) {
        const NetworkCalloutSpec& spec = kNetworkCallouts[i];
        EXPECT_EQ(registered[i].key, spec.key) << "registration order";
        EXPECT_EQ(registered[i].flags, kernel::kCalloutFlagAllowOffload | kernel::kCalloutFlagAllowMidStreamInspection |
                                           kernel::kCalloutFlagAllowRsc);
        const bool flowEstablished = spec.layer == NetworkLayer::AleFlowEstablishedV4 ||
                                     spec.layer == NetworkLayer::AleFlowEstablishedV6;
        const bool auth = spec.action == kernel::FilterActionType::CalloutTerminating && spec.protocolCount == 3;
        EXPECT_EQ(registered[i].hasFlowDelete, !flowEstablished && !auth) << spec.key;
        EXPECT_EQ(objects.callouts[i].key, spec.key);
        EXPECT_EQ(objects.callouts[i].layer, spec.layer);
        EXPECT_TRUE(objects.callouts[i].name.empty() && objects.callouts[i].description.empty());

        std::vector<std::optional<uint8_t>> conditions;
        for (const auto& filter : objects.filters) {
            if (filter.calloutKey != spec.key) continue;
            EXPECT_EQ(filter.layer, spec.layer);
            EXPECT_EQ(filter.sublayerKey, kNetworkSublayerKey);
            EXPECT_EQ(filter.action, spec.action);
            EXPECT_FALSE(filter.weight) << "no override value: the engine weighs";
            conditions.push_back(filter.protocol);
        }
        std::vector<std::optional<uint8_t>> expected;
        for (size_t p = 0; p < spec.protocolCount; ++p) expected.push_back(spec.protocols[p]);
        if (spec.protocolCount == 0) expected.push_back(std::nullopt);
        EXPECT_EQ(conditions, expected) << spec.key;
    }
    EXPECT_EQ(objects.filters.size(), 6u * 3u + 4u + 4u);
    ASSERT_EQ(objects.providers.size(), 1u);
    EXPECT_EQ(objects.providers[0].key, kNetworkProviderKey);
    EXPECT_EQ(objects.providers[0].name, u"ombrix");
    EXPECT_EQ(objects.providers[0].description, u"ombrix driver");
    EXPECT_TRUE(objects.providers[0].persistent);
    ASSERT_EQ(objects.sublayers.size(), 1u);
    EXPECT_EQ(objects.sublayers[0].key, kNetworkSublayerKey);
    EXPECT_EQ(objects.sublayers[0].weight, 0u);

    // A stop removes everything, the flows' contexts included.
    for (int i = 0; i < 40; ++i) {
        net_.InjectFlowEstablished(
            Flow(kernel::kIpProtocolTcp, Ipv4(10, 0, 0, 5), static_cast<uint16_t>(40000 + i), Ipv4(10, 3, 0, 1), 80));
    }
    EXPECT_EQ(Network().FlowContextCount(), 120u);
    ASSERT_EQ(Send(Code::NetworkEventsOff), NtStatus::STATUS_SUCCESS);
    EXPECT_FALSE(Network().FilteringRunning());
    EXPECT_TRUE(platform.RegisteredCallouts().empty());
    const auto after = platform.Objects();
    EXPECT_TRUE(after.providers.empty() && after.sublayers.empty() && after.callouts.empty() && after.filters.empty());
    EXPECT_FALSE(platform.EngineOpen());
    EXPECT_EQ(platform.AssociationCount(), 0u);
    EXPECT_EQ(Network().FlowContextsOutstanding(), 0u);
    EXPECT_EQ(kernel_.JournalEntries(),
              (std::vector<std::string>{"register network-callouts", "remove network-callouts"}));
}

// A network record still on its way (here one the test holds) keeps the stop from
// finishing until it is back.
TEST_F(NetworkCalloutsTest, AStopWaitsForTheNetworkRecordsStillOnTheirWay) {
    ASSERT_EQ(Send(Code::NetworkEventsOn), NtStatus::STATUS_SUCCESS);
    kernel::LookasideBlock held = driver_.Messages().AllocateRecord(true);
    ASSERT_TRUE(held);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_EQ(Network().qvNetworkCommand(false), NtStatus::STATUS_SUCCESS);
        stopped.store(true);
    });
    EXPECT_TRUE(gardelin::testing::StaysFalse([&] { return stopped.load(); }, std::chrono::milliseconds(100)));
    held.Reset();
    EXPECT_TRUE(gardelin::testing::Eventually([&] { return stopped.load(); }));
    stopper.join();
    EXPECT_FALSE(Network().FilteringRunning());
}

// Flows established, counted and ended on several threads while filtering stops and
// starts: every context is handed back exactly once and none outlives filtering.
TEST_F(NetworkCalloutsTest, FlowsRacingStopsAndStartsLeaveNothingBehind) {
    ASSERT_EQ(Send(Code::NetworkEventsOn), NtStatus::STATUS_SUCCESS);
    std::atomic<bool> done{false};
    std::vector<std::thread> traffic;
    for (uint16_t t = 0; t < 4; ++t) {
        traffic.emplace_back([&, t] {
            const auto data = Bytes("GET / HTTP/1.1\r\n\r\n");
            for (uint16_t i = 0; i < 200 && !done.load(); ++i) {
                const uint8_t protocol = i % 3 == 0 ? kernel::kIpProtocolUdp : kernel::kIpProtocolTcp;
                const uint64_t handle = net_.InjectFlowEstablished(
                    Flow(protocol, Ipv4(10, 0, 0, 5), static_cast<uint16_t>(1000 * t + i), Ipv4(10, 4, 0, 1), 80));
                net_.InjectTransport(handle, FlowDirection::Outbound, {200}, 20);
                net_.InjectStream(handle, FlowDirection::Inbound, data);
                net_.InjectDatagram(Flow(kernel::kIpProtocolUdp, Ipv4(10, 0, 0, 5), 5, Ipv4(10, 4, 0, 2), 6),
                                     FlowDirection::Outbound, handle);
                net_.InjectFlowDelete(handle);
            }
        });
    }
    for (int round = 0; round < 10; ++round) {
        EXPECT_EQ(Network().qvNetworkCommand(round % 2 == 1), NtStatus::STATUS_SUCCESS);
    }
    done.store(true);
    for (std::thread& thread : traffic) thread.join();
    EXPECT_EQ(Network().qvNetworkCommand(false), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Network().FlowContextsOutstanding(), 0u);
    EXPECT_EQ(Network().FlowContextCount(), 0u);
    EXPECT_EQ(Network().Platform().AssociationCount(), 0u);
}

TEST_F(NetworkCalloutsTest, AFailedStartUndoesWhatItAddedAndTheNextStartSucceeds) {
    kernel::FilteringPlatform& platform = Network().Platform();
    struct Case {
        Call call;
        uint32_t skip;
    };
    // Each one fails somewhere along the table: the third callout's registration, the last
    // callout's addition, the last filter.
    const Case cases[] = {{Call::StartNetworkFiltering, 0}, {Call::BeginNetworkTransaction, 0},
                          {Call::AddSublayer, 0},           {Call::RegisterCallout, 2},
                          {Call::AddCallout, 13},           {Call::AddFilter, 25},
                          {Call::CommitNetworkTransaction, 0}};
    for (const Case& c : cases) {
        const int32_t failure = NtStatus::STATUS_INSUFFICIENT_RESOURCES;
        kernel_.Fail(c.call, failure, 1, c.skip);
        EXPECT_EQ(Send(Code::NetworkIsolationOn), failure) << static_cast<int>(c.call);
        EXPECT_FALSE(Network().FilteringRunning());
        EXPECT_TRUE(platform.RegisteredCallouts().empty()) << static_cast<int>(c.call);
        const auto objects = platform.Objects();
        EXPECT_TRUE(objects.providers.empty() && objects.sublayers.empty() && objects.callouts.empty() &&
                    objects.filters.empty())
            << static_cast<int>(c.call);
        EXPECT_FALSE(platform.EngineOpen());
        EXPECT_FALSE(platform.TransactionOpen());
        EXPECT_FALSE(kernel_.IsRegistered("network-callouts"));

        ASSERT_EQ(Send(Code::NetworkIsolationOn), NtStatus::STATUS_SUCCESS) << "the next command tries again";
        EXPECT_EQ(platform.RegisteredCallouts().size(), kNetworkCalloutCount);
        ASSERT_EQ(Send(Code::NetworkIsolationOff), NtStatus::STATUS_SUCCESS);
    }

    // A busy callout is retried until it lets go; one that refuses outright stays
    // registered and is removed before the next start registers it again.
    ASSERT_EQ(Send(Code::NetworkEventsOn), NtStatus::STATUS_SUCCESS);
    kernel_.Fail(Call::UnregisterCallout, NtStatus::STATUS_DEVICE_BUSY, 3);
    ASSERT_EQ(Send(Code::NetworkEventsOff), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(platform.RegisteredCallouts().empty());
    ASSERT_EQ(Send(Code::NetworkEventsOn), NtStatus::STATUS_SUCCESS);
    kernel_.Fail(Call::UnregisterCallout, NtStatus::STATUS_UNSUCCESSFUL);
    ASSERT_EQ(Send(Code::NetworkEventsOff), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(platform.RegisteredCallouts().size(), 1u);
    EXPECT_TRUE(platform.Objects().filters.empty());
    ASSERT_EQ(Send(Code::NetworkEventsOn), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(platform.RegisteredCallouts().size(), kNetworkCalloutCount);
}

// A network state on its own: the device, the Windows version and the registry weights.
class NetworkStartTest : public ::testing::Test {
protected:
    struct Bench {
        explicit Bench(kernel::KernelOptions options = {}, bool device = true)
            : kernel(std::move(options)),
              port(kernel),
              messaging(kernel, settings, port),
              network(kernel, settings, messaging, [device] { return device; }) {
            EXPECT_EQ(network.qvInitNetworkState(), NtStatus::STATUS_SUCCESS);
        }
        kernel::Kernel kernel;
        DriverSettings settings;
        kernel::CommunicationPort port;
        Messaging messaging;
        NetworkState network;
    };

    static void SetValue(std::string_view name, uint32_t type, std::span<const uint8_t> data) {
        namespace Registry = Platform::Registry;
        Registry::Key key = 0;
        ASSERT_EQ(Registry::CreateKey(Registry::kLocalMachine, "Software\\Corvane\\Gardelin\\Network", false,
                                      Registry::kKeyAllAccess, &key, nullptr),
                  0u);
        EXPECT_EQ(Registry::SetValue(key, name, type, data.data(), static_cast<uint32_t>(data.size())), 0u);
        (void)Registry::CloseKey(key);
    }
    static void SetDword(std::string_view name, uint32_t value) {
        std::array<uint8_t, 4> bytes{};
        byteorder::StoreLittle(bytes.data(), value);
        SetValue(name, Platform::Registry::kTypeDword, bytes);
    }
    static void SetOverride(std::string_view text) {
        SetValue(kNetworkWeightOverrideValue, Platform::Registry::kTypeBinary, Bytes(text));
    }

    // The weight of each callout's filters (they share it), in table order.
    static std::vector<std::optional<uint8_t>> Weights(NetworkState& network) {
        std::vector<std::optional<uint8_t>> out;
        const auto objects = network.Platform().Objects();
        for (const NetworkCalloutSpec& spec : kNetworkCallouts) {
            for (const auto& filter : objects.filters) {
                if (filter.calloutKey == spec.key) {
                    out.push_back(filter.weight);
                    break;
                }
            }
        }
        return out;
    }
    static uint16_t SublayerWeight(NetworkState& network) {
        const auto sublayers = network.Platform().Objects().sublayers;
        return sublayers.empty() ? 0xDEAD : sublayers[0].weight;
    }

    testing::TestRoot root_{"network-start"};
};

TEST_F(NetworkStartTest, WithoutTheControlDeviceNothingStarts) {
    Bench bench({}, false);
    EXPECT_EQ(bench.network.qvNetworkCommand(true), NtStatus::STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(bench.network.FilteringRunning());
    EXPECT_TRUE(bench.network.Platform().RegisteredCallouts().empty());
    EXPECT_FALSE(bench.network.Platform().EngineOpen());
}

TEST_F(NetworkStartTest, TheOffloadFlagsFollowTheWindowsVersion) {
    struct Case {
        uint32_t major;
        uint32_t minor;
        bool rsc;
    };
    for (const Case c : {Case{10, 0, true}, Case{6, 3, true}, Case{6, 2, true}, Case{6, 1, false}}) {
        kernel::KernelOptions options;
        options.majorVersion = c.major;
        options.minorVersion = c.minor;
        Bench bench(options);
        ASSERT_EQ(bench.network.qvNetworkCommand(true), NtStatus::STATUS_SUCCESS);
        const uint32_t base = kernel::kCalloutFlagAllowOffload | kernel::kCalloutFlagAllowMidStreamInspection;
        for (const auto& callout : bench.network.Platform().RegisteredCallouts()) {
            EXPECT_EQ(callout.flags, c.rsc ? base | kernel::kCalloutFlagAllowRsc : base) << c.major << "." << c.minor;
        }
    }
}

TEST_F(NetworkStartTest, WeightsAreReadOnlyBehindAValidOverrideValueTestedOncePerLoad) {
    const std::string valid = "corvane-gardelin-network-weights";
    SetDword(kNetworkCallouts[0].key, 7);
    SetDword(kNetworkCallouts[13].key, 15);
    SetDword(kNetworkCallouts[6].key, 16);  // above 15: refused
    SetDword(kNetworkSublayerKey, 0x1234);
    const std::vector<std::optional<uint8_t>> none(kNetworkCalloutCount);
    std::vector<std::optional<uint8_t>> read = none;
    read[0] = 7;
    read[13] = 15;

    struct Case {
        const char* what;
        std::optional<std::string> override;
        bool taken;
    };
    const Case cases[] = {
        {"no override value", std::nullopt, false},
        {"a digest that differs", std::string(32, 'x'), false},
        {"31 bytes", valid.substr(0, 31), false},
        {"the valid value", valid, true},
    };
    for (const Case& c : cases) {
        if (c.override) SetOverride(*c.override);
        Bench bench;
        ASSERT_EQ(bench.network.qvNetworkInspectionCommand(true), NtStatus::STATUS_SUCCESS) << c.what;
        EXPECT_EQ(Weights(bench.network), c.taken ? read : none) << c.what;
        EXPECT_EQ(SublayerWeight(bench.network), c.taken ? 0x1234 : 0) << c.what;
    }

    // The answer is kept for the load: a value written later counts from the next load.
    SetOverride(std::string(32, 'x'));
    Bench bench;
    ASSERT_EQ(bench.network.qvNetworkCommand(true), NtStatus::STATUS_SUCCESS);
    SetOverride(valid);
    SetDword(kNetworkSublayerKey, 0x10000);  // above 0xFFFF: 0
    ASSERT_EQ(bench.network.qvNetworkCommand(false), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(bench.network.qvNetworkCommand(true), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Weights(bench.network), none);
    ASSERT_EQ(bench.network.qvNetworkCommand(false), NtStatus::STATUS_SUCCESS);
    bench.network.qvTeardownNetwork();
    ASSERT_EQ(bench.network.qvInitNetworkState(), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(bench.network.qvNetworkCommand(true), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Weights(bench.network), read);
    EXPECT_EQ(SublayerWeight(bench.network), 0u);
}

}  // namespace
}  // namespace gardelin::driver
