// The network monitor: filtering-engine callouts that report TCP connections (established,
// closed with their byte counts, HTTP request heads seen on the stream) and, in isolation
// mode, block all traffic but loopback, DNS, DHCP, the agent's own and that of the
// exclusion list the agent loads by command.
//
// Filtering runs while either switch (networkEvents, networkIsolation) is on: the first one
// to turn on starts it, the last one to turn off (or a disconnect, or unload) stops it.
// Every start adds the provider, the sublayer, fourteen callouts and their filters in one
// transaction of a dynamic engine session; every stop removes them. Isolation blocks
// whether networkEvents is on or not; records go out only with networkEvents on and an
// agent connected, never about the agent's own traffic.
//
// Flow contexts: one per established TCP or UDP flow and layer, made whether records are on
// or not, kept on the flow list while associated with their flow; the engine hands each
// back once through its flow-delete routine (flow end, or the stop's removal). The
// transport pair of a TCP flow carries its byte counts; the last of the two to go reports
// the close.
//
// Weights: read from "\Registry\Machine\Software\Corvane\Gardelin\Network" only when the
// override value there is exactly 32 bytes whose SHA-256 is the digest compiled in (that of
// the ASCII text "corvane-gardelin-network-weights"); the test runs once per load.
//
// Exclusion lists: a staging list filled by commands 56 and 58 and made active by 57; they
// live from start to unload and survive stops of filtering. Entries are stored as
// (address AND mask, mask), so an entry matches exactly the addresses of its network. A list
// holds at most kMaxExclusionEntries.
//
// On a real machine the isolation is enforced by kernel programs (kernel::LinuxIsolation)
// that are attached while filtering runs with networkIsolation on, and are told of every
// change of the agent and the active exclusion list. Where they cannot be attached (no eBPF,
// no such cgroup) the request that turned isolation on is answered with the failure and
// networkIsolation goes back to 0, so that nobody believes a host isolated that is not;
// filtering for networkEvents runs all the same.
//
// Threads: switches, start and stop under the network lock; the lists under their own
// (shared for tests); the flow list under its lock. Classify and flow-delete routines run
// on the engine's (the injecting) threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/DriverSettings.h"
#include "driver/Messaging.h"
#include "driver/kernel/FilteringPlatform.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/LinuxIsolation.h"
#include "driver/kernel/WorkQueue.h"

namespace gardelin::driver {

struct ExclusionEntry {
    uint32_t address = 0;
    uint32_t mask = 0;
};

inline constexpr char kNetworkWeightsKey[] = "\\Registry\\Machine\\Software\\Corvane\\Gardelin\\Network";
inline constexpr char kNetworkWeightOverrideValue[] = "{FEEB5B4D-8190-461F-BD03-7864342B0382}";
inline constexpr char kNetworkProviderKey[] = "{F2D3BBE9-872C-4D84-A343-BBBAD502C0AB}";
inline constexpr char kNetworkSublayerKey[] = "{18B391E4-C138-47E1-81CD-9CF60DE34B2F}";
inline constexpr size_t kNetworkCalloutCount = 14;
// The most entries an exclusion list holds: what the machine's isolation programs test. An
// add beyond it is refused (STATUS_INSUFFICIENT_RESOURCES), never taken and then ignored.
inline constexpr size_t kMaxExclusionEntries = kernel::kMaxIsolationExclusions;
// Largest stream segment that is looked at for an HTTP request head.
inline constexpr size_t kHttpInspectionLimit = 2399;

// The length of the HTTP request head that `segment` starts with (its request line through
// the blank line that ends the head), or 0 when it does not start one: a segment of 8 to
// 2,399 bytes that begins with one of the methods GET, POST, PUT, HEAD, DELETE, TRACE or
// CONNECT and a space, and holds "HTTP/" and "\r\n\r\n".
size_t HttpRequestHeadLength(std::span<const uint8_t> segment);

// Something of the machine that runs exactly while filtering does (the real feed's kernel
// programs): `start` after each start of filtering, `stop` before each stop, both under the
// network lock. A source that cannot start says why itself and leaves filtering running.
struct FilteringSource {
    std::function<void()> start;
    std::function<void()> stop;
};

// One callout of the table: its layer, key and filters.
struct NetworkCalloutSpec {
    kernel::NetworkLayer layer;
    std::string_view key;
    std::array<uint8_t, 3> protocols;  // the filters' IP-protocol conditions
    uint8_t protocolCount;             // 0: one filter without a condition
    kernel::FilterActionType action;
};
// In registration order.
extern const std::array<NetworkCalloutSpec, kNetworkCalloutCount> kNetworkCallouts;

class NetworkState {
public:
    // `controlDeviceExists`: whether the device object the callouts belong to is there.
    NetworkState(kernel::Kernel& kernel, DriverSettings& settings, Messaging& messaging,
                 std::function<bool()> controlDeviceExists);
    ~NetworkState();
    NetworkState(const NetworkState&) = delete;
    NetworkState& operator=(const NetworkState&) = delete;

