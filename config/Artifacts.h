// Artifacts: the signed artifacts (the malware model, exception and trust lists, diagnostic
// settings, the ransomware script) as the policy code reads them.
//
// Two kinds: the global artifacts of the publisher's artifact service and the user artifacts
// named by the policy's own manifest. Contents are decoded and verified again on every read.
// The artifact store (ArtifactManager.h) holds the installed sets; these functions read them
// through the policy manager's store.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/Buffer.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

enum class ArtifactKind : int32_t {
    Global = 1,
    User = 2,
};

// Artifact identifier to its decoded contents.
using ArtifactContents = std::map<Unicode, Buffer>;

namespace Artifacts {

// The version text of the kind's installed set and every artifact's decoded contents, in
// the order of the kind's identifier table. No installed set is 0 with an empty version and
// map (a policy without user artifacts has an empty user set, which is no failure); the
// first artifact that fails its checks ends it with its status.
Status GetArtifacts(ArtifactKind kind, Unicode* version, ArtifactContents* contents);

// The decoded contents of one artifact; -7 "Not found" when the set does not hold it.
Status GetArtifactContent(ArtifactKind kind, const Unicode& identifier, Buffer* contents);

// Whether the kind's set holds the artifact.
bool IsArtifactAvailable(ArtifactKind kind, const Unicode& identifier);

// Whether the global artifacts were checked recently (the diagnostic settings are merged into
// the policy only then).
bool AreGlobalArtifactsUpToDate();

// Whether the artifact server's last answer named a global set that is not the installed one
// and could not be installed (or the installed set is damaged): the global artifacts in use
// are not the published ones. False until the server has answered a check.
bool IsGlobalSetBehind();

// Test support: puts a set held in memory in place as the kind's installed set of the
// policy manager's store (an empty version with an empty map removes the kind's set), and
// sets the up-to-date flag of the global set (clearing the behind flag).
void SetForTesting(ArtifactKind kind, Unicode version, ArtifactContents contents);
void SetGlobalUpToDateForTesting(bool upToDate);

}  // namespace Artifacts
}  // namespace gardelin
