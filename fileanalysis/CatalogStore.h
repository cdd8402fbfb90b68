// The emulated catalog store: signed catalogs installed as files in
// TrustProvider::CatalogDirectory(), each a PKCS#7 SignedData over a certificate trust list
// whose members are tagged by the upper-case hexadecimal text of a file's image hash (stored
// as UTF-16LE or ASCII) and carry that hash in an indirect-data attribute.
//
// Lookups read the directory anew each time, in file-name order; at most kMaxCatalogs files
// of at most kMaxCatalogSize bytes each are considered, and a file that is not a readable
// catalog is skipped. Finding a catalog does not check its signature: the trust provider's
// catalog verification does.
//
// Threads: no state; any thread.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fileanalysis/CodeSignature.h"

namespace gardelin::CatalogStore {

inline constexpr char kTrustListOid[] = "1.3.6.1.4.1.311.10.1";
inline constexpr uint32_t kMaxCatalogSize = 64u << 20;
inline constexpr size_t kMaxCatalogs = 4096;

// The member tag of a hash: "%2.2X" of every byte.
std::string MemberTag(std::span<const uint8_t> hash);

enum class Lookup { Found, Absent, Malformed };

// Looks for the member tagged `tag` (compared without regard to ASCII case) whose
// indirect data, when it has one, holds `hash`, in the encoded trust list `trustList`.
Lookup FindMember(std::span<const uint8_t> trustList, const std::string& tag, std::span<const uint8_t> hash);

// The first catalog, from position `start` of the directory's file-name order on, that
// lists the hash: its path and position. False when none does.
bool FindCatalog(std::span<const uint8_t> hash, size_t start, std::string* path, size_t* index);

// The digest of every byte of the source (a file that is not a PE image).
uint32_t HashWholeFile(CodeSignature::ImageSource& source, const EVP_MD* md, std::vector<uint8_t>* out);

}  // namespace gardelin::CatalogStore
