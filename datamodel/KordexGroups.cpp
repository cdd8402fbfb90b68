// The group writers of the common event schema (KordexFields.h): the applied policy and
// artifacts, file hashes and the code signature.
#include <utility>

#include "datamodel/DocumentContext.h"
#include "datamodel/KordexFields.h"
#include "foundation/Logging.h"
#include "foundation/Unicode.h"

namespace gardelin {

// ---- Gardelin ------------------------------------------------------------------------------

namespace KordexGardelin {
namespace {
constexpr char kLogSource[] = "Gardelin";

// Gardelin.policy.applied, added level by level.
Status GetApplied(Map& document, Map* applied) {
    Map gardelin;
    Map policy;
    Status status = document.GetOrAddMap("Gardelin", &gardelin);
    if (status == Status::Success) status = gardelin.GetOrAddMap("policy", &policy);
    if (status == Status::Success) status = policy.GetOrAddMap("applied", applied);
    return status;
}

bool IsPresent(const AppliedArtifacts& artifacts) {
    return !artifacts.version.empty() || !artifacts.identifiers.empty();
}

// Builds {version, identifiers: [{name, sha256}...]} and stores it under the key. A failure
// while building is logged and remembered in *lastFailure; a failure to store is returned.
Status WriteArtifactSet(Map& artifactsGroup, std::string_view key, const AppliedArtifacts& set,
                        Status* lastFailure) {
    Map record;
    Status status = record.SetString("version", set.version);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        *lastFailure = status;
    }
    status = record.EnsureVector("identifiers");
    if (status != Status::Success) {
        GLOG_STATUS(status);
        *lastFailure = status;
    }
    for (const auto& [name, sha256] : set.identifiers) {
        Map identifier;
        status = identifier.SetString("name", name);
        if (status == Status::Success) status = identifier.SetString("sha256", sha256);
        if (status == Status::Success) status = record.AppendMap("identifiers", identifier);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            *lastFailure = status;
        }
    }
    status = artifactsGroup.SetMap(key, record);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace

Status WriteAppliedPolicy(Map& document) {
    const AppliedPolicy policy = DocumentContext::GetAppliedPolicy();
    Map applied;
    Status status = GetApplied(document, &applied);
    if (status == Status::Success) status = applied.SetString("id", policy.id);
    if (status == Status::Success) status = applied.SetString("name", policy.name);
    if (status == Status::Success) status = applied.SetString("status", policy.status);
    if (status == Status::Success) status = applied.SetString("version", policy.version);
    if (status == Status::Success) {
        status = applied.SetString("gardelin_policy_version", policy.gardelinPolicyVersion);
    }
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status WritePolicyArtifacts(Map& document) {
    AppliedArtifacts global;
    AppliedArtifacts user;
    DocumentContext::GetGlobalArtifacts(&global.version, &global.identifiers);
    DocumentContext::GetUserArtifacts(&user.version, &user.identifiers);
    if (!IsPresent(global) && !IsPresent(user)) return Status::Success;

    Map applied;
    Map artifacts;
    Status status = GetApplied(document, &applied);
    if (status == Status::Success) status = applied.GetOrAddMap("artifacts", &artifacts);
    if (status != Status::Success) return GLOG_FAIL(status);
    Status lastFailure = Status::Success;
    if (IsPresent(global)) {
        status = WriteArtifactSet(artifacts, "global", global, &lastFailure);
        if (status != Status::Success) return status;
    }
    if (IsPresent(user)) {
        status = WriteArtifactSet(artifacts, "user", user, &lastFailure);
        if (status != Status::Success) return status;
    }
    return lastFailure;
}

}  // namespace KordexGardelin

// ---- File ----------------------------------------------------------------------------------

namespace KordexFile {
namespace {
constexpr char kLogSource[] = "File";
}  // namespace

Status WriteHash(Map& document, const FileHashes& hashes) {
    Map hash;
    Status status = document.GetOrAddMap("hash", &hash);
    if (status == Status::Success) status = hash.SetUnicode("sha256", Unicode(hashes.sha256));
    if (status == Status::Success) status = hash.SetUnicode("sha1", Unicode(hashes.sha1));
    if (status == Status::Success) status = hash.SetUnicode("md5", Unicode(hashes.md5));
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status WriteCodeSignature(Map& document, const FileSignatureDetails& signature) {
    Map target;
    const bool existing = document.HasKey("code_signature");
    Status status = Status::Success;
    if (existing) {
        status = document.GetMapAt("code_signature", 0, &target);
        if (status == Status::Success) status = target.Clear();
        if (status != Status::Success) return GLOG_FAIL(status);
    }

    const bool trusted = signature.checked && signature.status == u"trusted";
    const std::u16string subjectName = signature.checked ? signature.subjectName : std::u16string();
    status = target.SetUnicode("subject_name", Unicode(subjectName));
    if (status == Status::Success) status = target.SetBool("trusted", trusted);
    if (status == Status::Success) status = target.SetUnicode("status", Unicode(signature.status));
    if (status == Status::Success) status = target.SetBool("exists", signature.exists);
    if (status != Status::Success) GLOG_STATUS(status);

    if (!existing) {
        const Status appended = document.AppendMap("code_signature", target);
        if (appended != Status::Success) {
            GLOG_STATUS(appended);
            if (status == Status::Success) status = appended;
        }
    }
    return status;
}

}  // namespace KordexFile

}  // namespace gardelin