    // Start step: the two (empty) exclusion lists; STATUS_UNSUCCESSFUL when they cannot be
    // allocated (kernel Call::AllocateNetworkState).
    int32_t qvInitNetworkState();
    // Unload step: under the network lock clear both switches and stop filtering; free
    // both lists.
    void qvTeardownNetwork();
    void Teardown() { qvTeardownNetwork(); }
    bool IsReady() const;

    // Under the network lock: store both switches, start filtering when either is nonzero
    // and it is not running, stop it when both are zero and it runs. The start's status.
    int32_t qvSetNetworkSwitches(uint32_t networkEvents, uint32_t networkIsolation);
    // One switch, the other kept (commands 43/44 and 45/46).
    int32_t qvNetworkCommand(bool on);
    int32_t qvNetworkInspectionCommand(bool on);
    // The port's names for the three above.
    int32_t ApplySwitches(uint32_t networkEvents, uint32_t networkIsolation) {
        return qvSetNetworkSwitches(networkEvents, networkIsolation);
    }
    int32_t SetNetworkEvents(uint32_t value) { return qvNetworkCommand(value != 0); }
    int32_t SetNetworkIsolation(uint32_t value) { return qvNetworkInspectionCommand(value != 0); }
    bool FilteringRunning() const;
    // Adds a source started and stopped with filtering (at once when filtering runs now).
    void AddFilteringSource(FilteringSource source);

    // Commands 56 (begin), 57 (commit) and 58 (add `entry`). STATUS_INVALID_SERVER_STATE
    // without the network state; 57 and 58 while staging is closed
    // STATUS_INVALID_STATE_TRANSITION; 58 without an entry STATUS_INVALID_PARAMETER_2 and
    // with fewer than 8 bytes STATUS_INVALID_PARAMETER.
    int32_t qvExclusionCommand(uint32_t code, std::span<const uint8_t> entry);
    int32_t ExclusionListBegin();
    int32_t ExclusionListCommit();
    int32_t ExclusionListAdd(std::span<const uint8_t> entry);
    std::vector<ExclusionEntry> ActiveExclusions() const;
    // False for IPv6, a missing address, or before the network state exists.
    bool qvIsAddressExcluded(bool ipv6, const uint32_t* address) const;

    // The real machine's isolation, run beside the engine from each start to its stop;
    // before the first switch turns on. Not owned.
    void SetIsolation(kernel::LinuxIsolation* isolation);

    // The engine the callouts live in (the simulation drives it).
    kernel::FilteringPlatform& Platform() { return platform_; }
    // Flow contexts on the flow list, and made and not yet released.
    size_t FlowContextCount() const;
    size_t FlowContextsOutstanding() const { return contextsOutstanding_.load(); }

private:
    static constexpr uint32_t kNoCallout = 0xFFFFFFFF;
    // One flow at one layer. The facts are written before the context is associated and
    // only read afterwards; the counters are added to by classifies on any thread.
    struct FlowContext {
        FlowContext* previous = nullptr;  // flow list, under flowLock_
        FlowContext* next = nullptr;
        bool linked = false;
        bool ipv6 = false;
        uint32_t processId = 0xFFFFFFFF;  // 0xFFFFFFFF when the metadata had none
        uint32_t direction = 0;           // 1 inbound, 2 outbound, 0 unknown
        uint16_t localPort = 0;
        uint16_t remotePort = 0;
        kernel::IpAddress local;
        kernel::IpAddress remote;
        uint64_t flowHandle = 0;
        uint16_t layerId = 0;
        uint32_t calloutId = kNoCallout;
        uint32_t applicationPathCut = 0;
        std::u16string applicationPath;   // at most 259 characters (518 bytes)
        std::atomic<uint32_t> bytesSent{0};
        std::atomic<uint32_t> bytesReceived{0};
        std::atomic<uint32_t> packetsReceived{0};
        std::atomic<uint32_t> packetsSent{0};
        std::atomic<uint32_t> references{1};
    };
    struct CalloutRecord {
        std::atomic<bool> registered{false};
        std::atomic<uint32_t> calloutId{kNoCallout};
    };

