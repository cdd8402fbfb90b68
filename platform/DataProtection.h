// Data protection: sealing small secrets so that only this machine (or only this user on
// this machine) can open them again, in place of the system's data-protection service.
//
// Keys:
// - Each scope has one random 256-bit key, made on first use from OpenSSL's generator and
//   kept in a file of its own under StateDir()/dataprotection (a 0700 directory): the
//   machine key in "machine.key", the per-user keys in "user-<uid>.key" for the effective
//   user id. A key file is mode 0600, owned by the process's effective user (root for the
//   agent). No key is built into the program or derived from facts others can read.
// - A key file is created atomically: the key is written to a new temporary file
//   (O_CREAT|O_EXCL, 0600) in the same directory, synced, and linked to its final name,
//   which fails when the name exists. The name therefore only ever holds a complete key,
//   and when two threads or processes race on first use one key wins and both use it.
// - A key file or key directory that is a link, is not owned by the effective user, is
//   open to group or others (for the directory: it or any level above it, as
//   platform/DirectoryCheck.h judges), or does not hold exactly 32 bytes is refused, never
//   repaired or replaced (replacing a key would silently lose everything sealed with it).
//   Unprotect never creates a key: a missing key cannot open any blob.
//
// Blob format (ours):
//   offset 0   1 byte   version (1)
//   offset 1   1 byte   scope (0 current user, 1 local machine)
//   offset 2  12 bytes  nonce, random for every blob
//   offset 14  n bytes  AES-256-GCM cipher text of the data
//   offset 14+n 16 bytes GCM tag
// The version and scope bytes followed by the caller's entropy are the associated data:
// the tag covers them, so a blob opens only with the same entropy and with its own
// header. A blob whose tag does not check is refused, and any plain text already produced
// is wiped before the call returns.
//
// Failures return false and leave a Win32 code in the thread's last-error slot: 87 bad
// arguments or too small an output, 13 a blob that is malformed, of an unknown version or
// scope, or fails its tag check, 2 a missing key on unprotect, 5 a key or key directory
// that fails the checks above, others mapped from errno; 31 when OpenSSL fails.
//
// Key bytes are wiped (OPENSSL_cleanse) as soon as a call is done with them.
//
// Threads: no state is kept between calls; every call may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace gardelin::Platform {

enum class DataProtectionScope : uint8_t { CurrentUser = 0, LocalMachine = 1 };

inline constexpr uint8_t kProtectedBlobVersion = 1;
inline constexpr size_t kProtectedBlobNonceSize = 12;
inline constexpr size_t kProtectedBlobTagSize = 16;
inline constexpr size_t kProtectedBlobHeaderSize = 2 + kProtectedBlobNonceSize;
// Bytes a blob adds to the data it seals.
inline constexpr size_t kProtectedBlobOverhead = kProtectedBlobHeaderSize + kProtectedBlobTagSize;
inline constexpr size_t kDataProtectionKeySize = 32;

// The directory of the key files.
std::string DataProtectionKeyDirectory();
// The key file of a scope (for the effective user where the scope is per-user).
std::string DataProtectionKeyPath(DataProtectionScope scope);

// Seals data into blob, which must hold exactly data.size() + kProtectedBlobOverhead
// bytes. The scope's key is created when it does not exist yet.
[[nodiscard]] bool ProtectData(std::span<const uint8_t> data, std::span<const uint8_t> entropy, DataProtectionScope scope,
                 std::span<uint8_t> blob) noexcept;

// The length of the data a blob of this length holds; 0 for a blob too short to be one.
constexpr size_t UnprotectedLength(size_t blobLength) noexcept {
    return blobLength < kProtectedBlobOverhead ? 0 : blobLength - kProtectedBlobOverhead;
}

// Opens a blob made by ProtectData with the same entropy into data, which must hold
// exactly UnprotectedLength(blob.size()) bytes. The blob names its own scope. On failure
// data is left zeroed.
[[nodiscard]] bool UnprotectData(std::span<const uint8_t> blob, std::span<const uint8_t> entropy,
                   std::span<uint8_t> data) noexcept;

}  // namespace gardelin::Platform
