// ArtifactManifest: the artifact manifest format, the artifact identifiers of each kind, the
// decoding and checking of one artifact, the manifest signature check and the registered
// artifact validators (log source "Artifacts").
//
// A manifest names the artifacts of one kind. The global manifest comes from the
// publisher's artifact server as a zip archive holding "manifest.json" and "manifest.sig";
// the user manifest arrives inside the policy as "manifest.json" alone (no signature).
//
// "manifest.json" is one JSON object:
//
//   {
//     "manifest_version": <string or number>,   kept as its text (the set's version)
//     "schema_version":   <string or number>,   kept as its text, not compared
//     "artifacts": {
//       "<identifier>": {
//         "relative_url":          <string>,  path of the encoded artifact on the server
//         "decoded_sha256":        <string>,  hex SHA-256 of the decoded bytes (any case)
//         "decoded_size":          <number>,  unsigned 64-bit, size of the decoded bytes
//         "encoded_sha256":        <string>,  hex SHA-256 of the bytes as downloaded (any case)
//         "encoded_size":          <number>,  unsigned 64-bit, size of those bytes
//         "compression_algorithm": <string>,  "none" or "zlib" (exact text)
//         "encryption_algorithm":  <string>   "none" or the RC4 identifier (exact text)
//       },
//       ...
//     }
//   }
//
// Every field of an entry is required; a size given as a string is -9 "Invalid type".
// Every identifier of the kind's table (GetIdentifiers) is required; members that name no
// identifier of the kind are ignored. Encoding is: compress (zlib stream format) first,
// then encrypt (RC4 over the whole compressed bytes with the 256-byte key); decoding runs
// the other way. The RC4 identifier is "rc4-" and 32 lowercase hex digits
// (kDefaultRc4Identifier unless the installation sets its own, ArtifactSettings.h).
//
// "manifest.sig" is the raw RSASSA-PKCS1-v1_5 signature with SHA-256 of the exact bytes of
// "manifest.json". It verifies with the key the policy configures, or else the manifest
// public key (ArtifactSettings.h).
//
// Everything here is outside input: every read is bounded, every mismatch is a clear
// status, never a crash. Every failure is logged at trace level where it is detected.
//
// Threads: the functions keep no state but the validator lists, each guarded by its own
// reader-writer lock; every function may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/Artifacts.h"
#include "foundation/Buffer.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

// Compression codes of a manifest entry: "none" 1, "zlib" 2, any other text 0.
enum class ArtifactCompression : int32_t { Unknown = 0, None = 1, Zlib = 2 };
// Encryption codes: "none" 1, the RC4 identifier 2, any other text 0.
enum class ArtifactEncryption : int32_t { Unknown = 0, None = 1, Rc4 = 2 };

// One member of "artifacts", as read.
struct ArtifactEntry {
    Unicode identifier;
    Unicode relativeUrl;
    std::string decodedSha256;
    uint64_t decodedSize = 0;
    std::string encodedSha256;
    uint64_t encodedSize = 0;
    std::string compressionName;
    std::string encryptionName;
    ArtifactCompression compression = ArtifactCompression::Unknown;
    ArtifactEncryption encryption = ArtifactEncryption::Unknown;
};

// A parsed "manifest.json": its versions and one entry per identifier of the kind's table,
// in table order.
struct ManifestDocument {
    int32_t kind = 0;
    std::string manifestVersion;
    std::string schemaVersion;
    std::vector<ArtifactEntry> entries;
};

// A validator of decoded contents: 0 to accept; otherwise a status and an error text.
using ArtifactValidator = std::function<Status(const ArtifactContents& contents, std::string* errorText)>;

