// The filtering engine as a callout driver sees it: engine sessions with their
// transactions, the provider, sublayers, callouts and filters added to the engine, the
// run-time callout registrations with their classify and flow-delete routines, flow
// contexts associated with a flow at a layer, and the classify that runs a layer's
// filters for one packet or connection.
//
// What is kept is what a driver can observe: which objects exist, with their keys, layers,
// weights and flags; which callouts are registered and their run-time ids; which contexts
// are associated. Objects added in a dynamic session vanish when it closes; objects added
// inside a transaction appear at its commit and vanish at its abort. Keys are the GUIDs'
// braced upper-case text ("{18B391E4-C138-47E1-81CD-9CF60DE34B2F}").
//
// Classify: the layer's filters whose condition matches run in weight order; a filter whose
// callout is not registered blocks when terminating and continues when inspecting, as the
// engine does. The first terminating verdict (permit or block) decides; none permits.
//
// Flow contexts: an association belongs to one (flow, layer, callout). Whoever removes it
// (RemoveFlowContext, EndFlow, the unregistration of its callout) calls the callout's
// flow-delete routine with the context exactly once. A removal waits until no classify that
// was handed the context is still running, and an unregistration until no classify of the
// callout is; routines are always called without the engine's lock held.
//
// Fault injection (Kernel::Check): StartNetworkFiltering (the engine open; journalled as
// "register network-callouts" / "remove network-callouts" with the close),
// BeginNetworkTransaction, AddSublayer, RegisterCallout, AddCallout, AddFilter,
// CommitNetworkTransaction, AssociateFlowContext and UnregisterCallout.
//
// Threads: every member is safe from any thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "driver/kernel/Kernel.h"

