// ArtifactSettings: the keys the artifact code decodes and verifies with (log source
// "Artifacts").
//
// Each is a setting an installation may replace with a root-only file in the state
// directory (platform/StateSetting.h); without the file the built-in value applies:
//   artifact-manifest-key.pem  the manifest public key: an RSA public key in PEM form
//                              ("-----BEGIN PUBLIC KEY-----", SubjectPublicKeyInfo), at
//                              most 16 KiB; line breaks may be missing (the verifier
//                              restores them)
//   artifact-rc4.key           the RC4 key of encrypted artifacts: exactly 256 bytes
//   artifact-rc4.id            the text that names RC4 in a manifest's
//                              "encryption_algorithm": "rc4-" and 32 lowercase hex digits
//                              (one trailing line break is allowed)
// A file that exists but fails the directory and file checks or its own form is refused
// (logged with the reason at error level) with -33 "Invalid configuration": the caller
// then fails, it never falls back to the built-in value.
//
// The files are read on every call, so a replaced setting takes effect at the next
// manifest or artifact without a restart.
//
// Threads: no state; any thread.
#pragma once

#include <string>

#include "foundation/Buffer.h"
#include "foundation/Status.h"

namespace gardelin::ArtifactSettings {

inline constexpr char kManifestKeyFileName[] = "artifact-manifest-key.pem";
inline constexpr char kRc4KeyFileName[] = "artifact-rc4.key";
inline constexpr char kRc4IdentifierFileName[] = "artifact-rc4.id";

inline constexpr size_t kRc4KeyLength = 256;
inline constexpr size_t kRc4IdentifierLength = 36;
inline constexpr size_t kManifestKeyMaxLength = 16384;

// The built-in values.
extern const char kDefaultManifestPublicKey[];
extern const char kDefaultRc4Identifier[];

// The manifest public key (PEM text) into *pem.
Status GetManifestPublicKey(Buffer* pem);
// The 256-byte RC4 key into *key (marked to be wiped when released).
Status GetRc4Key(Buffer* key);
// The RC4 identifier text into *identifier.
Status GetRc4Identifier(std::string* identifier);

// Whether the text has the identifier's form: "rc4-" and 32 lowercase hex digits.
bool IsRc4IdentifierForm(const std::string& text);

}  // namespace gardelin::ArtifactSettings