namespace Artifacts {

// Identifiers of the global table, in processing order.
inline constexpr const char* kGlobalIdentifiers[] = {
    "gardelinpe-v4-model",
    "gardelinpe-v4-exceptionlist",
    "gardelinpe-v4-blocklist",
    "global-exceptionlist-windows",
    "diagnostic-configuration-v1",
    "diagnostic-ransomware-v1-windows",
    "global-trustlist-windows-v1",
};
// Identifiers of the user table, in processing order.
inline constexpr const char* kUserIdentifiers[] = {
    "gardelin-exceptionlist-windows-v1",
    "gardelin-trustlist-windows-v1",
};
// The only optional identifier of either kind (a placeholder: every real one is required).
inline constexpr char kOptionalPlaceholder[] = "invalid-artifact-identifier";

// Largest "manifest.json" or "manifest.sig" accepted (20 MiB).
inline constexpr size_t kManifestReadLimit = 20971520;
// Largest inflated content of a downloaded manifest archive (100 MiB).
inline constexpr size_t kManifestArchiveLimit = 104857600;

// The kind's identifiers in table order. -37 (UnexpectedFailure) for kind 0 or any other
// unknown kind.
Status GetIdentifiers(int32_t kind, std::vector<Unicode>* identifiers);
// 1 for an identifier of the global table, 2 for one of the user table, 0 otherwise
// (exact comparison).
int32_t KindOf(const Unicode& identifier);
// Whether the identifier is optional for the kind (kind 0: for either kind).
bool IsOptionalIdentifier(const Unicode& identifier, int32_t kind);

// Parses "manifest.json" of the kind: its versions and, for each identifier of the kind's
// table in order, its entry. -2 (InvalidParameter) for an empty document, -10 (TooBig) for one
// above kManifestReadLimit, -37 (UnexpectedFailure) for kind 0 or an unknown kind; the JSON
// parser's status for text that is not a JSON object; -7 (NotFound) for a missing key and
// -9 (InvalidType) for a mistyped one (a text where a number belongs, a number where a text
// belongs, a negative or fractional size); -7 (NotFound) with "Required identifier %s not
// found" (info) for a missing identifier. *document is left as it was on failure.
Status ParseManifest(int32_t kind, const Buffer& json, ManifestDocument* document);

// Extracts "manifest.json" and "manifest.sig" (exact names, in any folder of the archive)
// from a downloaded manifest archive. The archive's inflated bytes stay within
// kManifestArchiveLimit: each entry is limited to 1/16 of it (6.25 MiB; an entry beyond is
// skipped). -7 (NotFound) when either file is missing, -36 (InvalidFormat) when one appears
// twice.
Status ExtractManifestArchive(const Buffer& archive, Buffer* json, Buffer* signature);

// Verifies the signature of the exact JSON bytes: first with configuredKey (the PEM text
// the policy configures; skipped when empty), then with the manifest public key
// (ArtifactSettings.h). *verifyingKey gets the PEM text that verified. A manifest public
// key setting that is refused fails the check (no fallback to the built-in key).
Status VerifyManifestSignature(const Buffer& json, const Buffer& signature, const std::string& configuredKey,
                               Buffer* verifyingKey);

// Code 1 copies; code 2 runs RC4 with the configured 256-byte key over the whole input;
// any other code is -37 (UnexpectedFailure). A refused RC4 key setting fails.
Status Decrypt(ArtifactEncryption encryption, const Buffer& input, Buffer* out);
// Code 1 copies; code 2 inflates the zlib stream into at most expectedSize bytes; any
// other code is -9 (InvalidType). A result whose size differs from expectedSize is
// -74 (DecompressFailed).
Status Decompress(ArtifactCompression compression, uint64_t expectedSize, const Buffer& input, Buffer* out);

// The reverse of decoding, for producers of artifacts (tests, test servers): compresses
// (code 2: zlib) and then encrypts (code 2: RC4 with rc4Key, which must be 256 bytes).
// Code 1 leaves the step out; code 0 is -2 (InvalidParameter).
Status Encode(const Buffer& decoded, ArtifactCompression compression, ArtifactEncryption encryption,
              const Buffer& rc4Key, Buffer* encoded);

// Checks encoded bytes against their entry and decodes them, in this order: encoded size
// (-119 (DataSizeIncorrect)), encoded SHA-256 (-24 (HashMismatch)), decrypt, decompress,
// decoded size (-119 (DataSizeIncorrect)), decoded SHA-256 (-24 (HashMismatch), "Artifact %s
// failed hash verification.  Expected %s but was %s"). Digests are compared without regard to
// case.
Status DecodeArtifact(const ArtifactEntry& entry, const Buffer& encoded, Buffer* decoded);

// Runs the kind's registered validators in registration order, then checks the kind's
// exception list (required) and trust list (optional) as filter lists. -37 (UnexpectedFailure)
// for kind 0.
Status ValidateArtifacts(const ArtifactContents& contents, int32_t kind);
// An absent identifier is 0 when allowAbsent, else -4 (InvalidState); present bytes must parse
// as a JSON object and load as a filter list.
Status ValidateFilterListArtifact(const ArtifactContents& contents, const Unicode& identifier, bool allowAbsent);

// Appends a validator to the kind's list; always 0. Validators are never removed.
Status RegisterGlobalArtifactValidator(ArtifactValidator validator);
Status RegisterUserArtifactValidator(ArtifactValidator validator);

}  // namespace Artifacts
}  // namespace gardelin
