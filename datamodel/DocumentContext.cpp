#include "datamodel/DocumentContext.h"

#include <utility>

#include "datamodel/KordexVocabulary.h"
#include "platform/Clock.h"

namespace gardelin {

namespace {

struct ContextStore {
    GuardedString corvaneAgentId;
    GuardedString hostId;
    GuardedString agentId;
    GuardedString hostName;
    GuardedValue<AppliedPolicy> appliedPolicy;
    GuardedStringList ipAddresses;
    GuardedStringList macAddresses;
    GuardedString osVersion;
    GuardedString osFull;
    GuardedString osVariant;
    GuardedString osFamily;
    GuardedString osKernel;
    GuardedString osName;
    GuardedInt processId;
    GuardedU64 updateTick;
    GuardedValue<AppliedArtifacts> globalArtifacts;
    GuardedValue<AppliedArtifacts> userArtifacts;
    GuardedValue<SharedHandle<DataStreamTable>> dataStreams;
    // 64 bits wide: a 32-bit counter would turn negative after 2^31 documents.
    std::atomic<int64_t> sequence{0};
    // Raised after every change of a value (Generation).
    std::atomic<uint64_t> generation{0};
};

ContextStore& Store() {
    static ContextStore store;
    return store;
}

// The store is built during static initialisation, before main, like every process-wide
// store; the function-local static also serves callers from other static initialisers.
[[maybe_unused]] const bool kStoreReady = (Store(), true);

// Called after the value is in place, so that a reader who sees the new generation also
// sees the new value.
void Changed() {
    Store().generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

std::string DocumentContext::GetCorvaneAgentId() {
    return Store().corvaneAgentId.Get();
}
void DocumentContext::SetCorvaneAgentId(std::string value) {
    Store().corvaneAgentId.Set(std::move(value));
    Changed();
}
std::string DocumentContext::GetAgentId() {
    return Store().agentId.Get();
}
void DocumentContext::CopyAgentId(std::string* out) {
    Store().agentId.CopyTo(out);
}
void DocumentContext::SetAgentId(std::string value) {
    Store().agentId.Set(std::move(value));
    Changed();
}
std::string DocumentContext::GetHostId() {
    return Store().hostId.Get();
}
void DocumentContext::SetHostId(std::string value) {
    Store().hostId.Set(std::move(value));
    Changed();
}
std::string DocumentContext::GetHostName() {
    return Store().hostName.Get();
}
void DocumentContext::SetHostName(std::string value) {
    Store().hostName.Set(std::move(value));
    Changed();
}
std::string DocumentContext::GetOsVersion() {
    return Store().osVersion.Get();
}
void DocumentContext::SetOsVersion(std::string value) {
    Store().osVersion.Set(std::move(value));
    Changed();
}
std::string DocumentContext::GetOsFull() {
    return Store().osFull.Get();
}
void DocumentContext::SetOsFull(std::string value) {
    Store().osFull.Set(std::move(value));
    Changed();
}
std::string DocumentContext::GetOsVariant() {
    return Store().osVariant.Get();
}
void DocumentContext::SetOsVariant(std::string value) {
    Store().osVariant.Set(std::move(value));
    Changed();
}
std::string DocumentContext::GetOsFamily() {
    return Store().osFamily.Get();
}
void DocumentContext::SetOsFamily(std::string value) {
    Store().osFamily.Set(std::move(value));
    Changed();
}
std::string DocumentContext::GetOsKernel() {
    return Store().osKernel.Get();
}
void DocumentContext::SetOsKernel(std::string value) {
    Store().osKernel.Set(std::move(value));
    Changed();
}
std::string DocumentContext::GetOsName() {
    std::string name = Store().osName.Get();
    return name.empty() ? std::string(KordexText::kOsName) : name;
}
void DocumentContext::SetOsName(std::string value) {
    Store().osName.Set(std::move(value));
    Changed();
}

std::vector<std::string> DocumentContext::GetIpAddresses() {
    return Store().ipAddresses.Get();
}
void DocumentContext::SetIpAddresses(std::vector<std::string> value) {
    Store().ipAddresses.Set(std::move(value));
    Changed();
}
std::vector<std::string> DocumentContext::GetMacAddresses() {
    return Store().macAddresses.Get();
}
void DocumentContext::SetMacAddresses(std::vector<std::string> value) {
    Store().macAddresses.Set(std::move(value));
    Changed();
}

int32_t DocumentContext::GetProcessId() {
    return Store().processId.Get();
}
void DocumentContext::SetProcessId(int32_t value) {
    Store().processId.Set(value);
    Changed();
}

uint64_t DocumentContext::GetUpdateTick() {
    return Store().updateTick.Get();
}
void DocumentContext::StampUpdateTick() {
    Store().updateTick.Set(Platform::TickCount64());
    Changed();
}

void DocumentContext::GetAppliedPolicy(std::string* id, std::string* name, std::string* status,
                                       std::string* gardelinPolicyVersion, std::string* version) {
    AppliedPolicy policy = Store().appliedPolicy.Get();
    if (id) *id = std::move(policy.id);
    if (name) *name = std::move(policy.name);
    if (status) *status = std::move(policy.status);
    if (gardelinPolicyVersion) *gardelinPolicyVersion = std::move(policy.gardelinPolicyVersion);
    if (version) *version = std::move(policy.version);
}

AppliedPolicy DocumentContext::GetAppliedPolicy() {
    return Store().appliedPolicy.Get();
}

void DocumentContext::SetAppliedPolicy(std::string id, std::string name, std::string status,
                                       std::string gardelinPolicyVersion, std::string version) {
    AppliedPolicy policy{std::move(id), std::move(name), std::move(status), std::move(gardelinPolicyVersion),
                         std::move(version)};
    Store().appliedPolicy.Set(std::move(policy));
    Changed();
}

namespace {

void SplitArtifacts(AppliedArtifacts&& record, std::string* version,
                    std::map<std::string, std::string>* identifiers) {
    if (version) *version = std::move(record.version);
    if (identifiers) *identifiers = std::move(record.identifiers);
}

}  // namespace

void DocumentContext::GetGlobalArtifacts(std::string* version,
                                         std::map<std::string, std::string>* identifiers) {
    SplitArtifacts(Store().globalArtifacts.Get(), version, identifiers);
}

void DocumentContext::SetGlobalArtifacts(std::string version,
                                         std::map<std::string, std::string> identifiers) {
    Store().globalArtifacts.Set(AppliedArtifacts{std::move(version), std::move(identifiers)});
    Changed();
}

void DocumentContext::GetUserArtifacts(std::string* version,
                                       std::map<std::string, std::string>* identifiers) {
    SplitArtifacts(Store().userArtifacts.Get(), version, identifiers);
}

void DocumentContext::SetUserArtifacts(std::string version, std::map<std::string, std::string> identifiers) {
    Store().userArtifacts.Set(AppliedArtifacts{std::move(version), std::move(identifiers)});
    Changed();
}

void DocumentContext::GetDataStream(int32_t kind, std::string* type, std::string* dataset,
                                    std::string* nameSpace) {
    const SharedHandle<DataStreamTable> table = Store().dataStreams.Get();
    if (!table) return;
    const auto lookup = [kind](const std::map<int32_t, std::string>& map, std::string* out) {
        if (out == nullptr) return;
        const auto found = map.find(kind);
        if (found != map.end()) *out = found->second;
    };
    lookup(table->types, type);
    lookup(table->datasets, dataset);
    lookup(table->namespaces, nameSpace);
}

void DocumentContext::SetDataStreams(const std::map<int32_t, std::string>& types,
                                     const std::map<int32_t, std::string>& datasets,
                                     const std::map<int32_t, std::string>& namespaces) {
    SharedHandle<DataStreamTable> table(new (std::nothrow) DataStreamTable{types, datasets, namespaces});
    // Without memory for a new table the previous one stays published: better stale names
    // than none.
    if (!table) return;
    Store().dataStreams.Set(std::move(table));
    Changed();
}

SharedHandle<DataStreamTable> DocumentContext::GetDataStreamTable() {
    return Store().dataStreams.Get();
}

uint64_t DocumentContext::Generation() {
    return Store().generation.load(std::memory_order_acquire);
}

int64_t DocumentContext::NextSequence() {
    return Store().sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

void DocumentContext::ResetForTesting() {
    ContextStore& store = Store();
    store.corvaneAgentId.Set({});
    store.hostId.Set({});
    store.agentId.Set({});
    store.hostName.Set({});
    store.appliedPolicy.Set({});
    store.ipAddresses.Set({});
    store.macAddresses.Set({});
    store.osVersion.Set({});
    store.osFull.Set({});
    store.osVariant.Set({});
    store.osFamily.Set({});
    store.osKernel.Set({});
    store.osName.Set({});
    store.processId.Set(0);
    store.updateTick.Set(0);
    store.globalArtifacts.Set({});
    store.userArtifacts.Set({});
    store.dataStreams.Set({});
    store.sequence.store(0);
    Changed();
}

void DocumentContext::SetSequenceForTesting(int64_t value) {
    Store().sequence.store(value);
}

}  // namespace gardelin
