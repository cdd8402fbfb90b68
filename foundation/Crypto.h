// Crypto: the agent's ciphers, data protection and signature checks (log source "Crypto").
//
// Every operation is a plain function over caller-owned bytes. Keys, IVs, entropy values
// and XOR keys always come from the caller; nothing here holds or builds in a key.
//
// - AES-256-CBC (key 32 bytes, IV 16 bytes) through OpenSSL's EVP with EVP's padding off:
//   the PKCS#7 padding is added and checked here. Used by the document log's key records.
// - Data protection: seals data so that only this machine's root (machine scope) or this
//   user (user scope) can open it (platform/DataProtection.h: a random per-scope key and
//   AES-256-GCM with the caller's entropy bound in). ProtectData/UnprotectData add the
//   protected-record format (a 32-bit little-endian original length, then the data,
//   zlib-compressed when that makes it shorter).
// - Random bytes from OpenSSL's generator.
// - RC4, our own routine (OpenSSL 3 keeps RC4 only in its legacy provider).
// - Repeating-key XOR of bytes, a Buffer or a whole file (quarantine's scrambling; this is
//   obfuscation, not encryption).
// - RSA signature verification (SHA-256, PKCS#1 v1.5) with a PEM public key.
//
// Secrets never reach a log line. Working copies of plain text, padding scratch, RC4
// state and key bytes are wiped (OPENSSL_cleanse, or a Buffer's wipe flag) before their
// memory is given back.
//
// Every failure is logged where it is detected at trace level with "Function returned
// error status (%s)", with the system status where a system call failed; the lines the
// cipher and signature routines add are listed with each routine.
//
// Threads: no state is kept between calls; every routine may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

class Buffer;

// Bytes handed to and out of the data-protection routines. An output blob receives a new
// block from Memory::Alloc that the caller releases with Crypto::FreeBlob (which wipes
// it first) or Memory::Free; an empty output is {null, 0}.
struct DataBlob {
    uint8_t* data = nullptr;
    uint32_t length = 0;
};