namespace gardelin::driver::kernel {

// The built-in layers the driver filters at; the value is the layer's run-time id.
enum class NetworkLayer : uint16_t {
    AleFlowEstablishedV4 = 1,
    AleFlowEstablishedV6,
    AleAuthConnectV4,
    AleAuthRecvAcceptV4,
    AleAuthConnectV6,
    AleAuthRecvAcceptV6,
    OutboundTransportV4,
    InboundTransportV4,
    OutboundTransportV6,
    InboundTransportV6,
    DatagramDataV4,
    DatagramDataV6,
    StreamV4,
    StreamV6,
};
std::string_view NetworkLayerName(NetworkLayer layer);

inline constexpr uint8_t kIpProtocolIcmp = 1;
inline constexpr uint8_t kIpProtocolTcp = 6;
inline constexpr uint8_t kIpProtocolUdp = 17;
inline constexpr uint8_t kIpProtocolIcmpV6 = 58;

// The engine's direction values.
enum class FlowDirection : uint32_t { Outbound = 0, Inbound = 1 };

// Callout flags.
inline constexpr uint32_t kCalloutFlagAllowOffload = 0x2;
inline constexpr uint32_t kCalloutFlagAllowMidStreamInspection = 0x8;
inline constexpr uint32_t kCalloutFlagAllowRsc = 0x40;

// What a classify hands back, and the flags it reads and writes.
enum class ClassifyAction : uint32_t { Continue, Permit, Block };
inline constexpr uint32_t kRightActionWrite = 0x1;
inline constexpr uint32_t kClassifyFlagAbsorb = 0x1;
inline constexpr uint32_t kFilterFlagClearActionRight = 0x1;

struct ClassifyOut {
    ClassifyAction action = ClassifyAction::Continue;
    uint32_t rights = kRightActionWrite;
    uint32_t flags = 0;
};

// One address: IPv4 as a host-order u32, IPv6 as 16 bytes in network order.
struct IpAddress {
    uint32_t v4 = 0;
    std::array<uint8_t, 16> v6{};
};

// What a classify sees: the layer's fixed values, the metadata, and the layer data the
// driver reads (transport: the buffers' data lengths and the TCP header's length; stream:
// the data and whether it is sent).
struct ClassifyValues {
    NetworkLayer layer = NetworkLayer::AleFlowEstablishedV4;
    bool ipv6 = false;
    uint8_t protocol = kIpProtocolTcp;
    IpAddress local;
    IpAddress remote;
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    FlowDirection direction = FlowDirection::Outbound;
    uint64_t flowHandle = 0;                       // 0 when the metadata has none
    std::optional<uint32_t> processId;             // metadata
    std::optional<std::u16string> processPath;     // metadata
    std::vector<uint32_t> bufferLengths;           // transport
    uint32_t transportHeaderLength = 0;            // transport: the first buffer's TCP header
    std::span<const uint8_t> streamData;           // stream
    bool streamSend = false;                       // stream
};

// The filter that called the callout, as the classify sees it.
struct ClassifyFilter {
    uint64_t filterId = 0;
    uint32_t flags = 0;  // kFilterFlagClearActionRight
};

using ClassifyRoutine =
    std::function<void(const ClassifyValues& values, const ClassifyFilter& filter, void* flowContext, ClassifyOut* out)>;
using FlowDeleteRoutine = std::function<void(uint16_t layerId, uint32_t calloutId, void* flowContext)>;

struct CalloutRegistration {
    std::string key;
    ClassifyRoutine classify;
    FlowDeleteRoutine flowDelete;  // may be empty
    std::function<void()> notify;
    uint32_t flags = 0;
    bool deviceObject = false;     // the device object the callout belongs to exists
};

struct ProviderObject {
    std::string key;
    std::u16string name;
    std::u16string description;
    bool persistent = false;
};

struct SublayerObject {
    std::string key;
    std::u16string name;
    std::u16string description;
    uint16_t weight = 0;
};

struct CalloutObject {
    std::string key;
    NetworkLayer layer = NetworkLayer::AleFlowEstablishedV4;
    std::u16string name;
    std::u16string description;
};

enum class FilterActionType : uint32_t { CalloutInspection, CalloutTerminating };

struct FilterObject {
    uint64_t id = 0;  // given by AddFilter
    NetworkLayer layer = NetworkLayer::AleFlowEstablishedV4;
    std::string sublayerKey;
    std::string calloutKey;
    FilterActionType action = FilterActionType::CalloutTerminating;
    std::optional<uint8_t> protocol;  // the IP-protocol condition, none for every protocol
    std::optional<uint8_t> weight;    // 0..15; none: the engine assigns one
    uint32_t flags = 0;
};

struct RegisteredCallout {
    std::string key;
    uint32_t calloutId = 0;
    uint32_t flags = 0;
    bool hasFlowDelete = false;
};

// Everything the engine holds, for tests.
struct EngineObjects {
    std::vector<ProviderObject> providers;
    std::vector<SublayerObject> sublayers;
    std::vector<CalloutObject> callouts;
    std::vector<FilterObject> filters;
};

struct ClassifyResult {
    bool block = false;
    bool absorb = false;
    uint32_t calloutsCalled = 0;
};

class FilteringPlatform {
public:
    explicit FilteringPlatform(Kernel& kernel);
    ~FilteringPlatform();
    FilteringPlatform(const FilteringPlatform&) = delete;
    FilteringPlatform& operator=(const FilteringPlatform&) = delete;

    // --- Engine sessions and transactions (Fwpm) -----------------------------------
    int32_t OpenEngine(bool dynamicSession, uint64_t* engine);
    // Aborts an open transaction; a dynamic session's objects go with it.
    void CloseEngine(uint64_t engine);
    int32_t BeginTransaction(uint64_t engine);
    int32_t CommitTransaction(uint64_t engine);
    int32_t AbortTransaction(uint64_t engine);
    int32_t AddProvider(uint64_t engine, const ProviderObject& provider);
    int32_t DeleteProvider(uint64_t engine, std::string_view key);
    int32_t AddSublayer(uint64_t engine, const SublayerObject& sublayer);
    int32_t DeleteSublayer(uint64_t engine, std::string_view key);
    int32_t AddCallout(uint64_t engine, const CalloutObject& callout);
    // The sublayer and the callout must exist (or be added in the same transaction); a
    // weight above 15 is STATUS_FWP_OUT_OF_BOUNDS.
    int32_t AddFilter(uint64_t engine, const FilterObject& filter, uint64_t* filterId);

