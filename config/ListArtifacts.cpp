// The exception and trust lists of both artifact sets handed to their owners, and the
// identities of the applied artifacts stored for the document headers.
#include <map>
#include <string>

#include "config/Artifacts.h"
#include "config/Configuration.h"
#include "config/ExceptionLists.h"
#include "config/Policy.h"
#include "config/PolicyManager.h"
#include "config/Response.h"
#include "datamodel/DocumentContext.h"
#include "foundation/Hash.h"
#include "foundation/Logging.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Policy";

int32_t ActionOf(ArtifactKind kind) {
    return kind == ArtifactKind::User ? PolicyAction::DownloadUserArtifacts
                                      : PolicyAction::DownloadGlobalArtifacts;
}

void RecordFailure(Map& policyResponse, ArtifactKind kind, const char* format, const char* identifier) {
    std::string message(format);
    const size_t at = message.find("%s");
    if (at != std::string::npos) message.replace(at, 2, identifier);
    // Fails only when the response map cannot be written.
    (void)Response::SetActionResult(policyResponse, ActionOf(kind), message, ActionStatus::Failure);
}

// Whether the configuration being applied names a user manifest.
bool PendingNamesUserManifest() {
    SharedHandle<Configuration> pending = PolicyManager::Instance().Pending();
    return pending && !pending->GetUserArtifactManifest().IsEmpty();
}

// Reads one list artifact as JSON. An absent artifact is -7 (NotFound); it is recorded as
// unavailable unless the set is the empty user set of a policy that names no user manifest (a
// policy that names one and ends without its lists has failed to get them).
Status LoadListArtifact(Map& policyResponse, ArtifactKind kind, const ArtifactContents& artifacts,
                        const char* identifier, SharedHandle<Map>* out) {
    const auto found = artifacts.find(Unicode(identifier));
    if (found == artifacts.end()) {
        if (!(kind == ArtifactKind::User && artifacts.empty() && !PendingNamesUserManifest())) {
            RecordFailure(policyResponse, kind, "Artifact %s is unavailable", identifier);
        }
        return Status::NotFound;
    }
    SharedHandle<Map> list = MakeShared<Map>();
    if (!list) {
        GLOG_STATUS(Status::OutOfMemory);
        RecordFailure(policyResponse, kind, "Failed to deserialize artifact %s", identifier);
        return Status::OutOfMemory;
    }
    const Status parsed = list->FromJsonBuffer(found->second);
    if (parsed != Status::Success) {
        GLOG_STATUS(parsed);
        RecordFailure(policyResponse, kind, "Failed to deserialize artifact %s", identifier);
        return parsed;
    }
    *out = std::move(list);
    return Status::Success;
}

void StoreArtifactIdentities(ArtifactKind kind, const Unicode& version, const ArtifactContents& artifacts) {
    std::map<std::string, std::string> identifiers;
    for (const auto& [identifier, contents] : artifacts) {
        FileHashes hashes;
        const Status hashed = Hash::HashBuffer(contents.Data(), contents.Size(), &hashes, false, false, true);
        if (hashed != Status::Success) GLOG_STATUS(hashed);
        identifiers.emplace(identifier.GetUtf8(true), hashes.sha256);
    }
    if (kind == ArtifactKind::User) {
        DocumentContext::SetUserArtifacts(version.GetUtf8(true), std::move(identifiers));
    } else {
        DocumentContext::SetGlobalArtifacts(version.GetUtf8(true), std::move(identifiers));
    }
}

}  // namespace

Status Config::ApplyExceptionListArtifacts(Map& policyResponse, ArtifactKind kind,
                                           const ArtifactContents& artifacts) {
    const char* identifier =
        kind == ArtifactKind::User ? ListArtifact::kUserExceptionList : ListArtifact::kGlobalExceptionList;
    SharedHandle<Map> list;
    // An exception list that is absent or unreadable leaves the previous one in place.
    Status result = LoadListArtifact(policyResponse, kind, artifacts, identifier, &list);
    if (result != Status::Success) return result;
    result = kind == ArtifactKind::User ? Allowlist::SetExceptionLists(list, SharedHandle<Map>())
                                        : Allowlist::SetExceptionLists(SharedHandle<Map>(), list);
    if (result != Status::Success) {
        GLOG_STATUS(result);
        RecordFailure(policyResponse, kind, "Failed to apply artifact %s", identifier);
    }
    return result;
}

Status Config::ApplyTrustListArtifacts(Map& policyResponse, ArtifactKind kind,
                                       const ArtifactContents& artifacts) {
    const bool user = kind == ArtifactKind::User;
    const char* identifier = user ? ListArtifact::kUserTrustList : ListArtifact::kGlobalTrustList;
    SharedHandle<Map> list;
    Status result = LoadListArtifact(policyResponse, kind, artifacts, identifier, &list);
    if (result != Status::Success) {
        // Nothing is trusted on the strength of a list that is no longer there.
        Trust::ClearTrustLists(user, !user);
        return result;
    }
    result = user ? Trust::SetTrustLists(list, SharedHandle<Map>())
                  : Trust::SetTrustLists(SharedHandle<Map>(), list);
    if (result != Status::Success) {
        GLOG_STATUS(result);
        RecordFailure(policyResponse, kind, "Failed to apply artifact %s", identifier);
    }
    return result;
}

Status Config::ApplyListArtifacts(Map& policyResponse, const Unicode& globalVersion,
                                  const ArtifactContents& globalArtifacts, const Unicode& userVersion,
                                  const ArtifactContents& userArtifacts) {
    (void)ApplyExceptionListArtifacts(policyResponse, ArtifactKind::User, userArtifacts);
    (void)ApplyTrustListArtifacts(policyResponse, ArtifactKind::User, userArtifacts);
    StoreArtifactIdentities(ArtifactKind::User, userVersion, userArtifacts);

    (void)ApplyExceptionListArtifacts(policyResponse, ArtifactKind::Global, globalArtifacts);
    (void)ApplyTrustListArtifacts(policyResponse, ArtifactKind::Global, globalArtifacts);
    StoreArtifactIdentities(ArtifactKind::Global, globalVersion, globalArtifacts);

    if (!globalArtifacts.empty() && Artifacts::IsGlobalSetBehind()) {
        // A published set that could not be installed: the older one is in use meanwhile.
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(policyResponse, PolicyAction::DownloadGlobalArtifacts,
                                        "Global artifacts are not up to date with the latest published artifacts",
                                        ActionStatus::Warning);
    } else if (!globalArtifacts.empty()) {
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(policyResponse, PolicyAction::DownloadGlobalArtifacts,
                                        "Global artifacts are available for use", ActionStatus::Success);
    } else {
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(policyResponse, PolicyAction::DownloadGlobalArtifacts,
                                        "No global artifacts available", ActionStatus::Failure);
    }
    return Status::Success;
}

}  // namespace gardelin
