#include "driver/NetworkState.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "driver/Driver.h"
#include "driver/wire/NtStatus.h"
#include "foundation/Logging.h"
#include "platform/ByteReader.h"
#include "platform/Registry.h"

namespace gardelin::driver {

namespace {

constexpr char kLogSource[] = "NetworkState";

using kernel::FilterActionType;
using kernel::NetworkLayer;
constexpr auto kInspection = FilterActionType::CalloutInspection;
constexpr auto kTerminating = FilterActionType::CalloutTerminating;
constexpr uint8_t kTcp = kernel::kIpProtocolTcp;
constexpr uint8_t kUdp = kernel::kIpProtocolUdp;
constexpr uint8_t kIcmp = kernel::kIpProtocolIcmp;
constexpr uint8_t kIcmpV6 = kernel::kIpProtocolIcmpV6;

// Room the staging list starts with and grows by, in entries.
constexpr size_t kExclusionGrowth = 100;
constexpr size_t kExclusionEntrySize = 8;
constexpr uint32_t kExclusionBegin = 56;
constexpr uint32_t kExclusionCommit = 57;
constexpr uint32_t kExclusionAdd = 58;

constexpr uint8_t kMaxFilterWeight = 15;
constexpr uint32_t kMaxSublayerWeight = 0xFFFF;
// The inspection buffer: the largest segment looked at and a zero after it.
constexpr size_t kInspectionBufferSize = kHttpInspectionLimit + 1;

// SHA-256 of the 32 ASCII bytes "corvane-gardelin-network-weights": the override value
// that lets the registry set the weights. Only a machine set up on purpose has it.
constexpr std::array<uint8_t, 32> kWeightOverrideDigest = {
    0x48, 0xfd, 0xe4, 0x05, 0xe3, 0xbc, 0xdb, 0x01, 0x93, 0xe3, 0xbd, 0x87, 0xe0, 0x42, 0x0f, 0x11,
    0xf7, 0xbb, 0x5e, 0x17, 0x3d, 0x57, 0x10, 0x3d, 0xe6, 0x5b, 0xf4, 0x32, 0x27, 0xac, 0x9d, 0x24};

}  // namespace

const std::array<NetworkCalloutSpec, kNetworkCalloutCount> kNetworkCallouts = {{
    {NetworkLayer::AleFlowEstablishedV4, "{FD44EC75-AD0C-4504-AF43-D2C4294D4D56}", {kTcp, kIcmp, kUdp}, 3, kInspection},
    {NetworkLayer::AleFlowEstablishedV6, "{F5B82BE7-30D2-4326-B923-C1A3F8EA22CB}", {kTcp, kIcmpV6, kUdp}, 3,
     kInspection},
    {NetworkLayer::AleAuthConnectV4, "{8DCF925C-99F7-4C7A-94E3-18C071A9703D}", {kTcp, kUdp, kIcmp}, 3, kTerminating},
    {NetworkLayer::AleAuthRecvAcceptV4, "{B2354FD8-ACDE-42CE-9067-1E27E7DA09E0}", {kTcp, kUdp, kIcmp}, 3,
     kTerminating},
    {NetworkLayer::AleAuthConnectV6, "{623DD420-5C1B-4E19-83DF-D310C9BB8520}", {kTcp, kUdp, kIcmpV6}, 3,
     kTerminating},
    {NetworkLayer::AleAuthRecvAcceptV6, "{437889F2-F254-48D4-80F5-51B3E7068C5F}", {kTcp, kUdp, kIcmpV6}, 3,
     kTerminating},
    {NetworkLayer::OutboundTransportV4, "{78C19429-FA02-4847-BA60-E4380A3B01C3}", {kTcp}, 1, kTerminating},
    {NetworkLayer::InboundTransportV4, "{A41287AD-AD4B-4D54-A018-447F549DAED3}", {kTcp}, 1, kTerminating},
    {NetworkLayer::OutboundTransportV6, "{E05BBA45-378D-4AF5-A33C-D825BAFD4FA0}", {kTcp}, 1, kTerminating},
    {NetworkLayer::InboundTransportV6, "{55D3B880-4A50-44DC-88D1-ECDDD29548BB}", {kTcp}, 1, kTerminating},
    {NetworkLayer::DatagramDataV4, "{4C8C5A40-00E9-4177-B2E5-0B8937D81A0B}", {}, 0, kTerminating},
    {NetworkLayer::DatagramDataV6, "{53FF14A5-D803-47A1-92A4-DE38D47D54FA}", {}, 0, kTerminating},
    {NetworkLayer::StreamV4, "{A1C85017-3D78-46FB-A159-EE271173FC7B}", {}, 0, kTerminating},
    {NetworkLayer::StreamV6, "{B6E145D6-2C9A-4FF3-80D9-4C534D5D7CB7}", {}, 0, kTerminating},
}};

NetworkState::NetworkState(kernel::Kernel& kernel, DriverSettings& settings, Messaging& messaging,
                           std::function<bool()> controlDeviceExists)
    : kernel_(kernel),
      settings_(settings),
      messaging_(messaging),
      controlDeviceExists_(std::move(controlDeviceExists)),
      platform_(kernel) {}

NetworkState::~NetworkState() {
    // The callouts reach into this object: they go before it does.
    std::lock_guard lock(networkLock_);
    if (running_) {
        qvStopNetworkFiltering();
        running_ = false;
    }
}

int32_t NetworkState::qvInitNetworkState() {
    if (kernel_.Check(kernel::Call::AllocateNetworkState) != NtStatus::STATUS_SUCCESS) {
        return NtStatus::STATUS_UNSUCCESSFUL;
    }
    {
        // A new load tests the override value afresh.
        std::lock_guard lock(networkLock_);
        overrideTest_.reset();
    }
    std::unique_lock lock(listLock_);
    stagingList_.clear();
    activeList_.clear();
    staging_ = false;
    ready_ = true;
    return NtStatus::STATUS_SUCCESS;
}

void NetworkState::qvTeardownNetwork() {
    {
        std::lock_guard lock(networkLock_);
        ApplyLocked(0, 0);
    }
    std::unique_lock lock(listLock_);
    ready_ = false;
    staging_ = false;
    stagingList_ = {};
    activeList_ = {};
}

bool NetworkState::IsReady() const {
    std::shared_lock lock(listLock_);
    return ready_;
}

int32_t NetworkState::qvSetNetworkSwitches(uint32_t networkEvents, uint32_t networkIsolation) {
    std::lock_guard lock(networkLock_);
    return ApplyLocked(networkEvents, networkIsolation);
}

int32_t NetworkState::qvNetworkCommand(bool on) {
    std::lock_guard lock(networkLock_);
    return ApplyLocked(on ? 1 : 0, settings_.networkIsolation.load());
}

int32_t NetworkState::qvNetworkInspectionCommand(bool on) {
    std::lock_guard lock(networkLock_);
    return ApplyLocked(settings_.networkEvents.load(), on ? 1 : 0);
}

bool NetworkState::FilteringRunning() const {
    std::lock_guard lock(networkLock_);
    return running_;
}

void NetworkState::AddFilteringSource(FilteringSource source) {
    std::lock_guard lock(networkLock_);
    sources_.push_back(std::move(source));
    if (running_ && sources_.back().start) sources_.back().start();
}

// The switches are stored whatever the start answers: a failed start leaves filtering
// stopped with the switch on, and the next command or connect tries again.
int32_t NetworkState::ApplyLocked(uint32_t networkEvents, uint32_t networkIsolation) {
    settings_.networkEvents.store(networkEvents);
    settings_.networkIsolation.store(networkIsolation);
    const bool wanted = networkEvents != 0 || networkIsolation != 0;
    if (wanted && !running_) {
        const int32_t status = qvStartNetworkFiltering();
        if (!NtStatus::IsSuccess(status)) return status;
        running_ = true;
    } else if (!wanted && running_) {
        qvStopNetworkFiltering();
        running_ = false;
    }
    if (!running_ || isolation_ == nullptr) return NtStatus::STATUS_SUCCESS;
    // The machine's programs run exactly while isolation is on; the switches or the agent
    // may have changed.
    const kernel::IsolationState view = IsolationView();
    if (!view.isolate) {
        isolation_->Stop();
        return NtStatus::STATUS_SUCCESS;
    }
    if (isolation_->Running()) {
        isolation_->Update(view);
        return NtStatus::STATUS_SUCCESS;
    }
    const int32_t status = isolation_->Start(view);
    if (NtStatus::IsSuccess(status)) return NtStatus::STATUS_SUCCESS;
    // Isolation that does not hold is not on: the request is answered with the failure and
    // the switch reads 0, whatever asked for it.
    settings_.networkIsolation.store(0);
    if (networkEvents == 0) {
        qvStopNetworkFiltering();
        running_ = false;
    }
    return status;
}

void NetworkState::SetIsolation(kernel::LinuxIsolation* isolation) {
    std::lock_guard lock(networkLock_);
    isolation_ = isolation;
}

kernel::IsolationState NetworkState::IsolationView() const {
    kernel::IsolationState view;
    view.isolate = settings_.networkIsolation.load() == 1;
    view.agentProcessId = settings_.agentProcessId.load();
    std::shared_lock lock(listLock_);
    view.exclusions.reserve(activeList_.size());
    for (const ExclusionEntry& entry : activeList_) view.exclusions.push_back({entry.address, entry.mask});
    return view;
}

// --- Start and stop ---------------------------------------------------------------------

int32_t NetworkState::qvStartNetworkFiltering() {
    // A callout whose removal failed at the last stop would refuse to register again under
    // its key: it gets another try first.
    UnregisterCallouts();
    if (!inspectionBuffers_) inspectionBuffers_ = std::make_unique<kernel::Lookaside>(kernel_, kInspectionBufferSize);
    {
        std::lock_guard lock(flowLock_);
        flowList_ = nullptr;
        flowCount_ = 0;
    }

    bool engineOpen = false;
    bool inTransaction = false;
    int32_t status = platform_.OpenEngine(true, &engine_);
    if (NtStatus::IsSuccess(status)) {
        engineOpen = true;
        status = platform_.BeginTransaction(engine_);
    }
    if (NtStatus::IsSuccess(status)) {
        inTransaction = true;
        // Only a marker of who owns the objects: nothing depends on it.
        (void)platform_.AddProvider(engine_, {kNetworkProviderKey, u"ombrix", u"ombrix driver", true});
        status = platform_.AddSublayer(engine_, {kNetworkSublayerKey, u"", u"", SublayerWeight()});
    }
    if (NtStatus::IsSuccess(status)) {
        status = controlDeviceExists_() ? AddCallouts(engine_) : NtStatus::STATUS_UNSUCCESSFUL;
    }
    if (NtStatus::IsSuccess(status)) {
        status = platform_.CommitTransaction(engine_);
        if (NtStatus::IsSuccess(status)) inTransaction = false;
    }
    if (NtStatus::IsSuccess(status)) {
        GLOG(Logging::Info, "Network filtering started");
        for (const FilteringSource& source : sources_) {
            if (source.start) source.start();
        }
        return NtStatus::STATUS_SUCCESS;
    }

    GLOG(Logging::Warning, "Network filtering did not start (0x%08X)", static_cast<uint32_t>(status));
    UnregisterCallouts();
    if (inTransaction) (void)platform_.AbortTransaction(engine_);
    if (engineOpen) platform_.CloseEngine(engine_);
    engine_ = 0;
    DropLookasides();
    return status;
}

int32_t NetworkState::AddCallouts(uint64_t engine) {
    const OsVersionFacts version = VersionFacts(kernel_.Options().majorVersion, kernel_.Options().minorVersion);
    uint32_t flags = kernel::kCalloutFlagAllowOffload | kernel::kCalloutFlagAllowMidStreamInspection;
    if (version.windows8 || version.windows10) flags |= kernel::kCalloutFlagAllowRsc;

    for (size_t index = 0; index < kNetworkCallouts.size(); ++index) {
        const NetworkCalloutSpec& spec = kNetworkCallouts[index];
        kernel::CalloutRegistration registration;
        registration.key = std::string(spec.key);
        registration.flags = flags;
        registration.deviceObject = true;
        registration.notify = [] {};
        switch (spec.layer) {
            case NetworkLayer::AleFlowEstablishedV4:
            case NetworkLayer::AleFlowEstablishedV6:
                registration.classify = [this](const kernel::ClassifyValues& values, const kernel::ClassifyFilter&,
                                               void* context, kernel::ClassifyOut* out) {
                    qvClassifyFlowEstablished(values, context, out);
                };
                break;
            case NetworkLayer::AleAuthConnectV4:
            case NetworkLayer::AleAuthRecvAcceptV4:
            case NetworkLayer::AleAuthConnectV6:
            case NetworkLayer::AleAuthRecvAcceptV6:
                registration.classify = [this](const kernel::ClassifyValues& values,
                                               const kernel::ClassifyFilter& filter, void*,
                                               kernel::ClassifyOut* out) { qvClassifyAleAuth(values, filter, out); };
                break;
            case NetworkLayer::OutboundTransportV4:
            case NetworkLayer::InboundTransportV4:
            case NetworkLayer::OutboundTransportV6:
            case NetworkLayer::InboundTransportV6:
                registration.classify = [this](const kernel::ClassifyValues& values,
                                               const kernel::ClassifyFilter& filter, void* context,
                                               kernel::ClassifyOut* out) {
                    qvClassifyTransport(values, filter, context, out);
                };
                registration.flowDelete = [this](uint16_t, uint32_t, void* context) { qvFlowDelete(context); };
                break;
            case NetworkLayer::DatagramDataV4:
            case NetworkLayer::DatagramDataV6:
                registration.classify = [this](const kernel::ClassifyValues& values,
                                               const kernel::ClassifyFilter& filter, void* context,
                                               kernel::ClassifyOut* out) {
                    qvClassifyDatagram(values, filter, context, out);
                };
                registration.flowDelete = [this](uint16_t, uint32_t, void* context) { ReleaseFlowDelete(context); };
                break;
            case NetworkLayer::StreamV4:
            case NetworkLayer::StreamV6:
                registration.classify = [this](const kernel::ClassifyValues& values,
                                               const kernel::ClassifyFilter& filter, void* context,
                                               kernel::ClassifyOut* out) {
                    qvClassifyStream(values, filter, context, out);
                };
                registration.flowDelete = [this](uint16_t, uint32_t, void* context) { ReleaseFlowDelete(context); };
                break;
        }

        uint32_t calloutId = kNoCallout;
        int32_t status = platform_.RegisterCallout(registration, &calloutId);
        if (!NtStatus::IsSuccess(status)) return status;
        callouts_[index].calloutId.store(calloutId);
        callouts_[index].registered.store(true);

        status = platform_.AddCallout(engine, {registration.key, spec.layer, u"", u""});
        if (!NtStatus::IsSuccess(status)) return status;

        kernel::FilterObject filter;
        filter.layer = spec.layer;
        filter.sublayerKey = kNetworkSublayerKey;
        filter.calloutKey = registration.key;
        filter.action = spec.action;
        filter.weight = FilterWeight(spec.key);
        const size_t filters = std::max<size_t>(spec.protocolCount, 1);
        for (size_t i = 0; i < filters; ++i) {
            filter.protocol = spec.protocolCount == 0 ? std::nullopt : std::optional<uint8_t>(spec.protocols[i]);
            status = platform_.AddFilter(engine, filter, nullptr);
            if (!NtStatus::IsSuccess(status)) return status;
        }
    }
    return NtStatus::STATUS_SUCCESS;
}

void NetworkState::UnregisterCallouts() {
    for (size_t index = 0; index < callouts_.size(); ++index) {
        CalloutRecord& record = callouts_[index];
        if (!record.registered.load()) continue;
        for (;;) {
            const int32_t status = platform_.UnregisterCallout(record.calloutId.load());
            if (status == NtStatus::STATUS_DEVICE_BUSY) {
                // A classify still holds it; it lets go within moments.
                std::this_thread::sleep_for(std::chrono::microseconds(1));
                continue;
            }
            if (NtStatus::IsSuccess(status) || status == NtStatus::STATUS_FWP_CALLOUT_NOT_FOUND) {
                record.registered.store(false);
                record.calloutId.store(kNoCallout);
            } else {
                GLOG(Logging::Warning, "Callout %s could not be unregistered (0x%08X)",
                     std::string(kNetworkCallouts[index].key).c_str(), static_cast<uint32_t>(status));
            }
            break;
        }
    }
}

void NetworkState::qvStopNetworkFiltering() {
    // The machine's sources first, so none classifies into callouts being taken away.
    for (auto source = sources_.rbegin(); source != sources_.rend(); ++source) {
        if (source->stop) source->stop();
    }
    // No context is associated from here on; the associated ones go back through their
    // flow-delete routines. Their flows are named by value: a context may be handed back by
    // its flow's end on another thread as soon as the lock is released.
    std::vector<std::tuple<uint64_t, uint16_t, uint32_t>> associated;
    {
        std::lock_guard lock(flowLock_);
        stopping_.store(true);
        FlowContext* context = flowList_;
        while (context != nullptr) {
            FlowContext* next = context->next;
            associated.emplace_back(context->flowHandle, context->layerId, context->calloutId);
            context->linked = false;
            context->previous = nullptr;
            context->next = nullptr;
            context = next;
        }
        flowList_ = nullptr;
        flowCount_ = 0;
    }
    for (const auto& [flow, layer, callout] : associated) (void)platform_.RemoveFlowContext(flow, layer, callout);

    UnregisterCallouts();
    (void)platform_.DeleteSublayer(engine_, kNetworkSublayerKey);
    (void)platform_.DeleteProvider(engine_, kNetworkProviderKey);
    platform_.CloseEngine(engine_);
    engine_ = 0;
    if (isolation_ != nullptr) isolation_->Stop();
    DropLookasides();
    stopping_.store(false);
    GLOG(Logging::Info, "Network filtering stopped");
}

void NetworkState::DropLookasides() {
    // Records of this session still queued or being sent are waited for: none of them is
    // on its way once filtering has stopped. Each is bounded by the message time-out.
    while (messaging_.NetworkRecordsOutstanding() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A callout that could not be unregistered may still be inside a classify that holds
    // an inspection buffer: its list stays until a later stop removes the callout.
    const bool anyRegistered = std::any_of(callouts_.begin(), callouts_.end(),
                                           [](const CalloutRecord& record) { return record.registered.load(); });
    if (!anyRegistered) inspectionBuffers_.reset();
}

// --- Weights ------------------------------------------------------------------------------

int32_t NetworkState::OverrideTest() {
    if (overrideTest_) return *overrideTest_;
    std::array<uint8_t, 32> value{};
    int32_t status = qvReadRegistryValue(kernel_, kNetworkWeightsKey, kNetworkWeightOverrideValue,
                                         Platform::Registry::kTypeBinary, value);
    if (NtStatus::IsSuccess(status)) {
        std::array<uint8_t, 32> digest{};
        status = kernel_.Sha256(value, digest);
        if (NtStatus::IsSuccess(status) && digest != kWeightOverrideDigest) status = NtStatus::STATUS_ACCESS_DENIED;
    }
    overrideTest_ = NtStatus::IsSuccess(status) ? NtStatus::STATUS_SUCCESS : NtStatus::STATUS_ACCESS_DENIED;
    if (*overrideTest_ == NtStatus::STATUS_SUCCESS) GLOG(Logging::Info, "Network weights taken from the registry");
    return *overrideTest_;
}

std::optional<uint8_t> NetworkState::FilterWeight(std::string_view calloutKey) {
    if (OverrideTest() != NtStatus::STATUS_SUCCESS) return std::nullopt;
    std::array<uint8_t, 4> bytes{};
    if (!NtStatus::IsSuccess(qvReadRegistryValue(kernel_, kNetworkWeightsKey, calloutKey,
                                                 Platform::Registry::kTypeDword, bytes))) {
        return std::nullopt;
    }
    const uint32_t weight = byteorder::LoadLittle<uint32_t>(bytes.data());
    if (weight > kMaxFilterWeight) {
        // Refused (STATUS_FWP_OUT_OF_BOUNDS): the engine weighs the filter itself.
        GLOG(Logging::Warning, "Weight %u of callout %s is out of bounds (0x%08X)", weight,
             std::string(calloutKey).c_str(), static_cast<uint32_t>(NtStatus::STATUS_FWP_OUT_OF_BOUNDS));
        return std::nullopt;
    }
    return static_cast<uint8_t>(weight);
}

uint16_t NetworkState::SublayerWeight() {
    if (OverrideTest() != NtStatus::STATUS_SUCCESS) return 0;
    std::array<uint8_t, 4> bytes{};
    if (!NtStatus::IsSuccess(qvReadRegistryValue(kernel_, kNetworkWeightsKey, kNetworkSublayerKey,
                                                 Platform::Registry::kTypeDword, bytes))) {
        return 0;
    }
    const uint32_t weight = byteorder::LoadLittle<uint32_t>(bytes.data());
    return weight <= kMaxSublayerWeight ? static_cast<uint16_t>(weight) : 0;
}

// --- Exclusion lists ----------------------------------------------------------------------

int32_t NetworkState::qvExclusionCommand(uint32_t code, std::span<const uint8_t> entry) {
    switch (code) {
        case kExclusionBegin: return ExclusionListBegin();
        case kExclusionCommit: return ExclusionListCommit();
        case kExclusionAdd: return ExclusionListAdd(entry);
        default: return NtStatus::STATUS_INVALID_PARAMETER;
    }
}

int32_t NetworkState::ExclusionListBegin() {
    std::unique_lock lock(listLock_);
    if (!ready_) return NtStatus::STATUS_INVALID_SERVER_STATE;
    // Room for the first hundred entries is an allocation that can fail.
    if (kernel_.Check(kernel::Call::AllocatePool) != NtStatus::STATUS_SUCCESS) {
        return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    }
    stagingList_.clear();
    stagingList_.reserve(kExclusionGrowth);
    staging_ = true;
    stagingFullTold_ = false;
    return NtStatus::STATUS_SUCCESS;
}

int32_t NetworkState::ExclusionListCommit() {
    std::unique_lock lock(listLock_);
    if (!ready_) return NtStatus::STATUS_INVALID_SERVER_STATE;
    if (!staging_) return NtStatus::STATUS_INVALID_STATE_TRANSITION;
    activeList_.swap(stagingList_);
    stagingList_ = {};
    staging_ = false;
    lock.unlock();
    // The kernel programs test the new list from here on.
    std::lock_guard network(networkLock_);
    if (running_ && isolation_ != nullptr) isolation_->Update(IsolationView());
    return NtStatus::STATUS_SUCCESS;
}

int32_t NetworkState::ExclusionListAdd(std::span<const uint8_t> entry) {
    std::unique_lock lock(listLock_);
    if (!ready_) return NtStatus::STATUS_INVALID_SERVER_STATE;
    if (!staging_) return NtStatus::STATUS_INVALID_STATE_TRANSITION;
    if (entry.empty()) return NtStatus::STATUS_INVALID_PARAMETER_2;
    if (entry.size() < kExclusionEntrySize) return NtStatus::STATUS_INVALID_PARAMETER;
    if (stagingList_.size() >= kMaxExclusionEntries) {
        if (!stagingFullTold_) {
            stagingFullTold_ = true;
            GLOG(Logging::Warning, "Exclusion list full: entries beyond the first %zu are refused",
                 kMaxExclusionEntries);
        }
        return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    }
    ByteReader reader(entry);
    ExclusionEntry value;
    reader.ReadU32(&value.address);
    reader.ReadU32(&value.mask);
    if (!reader.Ok()) return NtStatus::STATUS_INVALID_PARAMETER;
    // Host bits of the address would make the entry match nothing at all.
    value.address &= value.mask;
    if (stagingList_.size() == stagingList_.capacity()) {
        // Growing the list is an allocation that can fail.
        if (kernel_.Check(kernel::Call::AllocatePool) != NtStatus::STATUS_SUCCESS) {
            return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
        }
        stagingList_.reserve(stagingList_.size() + kExclusionGrowth);
    }
    stagingList_.push_back(value);
    return NtStatus::STATUS_SUCCESS;
}

std::vector<ExclusionEntry> NetworkState::ActiveExclusions() const {
    std::shared_lock lock(listLock_);
    return activeList_;
}

bool NetworkState::qvIsAddressExcluded(bool ipv6, const uint32_t* address) const {
    if (ipv6 || address == nullptr) return false;
    std::shared_lock lock(listLock_);
    if (!ready_) return false;
    return std::any_of(activeList_.begin(), activeList_.end(),
                       [&](const ExclusionEntry& entry) { return (*address & entry.mask) == entry.address; });
}

size_t NetworkState::FlowContextCount() const {
    std::lock_guard lock(flowLock_);
    return flowCount_;
}

}  // namespace gardelin::driver
