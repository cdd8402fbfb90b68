// TLogCrypto: the streaming AES-256-CBC cipher of the document log's store files.
//
// A store's cipher text is one CBC message that grows with every write. The cipher keeps
// the partial block (0 to 15 bytes) that it cannot encrypt yet, so the writer can hand it
// any number of bytes at a time and the file only ever receives whole blocks. OpenSSL's own
// padding is off; EncryptFinal adds PKCS#7 padding itself.
//
// Decryption keeps the last whole block back while the input ends on a block boundary
// (held becomes 16), because only the final block may carry padding and the decrypter
// cannot know which block is final until the input ends. DecryptFinal removes padding only
// when it is exact (n from 1 to 16, all n bytes equal to n); any other final block is kept
// whole. A store that was never closed ends with a full block of data rather than padding,
// and dropping or cutting that block would lose the records completed by the last flush.
//
// Output goes into a TLogBuffer (its 100 MiB cap applies). Failures are logged at trace
// level where detected; OpenSSL failures also log the error lines below and are
// -187 (EncryptFailed).
//
// Threads: no lock; one holder at a time (the store serialises its operations).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/Status.h"
#include "foundation/TLogBuffer.h"
#include "outputs/LogStoreFormat.h"

namespace gardelin {

class TLogCrypto {
public:
    TLogCrypto() noexcept = default;
    ~TLogCrypto();
    TLogCrypto(const TLogCrypto&) = delete;
    TLogCrypto& operator=(const TLogCrypto&) = delete;

    // Sets up encryption. -37 (UnexpectedFailure) for an all-zero key or IV (a key record that
    // was never filled); -4 (InvalidState) when already set up; -6 (OutOfMemory) without a
    // context; -187 "Failed to initialize cipher context".
    Status InitEncrypt(const LogKeyRecord& keys);
    // The same for decryption, without the zero test.
    Status InitDecrypt(const LogKeyRecord& keys);

    // Encrypts n bytes: whole blocks go to `out`, the rest is held. -4 (InvalidState) without
    // a context or input; 0 at once for n = 0; -187 "Failed to encrypt cipher text";
    // -37 (UnexpectedFailure) when OpenSSL produces another length than it was fed.
    Status EncryptUpdate(const void* data, size_t n, TLogBuffer* out);
    // Decrypts n bytes; after any run of calls whose inputs add up to whole blocks, the last
    // block is held (16). -187 "Failed to decrypt cipher text"; otherwise as EncryptUpdate.
    Status DecryptUpdate(const void* data, size_t n, TLogBuffer* out);

    // Pads the held bytes (PKCS#7) and encrypts the last block (16 bytes out), then frees
    // the context. -4 (InvalidState) without a context; -37 (UnexpectedFailure) when 16 bytes
    // are held; -187 "Failed to finalize encryption".
    Status EncryptFinal(TLogBuffer* out);
    // Decrypts the held block and removes exact padding (see above), then frees the
    // context. -4 (InvalidState) without a context; -14 (InvalidFile) when the held block is
    // not whole (the stream was cut inside a block, or had no block); -187 (EncryptFailed) as
    // EncryptFinal.
    Status DecryptFinal(TLogBuffer* out);
    // As DecryptFinal, but all 16 bytes are committed: the caller judges the padding
    // (PaddingLength) with what it knows about the stream.
    Status DecryptFinalRaw(TLogBuffer* out);

    // The length of exact PKCS#7 padding at the end of a 16-byte block, 0 when there is none.
    static size_t PaddingLength(const uint8_t* block) noexcept;

    // A copy of the cipher with its context and held block (null without a context,
    // -4 (InvalidState) traced, or when the copy fails).
    std::unique_ptr<TLogCrypto> Clone() const;

    // Releases the context and wipes the held block.
    void Free() noexcept;

    bool HasContext() const noexcept { return context_ != nullptr; }
    uint32_t Held() const noexcept { return held_; }

private:
    Status Init(const LogKeyRecord& keys, bool encrypt);
    Status Update(const uint8_t* data, size_t n, TLogBuffer* out, bool encrypt);
    // One OpenSSL update of `length` bytes (a multiple of 16) into out's free space.
    Status Cipher(const uint8_t* data, size_t length, TLogBuffer* out, bool encrypt);
    Status Finish(bool encrypt);

    EVP_CIPHER_CTX* context_ = nullptr;
    uint32_t held_ = 0;
    uint8_t block_[LogStoreFormat::kBlockSize] = {};
};

}  // namespace gardelin
