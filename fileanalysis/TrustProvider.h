// The trust provider: the agent's own signature verifier and catalog store, offered under
// the module name "wintrust.dll" in the platform's routine table (platform/WinApi.h) so that
// callers look each routine up by name, as they would on a system that ships them.
//
// WinVerifyTrust checks an embedded Authenticode signature of a PE file, or a file listed in
// a signed catalog, with OpenSSL:
// - the certificate table (one PKCS#7 entry that ends the file; a table that is cut, holds
//   bytes after the signature or is followed by other bytes fails), the SignedData and its
//   signed content (the image's digest and its algorithm), the image hash recomputed
//   without the checksum, the table's directory entry and the table, the signer's
//   signature over its attributes;
// - the signer's chain against the "ROOT" stores of every store location
//   (platform/CertificateStore.h), at the time of a verified time stamp (an RFC 3161 token
//   or a legacy counter-signature) when there is one, else now;
// - code signing in the signer's extended key usage (a certificate without that extension
//   may be used for anything);
// - revocation from the CRL files in ${StateDir}/crl/ only: no network fetch ever; a
//   certificate that no list covers is not a failure, a listed one is "revoked".
// Every length is bounded by the file; anything that cannot be read or checked gives a
// failure code, never 0.
//
// The catalog store is the directory ${StateDir}/catroot/: every regular file in it is a
// catalog (a PKCS#7 SignedData over a certificate trust list whose members are tagged by
// the hexadecimal text of a file's image hash). Linux has no catalogs of its own; a file is
// trusted through one only when a catalog that lists it has been installed there.
//
// Routines keep no state between calls but what their handles hold; every routine may be
// called from any thread. Failing routines leave a Win32 code in the thread's last-error
// slot (platform/LastError.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/Guid.h"

namespace gardelin::TrustProvider {

inline constexpr char kModule[] = "wintrust.dll";

// The results of WinVerifyTrust (the trust-status table of Authenticode.h names them).
namespace TrustCode {
inline constexpr uint32_t Trusted = 0;
inline constexpr uint32_t SystemError = 0x80096001;
inline constexpr uint32_t NoSignerCert = 0x80096002;
inline constexpr uint32_t CounterSignature = 0x80096003;
inline constexpr uint32_t CertSignature = 0x80096004;
inline constexpr uint32_t TimeStamp = 0x80096005;
inline constexpr uint32_t BadDigest = 0x80096010;
inline constexpr uint32_t ProviderUnknown = 0x800B0001;
inline constexpr uint32_t ActionUnknown = 0x800B0002;
inline constexpr uint32_t SubjectFormUnknown = 0x800B0003;
inline constexpr uint32_t Decode = 0x800B0006;
inline constexpr uint32_t Crypto = 0x800B0008;
inline constexpr uint32_t NoSignature = 0x800B0100;
inline constexpr uint32_t Expired = 0x800B0101;
inline constexpr uint32_t Role = 0x800B0103;
inline constexpr uint32_t PathLenConst = 0x800B0104;
inline constexpr uint32_t Critical = 0x800B0105;
inline constexpr uint32_t UntrustedRoot = 0x800B0109;
inline constexpr uint32_t Chaining = 0x800B010A;
inline constexpr uint32_t Revoked = 0x800B010C;
inline constexpr uint32_t WrongUsage = 0x800B0110;
}  // namespace TrustCode

// The generic verify action (version 2), the only action the provider knows.
inline constexpr Guid kActionGenericVerifyV2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

// TrustData fields.
inline constexpr uint32_t kUiNone = 2;
inline constexpr uint32_t kRevokeWholeChain = 1;
inline constexpr uint32_t kChoiceFile = 1;
inline constexpr uint32_t kChoiceCatalog = 2;
inline constexpr uint32_t kStateActionVerify = 1;
inline constexpr uint32_t kStateActionClose = 2;
inline constexpr uint32_t kCacheOnlyUrlRetrieval = 0x1000;

struct TrustFileInfo {
    const char16_t* filePath = nullptr;
    int fileHandle = -1;  // unused: the provider opens the path itself
};

struct CatalogAdmin;
struct CatalogContext;

struct TrustCatalogInfo {
    const char16_t* catalogFilePath = nullptr;
    const char16_t* memberTag = nullptr;
    const char16_t* memberFilePath = nullptr;
    int memberFileHandle = -1;
    const uint8_t* calculatedFileHash = nullptr;
    uint32_t calculatedFileHashSize = 0;
    CatalogAdmin* catalogAdmin = nullptr;
};

struct TrustData {
    uint32_t uiChoice = kUiNone;
    uint32_t revocationChecks = 0;
    uint32_t unionChoice = kChoiceFile;
    TrustFileInfo* file = nullptr;
    TrustCatalogInfo* catalog = nullptr;
    uint32_t stateAction = 0;
    void* stateData = nullptr;
    uint32_t providerFlags = 0;
};

// The catalog information record: the catalog file's path, zero-terminated. structSize
// must be set to sizeof(CatalogInfo) by the caller.
struct CatalogInfo {
    uint32_t structSize = 0;
    char16_t catalogFile[1024] = {};
};

// Routine types, by their names in the table. Boolean routines return non-zero on success.
using WinVerifyTrustRoutine = int32_t (*)(void* window, const Guid* action, TrustData* data);
using AcquireContextRoutine = int32_t (*)(CatalogAdmin** admin, const Guid* subsystem, uint32_t flags);
// hashAlgorithm: "SHA256" or "SHA1"; null for the default (SHA-1).
using AcquireContext2Routine = int32_t (*)(CatalogAdmin** admin, const Guid* subsystem,
                                           const char16_t* hashAlgorithm, const void* strongHashPolicy,
                                           uint32_t flags);
// The image hash (Authenticode digest) of a PE file, else of the whole file, with the
// context's algorithm: *hashSize is the capacity of `hash` (null hash: asks the size).
using CalcHashRoutine = int32_t (*)(int fileHandle, uint32_t* hashSize, uint8_t* hash, uint32_t flags);
using CalcHash2Routine = int32_t (*)(CatalogAdmin* admin, int fileHandle, uint32_t* hashSize, uint8_t* hash,
                                     uint32_t flags);
// The next catalog (after *previous, which is released; null to start) that lists the
// hash; null when none does.
using EnumCatalogRoutine = CatalogContext* (*)(CatalogAdmin* admin, const uint8_t* hash, uint32_t hashSize,
                                              uint32_t flags, CatalogContext** previous);
using CatalogInfoRoutine = int32_t (*)(CatalogContext* context, CatalogInfo* info, uint32_t flags);
using ReleaseCatalogContextRoutine = int32_t (*)(CatalogAdmin* admin, CatalogContext* context, uint32_t flags);
using ReleaseContextRoutine = int32_t (*)(CatalogAdmin* admin, uint32_t flags);

// Registers the provider's routines under kModule (once per process; later calls do
// nothing). True when every routine is in the table.
bool Register();

// The directory of installed catalogs and the directory of cached CRLs.
std::string CatalogDirectory();
std::string CrlDirectory();

}  // namespace gardelin::TrustProvider
