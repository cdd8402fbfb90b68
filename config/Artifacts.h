// Artifacts: the signed artifacts (the malware model, exception and trust lists, diagnostic
// settings, the ransomware script) as the policy code reads them.
//
// Two kinds: the global artifacts of the publisher's artifact service and the user artifacts
// named by the policy's own manifest. Contents are decoded and verified again on every read.
//
// The artifact store (manifests, downloads, verification, installation) has not landed yet:
// this build keeps an in-memory set per kind, empty unless a test fills it, so an apply sees
// no global artifacts and an empty user set.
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

// The version text of the kind's installed set and every artifact's decoded contents.
// An empty set is 0 with an empty version and map.
Status GetArtifacts(ArtifactKind kind, Unicode* version, ArtifactContents* contents);

// The decoded contents of one artifact; -7 "Not found" when the set does not hold it.
Status GetArtifactContent(ArtifactKind kind, const Unicode& identifier, Buffer* contents);

// Whether the kind's set holds the artifact.
bool IsArtifactAvailable(ArtifactKind kind, const Unicode& identifier);

// Whether the global artifacts were checked recently (the diagnostic settings are merged into
// the policy only then).
bool AreGlobalArtifactsUpToDate();

// Test support until the artifact store lands: replaces the kind's set, and the up-to-date
// flag of the global set.
void SetForTesting(ArtifactKind kind, Unicode version, ArtifactContents contents);
void SetGlobalUpToDateForTesting(bool upToDate);

}  // namespace Artifacts
}  // namespace gardelin
