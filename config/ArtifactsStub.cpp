// Stand-in for the artifact store until it lands: an in-memory set per artifact kind, empty
// unless a test fills it, and an ArtifactManager whose operations succeed and only count
// their calls. The artifact store replaces this file as a whole.
#include <mutex>
#include <utility>

#include "config/ArtifactManager.h"
#include "config/Artifacts.h"
#include "foundation/Logging.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Artifacts";

struct ArtifactSet {
    Unicode version;
    ArtifactContents contents;
};

struct ArtifactSets {
    std::mutex lock;
    ArtifactSet global;
    ArtifactSet user;
    bool globalUpToDate = false;
};

ArtifactSets& Sets() {
    // Built on first use and never destroyed: artifact reads may come from threads that run
    // while the process exits.
    static ArtifactSets* sets = new ArtifactSets();
    return *sets;
}

ArtifactSet* SetOf(ArtifactSets& sets, ArtifactKind kind) {
    switch (kind) {
        case ArtifactKind::Global: return &sets.global;
        case ArtifactKind::User: return &sets.user;
    }
    return nullptr;
}

}  // namespace

namespace Artifacts {

Status GetArtifacts(ArtifactKind kind, Unicode* version, ArtifactContents* contents) {
    if (version == nullptr || contents == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    ArtifactSets& sets = Sets();
    std::lock_guard<std::mutex> held(sets.lock);
    const ArtifactSet* set = SetOf(sets, kind);
    if (set == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *version = set->version;
    *contents = set->contents;
    return Status::Success;
}

Status GetArtifactContent(ArtifactKind kind, const Unicode& identifier, Buffer* contents) {
    if (contents == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    ArtifactSets& sets = Sets();
    std::lock_guard<std::mutex> held(sets.lock);
    const ArtifactSet* set = SetOf(sets, kind);
    if (set == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const auto found = set->contents.find(identifier);
    if (found == set->contents.end()) return Status::NotFound;
    *contents = found->second;
    return Status::Success;
}

bool IsArtifactAvailable(ArtifactKind kind, const Unicode& identifier) {
    ArtifactSets& sets = Sets();
    std::lock_guard<std::mutex> held(sets.lock);
    const ArtifactSet* set = SetOf(sets, kind);
    return set != nullptr && set->contents.count(identifier) != 0;
}

bool AreGlobalArtifactsUpToDate() {
    ArtifactSets& sets = Sets();
    std::lock_guard<std::mutex> held(sets.lock);
    return sets.globalUpToDate;
}

void SetForTesting(ArtifactKind kind, Unicode version, ArtifactContents contents) {
    ArtifactSets& sets = Sets();
    std::lock_guard<std::mutex> held(sets.lock);
    ArtifactSet* set = SetOf(sets, kind);
    if (set == nullptr) return;
    set->version = std::move(version);
    set->contents = std::move(contents);
}

void SetGlobalUpToDateForTesting(bool upToDate) {
    ArtifactSets& sets = Sets();
    std::lock_guard<std::mutex> held(sets.lock);
    sets.globalUpToDate = upToDate;
}

}  // namespace Artifacts

Status ArtifactManager::UpdateUserArtifacts(Signal* /*cancel*/) {
    updateCount_.fetch_add(1);
    return Status(updateResult_.load());
}

void ArtifactManager::Wake() {
    wakeCount_.fetch_add(1);
}

Status ArtifactManager::InitializeDefaultArtifacts() {
    return Status::Success;
}

Status ArtifactManager::StartMonitor() {
    monitorRunning_.store(true);
    return Status::Success;
}

void ArtifactManager::StopMonitor() {
    monitorRunning_.store(false);
}

}  // namespace gardelin
