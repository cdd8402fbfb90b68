// The default origin of the global artifacts: the publisher's artifact service unless the
// installation names another one in the root-only state setting "artifact-origin.url"
// (platform/StateSetting.h), e.g. a mirror inside a closed network. A policy's own
// "advanced.artifacts.global.base_url" still takes precedence over either.
//
// The setting holds one http or https URL (one trailing line break allowed) of at most
// kMaxOriginLength characters without white space or control characters. A file that exists
// but fails the directory and file checks or this form is refused (logged with the reason)
// with -33 (InvalidConfiguration): the caller then has no default origin rather than the
// built-in one.
//
// The file is read on every call (each policy parse), so a change takes effect with the next
// policy. Threads: no state; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/Status.h"

namespace gardelin::ArtifactSettings {

inline constexpr char kOriginFileName[] = "artifact-origin.url";
inline constexpr size_t kMaxOriginLength = 2048;

// The default global artifact origin into *origin (without trailing slash).
Status GetDefaultArtifactOrigin(std::string* origin);

}  // namespace gardelin::ArtifactSettings