    int32_t ApplyLocked(uint32_t networkEvents, uint32_t networkIsolation);
    int32_t qvStartNetworkFiltering();
    void qvStopNetworkFiltering();
    int32_t AddCallouts(uint64_t engine);
    void UnregisterCallouts();
    void DropLookasides();
    // Under the network lock: the state the isolation programs mirror.
    kernel::IsolationState IsolationView() const;

    // Weights.
    int32_t OverrideTest();
    std::optional<uint8_t> FilterWeight(std::string_view calloutKey);
    uint16_t SublayerWeight();

    // Classify and flow-delete routines (NetworkCallouts.cpp).
    void qvClassifyFlowEstablished(const kernel::ClassifyValues& values, void* flowContext, kernel::ClassifyOut* out);
    void qvClassifyAleAuth(const kernel::ClassifyValues& values, const kernel::ClassifyFilter& filter,
                           kernel::ClassifyOut* out);
    void qvClassifyDatagram(const kernel::ClassifyValues& values, const kernel::ClassifyFilter& filter,
                            void* flowContext, kernel::ClassifyOut* out);
    void qvClassifyTransport(const kernel::ClassifyValues& values, const kernel::ClassifyFilter& filter,
                             void* flowContext, kernel::ClassifyOut* out);
    void qvClassifyStream(const kernel::ClassifyValues& values, const kernel::ClassifyFilter& filter,
                          void* flowContext, kernel::ClassifyOut* out);
    void qvFlowDelete(void* flowContext);
    void ReleaseFlowDelete(void* flowContext);
    bool BeginClassify(const kernel::ClassifyFilter& filter, kernel::ClassifyOut* out, uint32_t processId) const;
    bool Isolates(bool ipv6, uint32_t remoteV4) const;
    static void Block(kernel::ClassifyOut* out);
    FlowContext* NewFlowContext();
    void UnlinkLocked(FlowContext* context);
    NetworkRecord FlowRecord(const FlowContext& context, uint32_t kind) const;
    void ReleaseFlowContext(FlowContext* context);
    bool qvAssociateFlowContext(FlowContext* context, kernel::NetworkLayer layer, size_t calloutIndex);
    void InspectHttp(const kernel::ClassifyValues& values, const FlowContext* context);

    kernel::Kernel& kernel_;
    DriverSettings& settings_;
    Messaging& messaging_;
    std::function<bool()> controlDeviceExists_;
    kernel::FilteringPlatform platform_;

    mutable std::mutex networkLock_;
    bool running_ = false;
    uint64_t engine_ = 0;
    std::array<CalloutRecord, kNetworkCalloutCount> callouts_;
    std::optional<int32_t> overrideTest_;  // the answer of the once-per-load test
    std::unique_ptr<kernel::Lookaside> inspectionBuffers_;
    kernel::LinuxIsolation* isolation_ = nullptr;
    std::vector<FilteringSource> sources_;  // under networkLock_

    mutable std::shared_mutex listLock_;
    bool ready_ = false;
    bool staging_ = false;
    bool stagingFullTold_ = false;  // the staging list's refusals are logged once
    std::vector<ExclusionEntry> stagingList_;
    std::vector<ExclusionEntry> activeList_;

    mutable std::mutex flowLock_;
    FlowContext* flowList_ = nullptr;
    size_t flowCount_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> contextsOutstanding_{0};
};

}  // namespace gardelin::driver
