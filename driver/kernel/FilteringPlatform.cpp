#include "driver/kernel/FilteringPlatform.h"

#include <algorithm>
#include <utility>

#include "driver/wire/NtStatus.h"

namespace gardelin::driver::kernel {

namespace {

// The engine session stands in the kernel's journal for the callouts as a whole.
constexpr char kEngineJournalName[] = "network-callouts";
constexpr uint8_t kMaxFilterWeight = 15;

template <typename Owned, typename Key>
bool ContainsKey(const std::vector<Owned>& list, const Key& key) {
    return std::any_of(list.begin(), list.end(), [&](const auto& entry) { return entry.object.key == key; });
}

template <typename Owned>
void EraseSession(std::vector<Owned>* list, uint64_t session) {
    std::erase_if(*list, [&](const auto& entry) { return entry.session == session; });
}

template <typename Owned>
void Append(std::vector<Owned>* to, std::vector<Owned>* from) {
    to->insert(to->end(), std::make_move_iterator(from->begin()), std::make_move_iterator(from->end()));
    from->clear();
}

}  // namespace

std::string_view NetworkLayerName(NetworkLayer layer) {
    switch (layer) {
        case NetworkLayer::AleFlowEstablishedV4: return "ALE flow established V4";
        case NetworkLayer::AleFlowEstablishedV6: return "ALE flow established V6";
        case NetworkLayer::AleAuthConnectV4: return "ALE auth connect V4";
        case NetworkLayer::AleAuthRecvAcceptV4: return "ALE auth receive/accept V4";
        case NetworkLayer::AleAuthConnectV6: return "ALE auth connect V6";
        case NetworkLayer::AleAuthRecvAcceptV6: return "ALE auth receive/accept V6";
        case NetworkLayer::OutboundTransportV4: return "outbound transport V4";
        case NetworkLayer::InboundTransportV4: return "inbound transport V4";
        case NetworkLayer::OutboundTransportV6: return "outbound transport V6";
        case NetworkLayer::InboundTransportV6: return "inbound transport V6";
        case NetworkLayer::DatagramDataV4: return "datagram data V4";
        case NetworkLayer::DatagramDataV6: return "datagram data V6";
        case NetworkLayer::StreamV4: return "stream V4";
        case NetworkLayer::StreamV6: return "stream V6";
    }
    return "unknown layer";
}

FilteringPlatform::FilteringPlatform(Kernel& kernel) : kernel_(kernel) {}

FilteringPlatform::~FilteringPlatform() = default;

// --- Engine sessions and transactions ------------------------------------------------

FilteringPlatform::Session* FilteringPlatform::FindSession(uint64_t engine) {
    auto it = sessions_.find(engine);
    return it == sessions_.end() ? nullptr : &it->second;
}

int32_t FilteringPlatform::OpenEngine(bool dynamicSession, uint64_t* engine) {
    if (engine == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    if (const int32_t status = kernel_.Register(Call::StartNetworkFiltering, kEngineJournalName);
        !NtStatus::IsSuccess(status)) {
        return status;
    }
    std::lock_guard held(lock_);
    *engine = nextEngine_++;
    sessions_[*engine].dynamic = dynamicSession;
    return NtStatus::STATUS_SUCCESS;
}

void FilteringPlatform::CloseEngine(uint64_t engine) {
    {
        std::lock_guard held(lock_);
        Session* session = FindSession(engine);
        if (session == nullptr) return;
        if (session->dynamic) {
            // A dynamic session's objects live exactly as long as the session.
            EraseSession(&committed_.filters, engine);
            EraseSession(&committed_.callouts, engine);
            EraseSession(&committed_.sublayers, engine);
            EraseSession(&committed_.providers, engine);
        }
        sessions_.erase(engine);
    }
    (void)kernel_.Unregister(kEngineJournalName, Call::StartNetworkFiltering);
}

int32_t FilteringPlatform::BeginTransaction(uint64_t engine) {
    if (const int32_t injected = kernel_.Check(Call::BeginNetworkTransaction); injected != 0) return injected;
    std::lock_guard held(lock_);
    Session* session = FindSession(engine);
    if (session == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    if (session->inTransaction) return NtStatus::STATUS_FWP_TXN_IN_PROGRESS;
    session->inTransaction = true;
    return NtStatus::STATUS_SUCCESS;
}

int32_t FilteringPlatform::CommitTransaction(uint64_t engine) {
    if (const int32_t injected = kernel_.Check(Call::CommitNetworkTransaction); injected != 0) return injected;
    std::lock_guard held(lock_);
    Session* session = FindSession(engine);
    if (session == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    if (!session->inTransaction) return NtStatus::STATUS_FWP_NO_TXN_IN_PROGRESS;
    Append(&committed_.providers, &session->staged.providers);
    Append(&committed_.sublayers, &session->staged.sublayers);
    Append(&committed_.callouts, &session->staged.callouts);
    Append(&committed_.filters, &session->staged.filters);
    session->inTransaction = false;
    return NtStatus::STATUS_SUCCESS;
}

int32_t FilteringPlatform::AbortTransaction(uint64_t engine) {
    std::lock_guard held(lock_);
    Session* session = FindSession(engine);
    if (session == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    if (!session->inTransaction) return NtStatus::STATUS_FWP_NO_TXN_IN_PROGRESS;
    session->staged = Store{};
    session->inTransaction = false;
    return NtStatus::STATUS_SUCCESS;
}

bool FilteringPlatform::SublayerExists(const Session& session, std::string_view key) const {
    return ContainsKey(committed_.sublayers, key) || ContainsKey(session.staged.sublayers, key);
}

bool FilteringPlatform::CalloutAdded(const Session& session, std::string_view key) const {
    return ContainsKey(committed_.callouts, key) || ContainsKey(session.staged.callouts, key);
}

int32_t FilteringPlatform::AddProvider(uint64_t engine, const ProviderObject& provider) {
    std::lock_guard held(lock_);
    Session* session = FindSession(engine);
    if (session == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    if (ContainsKey(committed_.providers, provider.key) || ContainsKey(session->staged.providers, provider.key)) {
        return NtStatus::STATUS_FWP_ALREADY_EXISTS;
    }
    Target(*session).providers.push_back({engine, provider});
    return NtStatus::STATUS_SUCCESS;
}

int32_t FilteringPlatform::DeleteProvider(uint64_t engine, std::string_view key) {
    std::lock_guard held(lock_);
    if (FindSession(engine) == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    const size_t erased =
        std::erase_if(committed_.providers, [&](const auto& entry) { return entry.object.key == key; });
    return erased != 0 ? NtStatus::STATUS_SUCCESS : NtStatus::STATUS_FWP_NOT_FOUND;
}

int32_t FilteringPlatform::AddSublayer(uint64_t engine, const SublayerObject& sublayer) {
    if (const int32_t injected = kernel_.Check(Call::AddSublayer); injected != 0) return injected;
    std::lock_guard held(lock_);
    Session* session = FindSession(engine);
    if (session == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    if (SublayerExists(*session, sublayer.key)) return NtStatus::STATUS_FWP_ALREADY_EXISTS;
    Target(*session).sublayers.push_back({engine, sublayer});
    return NtStatus::STATUS_SUCCESS;
}

int32_t FilteringPlatform::DeleteSublayer(uint64_t engine, std::string_view key) {
    std::lock_guard held(lock_);
    if (FindSession(engine) == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    const size_t erased =
        std::erase_if(committed_.sublayers, [&](const auto& entry) { return entry.object.key == key; });
    if (erased == 0) return NtStatus::STATUS_FWP_NOT_FOUND;
    // Filters cannot outlive the sublayer that orders them.
    std::erase_if(committed_.filters, [&](const auto& entry) { return entry.object.sublayerKey == key; });
    return NtStatus::STATUS_SUCCESS;
}

int32_t FilteringPlatform::AddCallout(uint64_t engine, const CalloutObject& callout) {
    if (const int32_t injected = kernel_.Check(Call::AddCallout); injected != 0) return injected;
    std::lock_guard held(lock_);
    Session* session = FindSession(engine);
    if (session == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    if (CalloutAdded(*session, callout.key)) return NtStatus::STATUS_FWP_ALREADY_EXISTS;
    Target(*session).callouts.push_back({engine, callout});
    return NtStatus::STATUS_SUCCESS;
}

int32_t FilteringPlatform::AddFilter(uint64_t engine, const FilterObject& filter, uint64_t* filterId) {
    if (const int32_t injected = kernel_.Check(Call::AddFilter); injected != 0) return injected;
    std::lock_guard held(lock_);
    Session* session = FindSession(engine);
    if (session == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    if (filter.weight && *filter.weight > kMaxFilterWeight) return NtStatus::STATUS_FWP_OUT_OF_BOUNDS;
    if (!SublayerExists(*session, filter.sublayerKey)) return NtStatus::STATUS_FWP_SUBLAYER_NOT_FOUND;
    if (!CalloutAdded(*session, filter.calloutKey)) return NtStatus::STATUS_FWP_CALLOUT_NOT_FOUND;
    FilterObject added = filter;
    added.id = nextFilterId_++;
    Target(*session).filters.push_back({engine, added});
    if (filterId != nullptr) *filterId = added.id;
    return NtStatus::STATUS_SUCCESS;
}

// --- Run-time callouts ---------------------------------------------------------------

std::shared_ptr<FilteringPlatform::Callout> FilteringPlatform::FindCalloutByKey(std::string_view key) const {
    for (const auto& [id, callout] : callouts_) {
        if (callout->registration.key == key) return callout;
    }
    return nullptr;
}

int32_t FilteringPlatform::RegisterCallout(const CalloutRegistration& registration, uint32_t* calloutId) {
    if (!registration.classify || !registration.deviceObject || calloutId == nullptr) {
        return NtStatus::STATUS_INVALID_PARAMETER;
    }
    if (const int32_t injected = kernel_.Check(Call::RegisterCallout); injected != 0) return injected;
    std::lock_guard held(lock_);
    if (FindCalloutByKey(registration.key)) return NtStatus::STATUS_FWP_ALREADY_EXISTS;
    auto callout = std::make_shared<Callout>();
    callout->registration = registration;
    *calloutId = nextCalloutId_++;
    callouts_[*calloutId] = std::move(callout);
    return NtStatus::STATUS_SUCCESS;
}

int32_t FilteringPlatform::UnregisterCallout(uint32_t calloutId) {
    std::vector<Removal> removals;
    {
        std::unique_lock held(lock_);
        auto it = callouts_.find(calloutId);
        if (it == callouts_.end()) return NtStatus::STATUS_FWP_CALLOUT_NOT_FOUND;
        held.unlock();
        if (const int32_t injected = kernel_.Check(Call::UnregisterCallout); injected != 0) return injected;
        held.lock();
        it = callouts_.find(calloutId);
        if (it == callouts_.end()) return NtStatus::STATUS_FWP_CALLOUT_NOT_FOUND;
        // No classify finds the callout from here on; the ones running end first.
        std::shared_ptr<Callout> callout = std::move(it->second);
        callouts_.erase(it);
        idle_.wait(held, [&] { return callout->inFlight == 0; });
        // A context the driver left on a flow would otherwise never be handed back.
        std::vector<AssociationKey> keys;
        for (const auto& [key, association] : associations_) {
            if (std::get<2>(key) == calloutId) keys.push_back(key);
        }
        for (const AssociationKey& key : keys) {
            if (auto removal = TakeAssociation(held, key)) {
                removal->flowDelete = callout->registration.flowDelete;
                removals.push_back(std::move(*removal));
            }
        }
    }
    RunRemovals(removals);
    return NtStatus::STATUS_SUCCESS;
}

std::vector<RegisteredCallout> FilteringPlatform::RegisteredCallouts() const {
    std::lock_guard held(lock_);
    std::vector<RegisteredCallout> out;
    for (const auto& [id, callout] : callouts_) {
        out.push_back({callout->registration.key, id, callout->registration.flags,
                       static_cast<bool>(callout->registration.flowDelete)});
    }
    return out;
}

// --- Flows and their contexts ----------------------------------------------------------

uint64_t FilteringPlatform::BeginFlow() {
    std::lock_guard held(lock_);
    const uint64_t handle = nextFlow_++;
    liveFlows_.insert(handle);
    return handle;
}

std::optional<FilteringPlatform::Removal> FilteringPlatform::TakeAssociation(std::unique_lock<std::mutex>& held,
                                                                             const AssociationKey& key) {
    auto it = associations_.find(key);
    if (it == associations_.end() || it->second.removing) return std::nullopt;
    // Marked first: no other remover takes it and no new classify is handed its context.
    it->second.removing = true;
    idle_.wait(held, [&] { return associations_.at(key).inFlight == 0; });
    it = associations_.find(key);
    Removal removal;
    removal.layerId = std::get<1>(key);
    removal.calloutId = std::get<2>(key);
    removal.context = it->second.context;
    if (auto callout = callouts_.find(removal.calloutId); callout != callouts_.end()) {
        removal.flowDelete = callout->second->registration.flowDelete;
    }
    associations_.erase(it);
    return removal;
}

void FilteringPlatform::RunRemovals(const std::vector<Removal>& removals) {
    for (const Removal& removal : removals) {
        if (removal.flowDelete) removal.flowDelete(removal.layerId, removal.calloutId, removal.context);
    }
}

void FilteringPlatform::EndFlow(uint64_t flowHandle) {
    std::vector<Removal> removals;
    {
        std::unique_lock held(lock_);
        liveFlows_.erase(flowHandle);
        std::vector<AssociationKey> keys;
        for (const auto& [key, association] : associations_) {
            if (std::get<0>(key) == flowHandle) keys.push_back(key);
        }
        for (const AssociationKey& key : keys) {
            if (auto removal = TakeAssociation(held, key)) removals.push_back(std::move(*removal));
        }
    }
    RunRemovals(removals);
}

int32_t FilteringPlatform::AssociateFlowContext(uint64_t flowHandle, uint16_t layerId, uint32_t calloutId,
                                                void* context) {
    if (context == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    if (const int32_t injected = kernel_.Check(Call::AssociateFlowContext); injected != 0) return injected;
    std::lock_guard held(lock_);
    if (liveFlows_.count(flowHandle) == 0 || callouts_.count(calloutId) == 0) return NtStatus::STATUS_FWP_NOT_FOUND;
    const AssociationKey key{flowHandle, layerId, calloutId};
    if (associations_.count(key) != 0) return NtStatus::STATUS_FWP_ALREADY_EXISTS;
    associations_[key].context = context;
    return NtStatus::STATUS_SUCCESS;
}

int32_t FilteringPlatform::RemoveFlowContext(uint64_t flowHandle, uint16_t layerId, uint32_t calloutId) {
    std::optional<Removal> removal;
    {
        std::unique_lock held(lock_);
        removal = TakeAssociation(held, AssociationKey{flowHandle, layerId, calloutId});
    }
    if (!removal) return NtStatus::STATUS_FWP_NOT_FOUND;
    RunRemovals({*removal});
    return NtStatus::STATUS_SUCCESS;
}

size_t FilteringPlatform::AssociationCount() const {
    std::lock_guard held(lock_);
    return associations_.size();
}

// --- Classify ----------------------------------------------------------------------------

ClassifyResult FilteringPlatform::Classify(const ClassifyValues& values) {
    std::vector<FilterObject> filters;
    {
        std::lock_guard held(lock_);
        for (const auto& entry : committed_.filters) {
            const FilterObject& filter = entry.object;
            if (filter.layer != values.layer) continue;
            if (filter.protocol && *filter.protocol != values.protocol) continue;
            filters.push_back(filter);
        }
    }
    // Heavier filters first; the engine's own weights rank below every given one.
    std::stable_sort(filters.begin(), filters.end(), [](const FilterObject& a, const FilterObject& b) {
        return a.weight.value_or(0) > b.weight.value_or(0);
    });

    ClassifyResult result;
    const uint16_t layerId = static_cast<uint16_t>(values.layer);
    for (const FilterObject& filter : filters) {
        std::shared_ptr<Callout> callout;
        AssociationKey key{};
        bool withContext = false;
        void* context = nullptr;
        {
            std::lock_guard held(lock_);
            uint32_t calloutId = 0;
            for (const auto& [id, registered] : callouts_) {
                if (registered->registration.key == filter.calloutKey) {
                    callout = registered;
                    calloutId = id;
                }
            }
            if (callout) {
                ++callout->inFlight;
                key = AssociationKey{values.flowHandle, layerId, calloutId};
                auto it = associations_.find(key);
                if (values.flowHandle != 0 && it != associations_.end() && !it->second.removing) {
                    ++it->second.inFlight;
                    withContext = true;
                    context = it->second.context;
                }
            }
        }
        if (!callout) {
            // A filter whose callout is gone cannot inspect; a terminating one fails closed.
            if (filter.action == FilterActionType::CalloutTerminating) {
                result.block = true;
                return result;
            }
            continue;
        }

        ClassifyOut out;
        callout->registration.classify(values, ClassifyFilter{filter.id, filter.flags}, context, &out);
        ++result.calloutsCalled;
        {
            std::lock_guard held(lock_);
            --callout->inFlight;
            if (withContext) --associations_.at(key).inFlight;
        }
        idle_.notify_all();

        if (out.action == ClassifyAction::Block) {
            result.block = true;
            result.absorb = (out.flags & kClassifyFlagAbsorb) != 0;
            return result;
        }
        if (out.action == ClassifyAction::Permit) return result;
    }
    return result;
}

// --- What the engine holds ---------------------------------------------------------------

EngineObjects FilteringPlatform::Objects() const {
    std::lock_guard held(lock_);
    EngineObjects out;
    for (const auto& entry : committed_.providers) out.providers.push_back(entry.object);
    for (const auto& entry : committed_.sublayers) out.sublayers.push_back(entry.object);
    for (const auto& entry : committed_.callouts) out.callouts.push_back(entry.object);
    for (const auto& entry : committed_.filters) out.filters.push_back(entry.object);
    return out;
}

bool FilteringPlatform::EngineOpen() const {
    std::lock_guard held(lock_);
    return !sessions_.empty();
}

bool FilteringPlatform::TransactionOpen() const {
    std::lock_guard held(lock_);
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [](const auto& entry) { return entry.second.inTransaction; });
}

}  // namespace gardelin::driver::kernel