namespace Crypto {

inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kAesIvSize = 16;
inline constexpr size_t kAesBlockSize = 16;
// Largest file DecryptFile reads.
inline constexpr uint32_t kDecryptFileLimit = 0x40000000;
inline constexpr size_t kRc4MaxKeyLength = 256;

// ---- AES-256-CBC ----------------------------------------------------------------------

// Pads the plain text (PKCS#7: 1 to 16 bytes of value n; a whole block when the length is
// already a multiple of 16) and encrypts it; *out receives the cipher text (an empty plain
// text gives one block). -2 (InvalidParameter) null key, IV or out; -6 (OutOfMemory) no cipher
// context; -37 (UnexpectedFailure) no memory or a cipher that produced another length;
// -187 (EncryptFailed) when the cipher fails to initialise, encrypt or finish (logged at error
// level "Failed to initialize cipher context", "Failed to encrypt plain text", "Failed to
// finalize encryption").
Status Aes256CbcEncrypt(const uint8_t* key, const uint8_t* iv, const Buffer& plain, Buffer* out);

// Decrypts and checks the padding: the last byte p must be 1 to 16 and the last p bytes
// must all equal p, else -95 (DecryptionFailed); *out receives the plain text without them and
// has its wipe flag set. -2 (InvalidParameter) null key, IV or out, or an empty input;
// -3 (InvalidInput) an input length that is not a multiple of 16; -6 (OutOfMemory) no context;
// -37 (UnexpectedFailure) no memory; -187 (EncryptFailed) the cipher fails ("Failed to
// initialize cipher context", "Failed to decrypt cipher text" at error level). *out is changed
// only on success.
Status Aes256CbcDecrypt(const uint8_t* key, const uint8_t* iv, const Buffer& cipher, Buffer* out);

// Encrypts the plain text into a new file: the file is created exclusively (O_CREAT |
// O_EXCL, mode 0600), so an existing path (a link included) is refused with
// -21 (AlreadyExists) and nothing is ever written through a file someone else made.
// -12 (IoError) when fewer bytes than the cipher text were written; the incomplete file is
// then removed. Other statuses as Aes256CbcEncrypt and File::CreateNew.
Status EncryptToFile(const uint8_t* key, const uint8_t* iv, const Buffer& plain, const Unicode& path);

// Reads a whole file (at most kDecryptFileLimit bytes) and decrypts it into *out.
// -7 (NotFound) when the path does not exist; the statuses of File::Open, File::ReadAll and
// Aes256CbcDecrypt.
Status DecryptFile(const uint8_t* key, const uint8_t* iv, const Unicode& path, Buffer* out);

// ---- Data protection -------------------------------------------------------------------

// Seals the input in the user's scope, or the machine's when localMachine is set; the
// entropy (null, or empty, for none) must be given again to unprotect. -2 (InvalidParameter)
// null input or input data, null out, or an entropy with a length but no data; -10 (TooBig) an
// input too long for a blob's 32-bit length; -187 (EncryptFailed, with the system status) when
// sealing fails.
Status DpapiProtect(const DataBlob* in, const DataBlob* entropy, DataBlob* out, bool localMachine);

// Opens a sealed blob. -2 (InvalidParameter) null input or input data, null out, or an entropy
// with a length but no data; -95 (DecryptionFailed, with the system status) when the blob is
// not one of ours, was tampered with, was sealed with other entropy, or its key is missing.
Status DpapiUnprotect(const DataBlob* in, const DataBlob* entropy, DataBlob* out);

// Builds the protected record of the input (compressed only when strictly shorter) and
// seals it with DpapiProtect. -2 (InvalidParameter) null input, input data or out;
// -10 (TooBig) an input too long for the record's 32-bit length; the failures of
// Compression::Compress and DpapiProtect.
Status ProtectData(const DataBlob* in, const DataBlob* entropy, DataBlob* out, bool localMachine);

// Opens a blob of ProtectData and restores the data. -2 (InvalidParameter) null out; the
// failures of DpapiUnprotect; -37 (UnexpectedFailure) an empty record; -3 (InvalidInput) a
// record shorter than its 4-byte length; -10 (TooBig) an original length above maxLength (0:
// no maximum); -74 (DecompressFailed) a payload that does not inflate to exactly the original
// length.
Status UnprotectData(const DataBlob* in, const DataBlob* entropy, DataBlob* out, uint32_t maxLength);

// Wipes and frees an output blob, then empties it; null or empty blobs are ignored.
void FreeBlob(DataBlob* blob) noexcept;

// ---- Random bytes, RC4, XOR --------------------------------------------------------------

// Fills the buffer from OpenSSL's generator. -2 (InvalidParameter) null buffer;
// -5 (ExternalFailure) when the generator fails.
Status RandomBytes(void* buffer, size_t length);

// RC4 of length bytes from input into output (which may be the same buffer); a second run
// with the same key restores the data. -2 (InvalidParameter) null key, key length 0 or above
// 256, null input or output.
Status Rc4(const uint8_t* key, size_t keyLength, const uint8_t* input, uint8_t* output, size_t length);

// Byte i becomes byte i XOR key[i mod key length]. -2 (InvalidParameter) empty key or null
// buffer.
Status XorBytes(std::string_view key, uint8_t* buffer, size_t length);
// XorBytes over the whole buffer. -2 (InvalidParameter) empty key or null buffer.
Status XorBuffer(std::string_view key, Buffer* buffer);

// XORs a whole file with the key as XorBytes does (byte i with key[i mod key length]);
// applying the same key twice restores it. The result is written to a new temporary file
// in the same directory (mode and, where permitted, owner of the original) in large
// chunks, synced and renamed over the original, so a failed read or write never leaves
// the file half-scrambled: on failure the original is untouched and the temporary file is
// removed. An empty file is left as it is. -2 (InvalidParameter) empty key or a path that does
// not exist; -14 (InvalidFile) a link or anything but a regular file; -12 (IoError) a read or
// write that fails or a file that shrank meanwhile; the statuses of File::Open,
// File::CreateNew and File::Rename.
Status XorFile(std::string_view key, const Unicode& path);

// ---- Signatures ----------------------------------------------------------------------------

// Verifies an RSA signature (PKCS#1 v1.5 over SHA-256) of the data with a PEM public key
// (SubjectPublicKeyInfo, "PUBLIC KEY"); the key text is canonicalised first
// (CanonicalizePem), so a key whose line structure was lost still reads. 0 with "RSA
// signature verified" (info) when valid. -218 (InvalidPublicKey) when the key cannot be read
// ("Failed to read in PEM key", "Failed to convert PEM to RSA format" at error level) or is
// not an RSA key, or the verification cannot be set up ("Failed to create RSA verification
// context", "Failed to initialize signature verification engine" at debug level);
// -219 (SignatureUnverified) when the data cannot be hashed ("Failed to execute signature
// verification") or the signature does not verify ("Failed to verify RSA signature"), both at
// debug level.
Status VerifyRsaSignature(const Buffer& pemKey, const Buffer& data, const Buffer& signature);

}  // namespace Crypto
}  // namespace gardelin