    // --- Run-time callouts (Fwps) ------------------------------------------------------
    // STATUS_INVALID_PARAMETER without a classify routine or device object,
    // STATUS_FWP_ALREADY_EXISTS for a key already registered.
    int32_t RegisterCallout(const CalloutRegistration& registration, uint32_t* calloutId);
    // STATUS_FWP_CALLOUT_NOT_FOUND for an unknown id; an injected failure (such as
    // STATUS_DEVICE_BUSY) leaves the callout registered. Contexts still associated with
    // the callout are removed first (their flow-delete runs).
    int32_t UnregisterCallout(uint32_t calloutId);
    std::vector<RegisteredCallout> RegisteredCallouts() const;

    // --- Flows and their contexts ----------------------------------------------------
    // A new flow's handle (never 0).
    uint64_t BeginFlow();
    // The flow ends: every context associated with it is removed (flow-delete runs).
    void EndFlow(uint64_t flowHandle);
    // STATUS_FWP_NOT_FOUND for a flow that is not live or a callout not registered,
    // STATUS_FWP_ALREADY_EXISTS when the flow has a context at that layer for that callout.
    int32_t AssociateFlowContext(uint64_t flowHandle, uint16_t layerId, uint32_t calloutId, void* context);
    // Removes the association and runs its flow-delete; STATUS_FWP_NOT_FOUND when none.
    int32_t RemoveFlowContext(uint64_t flowHandle, uint16_t layerId, uint32_t calloutId);
    size_t AssociationCount() const;

    // --- Classify ---------------------------------------------------------------------
    ClassifyResult Classify(const ClassifyValues& values);

    // --- What the engine holds ---------------------------------------------------------
    EngineObjects Objects() const;
    bool EngineOpen() const;
    bool TransactionOpen() const;

private:
    // An object with the session that added it.
    template <typename T>
    struct Owned {
        uint64_t session = 0;
        T object;
    };
    struct Store {
        std::vector<Owned<ProviderObject>> providers;
        std::vector<Owned<SublayerObject>> sublayers;
        std::vector<Owned<CalloutObject>> callouts;
        std::vector<Owned<FilterObject>> filters;
    };
    struct Session {
        bool dynamic = false;
        bool inTransaction = false;
        Store staged;  // added inside the open transaction
    };
    struct Callout {
        CalloutRegistration registration;
        uint32_t inFlight = 0;
    };
    struct Association {
        void* context = nullptr;
        uint32_t inFlight = 0;
        bool removing = false;
    };
    using AssociationKey = std::tuple<uint64_t, uint16_t, uint32_t>;  // flow, layer, callout
    struct Removal {
        FlowDeleteRoutine flowDelete;
        uint16_t layerId = 0;
        uint32_t calloutId = 0;
        void* context = nullptr;
    };

    Session* FindSession(uint64_t engine);
    Store& Target(Session& session) { return session.inTransaction ? session.staged : committed_; }
    bool SublayerExists(const Session& session, std::string_view key) const;
    bool CalloutAdded(const Session& session, std::string_view key) const;
    std::shared_ptr<Callout> FindCalloutByKey(std::string_view key) const;
    // Takes the association out once no classify holds its context; nullopt when it is
    // gone or already being removed by another thread.
    std::optional<Removal> TakeAssociation(std::unique_lock<std::mutex>& held, const AssociationKey& key);
    static void RunRemovals(const std::vector<Removal>& removals);

    Kernel& kernel_;
    mutable std::mutex lock_;
    std::condition_variable idle_;
    std::map<uint64_t, Session> sessions_;
    Store committed_;
    uint64_t nextEngine_ = 1;
    uint64_t nextFilterId_ = 1;
    std::map<uint32_t, std::shared_ptr<Callout>> callouts_;
    uint32_t nextCalloutId_ = 1;
    std::set<uint64_t> liveFlows_;
    uint64_t nextFlow_ = 0x1000;
    std::map<AssociationKey, Association> associations_;
};

}  // namespace gardelin::driver::kernel
