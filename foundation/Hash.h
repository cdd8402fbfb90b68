// Hash: MD5, SHA-1 and SHA-256 digests (OpenSSL EVP), incrementally or in one pass.
//
// - A Hash object digests data fed to it with Update; Finish gives the digest (the first
//   call computes it, later calls give the same bytes again) and FinishHex its lower-case
//   hexadecimal text. Update after Finish is refused (-4 (InvalidState)).
// - HashBuffer and HashOpenFile compute any of the three digests of a buffer or an open
//   file in one pass: the data is read once and fed to each requested hash in the order
//   MD5, SHA-1, SHA-256, and each digest lands, as lower-case hex, in its FileHashes text.
// - HashOpenFile reads 8 KiB at a time. It hashes regular files only (a directory, device,
//   FIFO or socket is -14 (InvalidFile), logged "Cannot stat open file for hashing"), refuses
//   files over 1 GiB unless asked not to ("Will not hash file over 1GB", -10 (TooBig)),
//   optionally pauses up to 50 ms after chunks 1, 4, 7, ... so that background hashing leaves
//   the disk to others, and insists that the file neither grows nor shrinks while it is read
//   (-14 (InvalidFile)). A reader that holds an oplock stops with -151 (SharingViolation) as
//   soon as the oplock is broken.
//
// Every failure is logged at trace level (source "Hash").
//
// Threads: a Hash object belongs to one thread at a time; the one-pass functions make and
// destroy their own hashes and may run on any thread.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/File.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

enum class HashType : int32_t { Md5 = 1, Sha1 = 2, Sha256 = 3 };

// The lower-case hexadecimal digests of one buffer or file. The one-pass functions write
// the digests they were asked for and leave the other texts as they were (empty in a
// fresh record), so a caller can fill the missing ones of a record later.
struct FileHashes {
    std::string md5;
    std::string sha1;
    std::string sha256;
};

class Hash {
public:
    // Files larger than this are refused unless the caller lifts the limit (exactly 1 GiB
    // is hashed).
    static constexpr uint64_t kMaxFileSize = 0x40000000;
    // Bytes read per chunk.
    static constexpr size_t kChunkSize = 8192;
    // Longest pause between chunks, in milliseconds.
    static constexpr uint32_t kMaxThrottleMilliseconds = 50;

    // A new hash of the given type; null for an unknown type (-2 (InvalidParameter) logged) or
    // when the library cannot make one (-5 (ExternalFailure) logged).
    static std::unique_ptr<Hash> Create(HashType type) noexcept;

    ~Hash();
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    HashType Type() const noexcept { return type_; }
    // 16, 20 or 32; 0 for an unknown type.
    static size_t DigestSize(HashType type) noexcept;

    // Feeds (data, length). -2 (InvalidParameter) for null data; -4 (InvalidState) once
    // finished; -5 (ExternalFailure) when the library fails.
    Status Update(const void* data, size_t length) noexcept;

    // Finishes the hash (once) and, with a length out, hands out a new copy of the digest
    // in *digest (Memory::Alloc; the caller frees it with Memory::Free). With length, digest
    // must be given and hold null (-2 (InvalidParameter) otherwise); without length, digest
    // must be null (-2 (InvalidParameter)). -5 (ExternalFailure) when the library fails;
    // -6 (OutOfMemory) without memory.
    Status Finish(uint8_t** digest, size_t* length) noexcept;

    // Finish, then the digest as lower-case hexadecimal text in *out. -2 (InvalidParameter)
    // for a null out.
    Status FinishHex(std::string* out) noexcept;

    // The requested digests of (data, length) in one pass; a zero length gives the digests
    // of empty input. -2 (InvalidParameter) for null data or out, or when no digest is
    // requested.
    static Status HashBuffer(const void* data, size_t length, FileHashes* out, bool md5, bool sha1,
                             bool sha256) noexcept;

    // The requested digests of an open file, read from its start (see the top of this
    // file). -2 (InvalidParameter) when the file is not open, out is null or no digest is
    // requested; -14 (InvalidFile) for a file that is not a regular file, cannot be read, or
    // changes size while read; -10 (TooBig) over 1 GiB without noSizeLimit;
    // -151 (SharingViolation) when holdOplock is set and the oplock is lost; the seek's
    // failure.
    static Status HashOpenFile(File& file, FileHashes* out, bool md5, bool sha1, bool sha256,
                               uint32_t throttleMilliseconds, bool noSizeLimit, bool holdOplock) noexcept;

    // Opens the file for reading (File::Open, sharing read, write and delete) and hashes it
    // with HashOpenFile, without holding an oplock. -2 (InvalidParameter) for an empty path;
    // the open's failure.
    static Status HashFile(const Unicode& path, FileHashes* out, bool md5, bool sha1, bool sha256,
                           uint32_t throttleMilliseconds, bool noSizeLimit) noexcept;

    // The MD5 of the text's bytes, printed in UUID form: 32 lower-case hex digits in groups
    // of 8-4-4-4-12 joined by "-". -2 (InvalidParameter) for an empty text or a null out;
    // -5 (ExternalFailure) when the hash cannot be made.
    static Status Md5UuidText(std::string_view text, std::string* out) noexcept;

    // The MD5 of the text's bytes as 32 lower-case hex digits. -2 (InvalidParameter) for an
    // empty text or a null out; -5 (ExternalFailure) when the hash cannot be made.
    static Status Md5Hex(std::string_view text, std::string* out) noexcept;

private:
    Hash(HashType type, EVP_MD_CTX* context) noexcept : type_(type), context_(context) {}

    HashType type_;
    EVP_MD_CTX* context_ = nullptr;
    bool finished_ = false;
    size_t digestLength_ = 0;
    uint8_t digest_[64] = {};
};

}  // namespace gardelin
