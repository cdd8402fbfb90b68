// AES-256-CBC, random bytes, RC4, XOR of bytes and RSA signature verification. Data
// protection is in CryptoProtect.cpp, the file routines in CryptoFile.cpp.
#include "foundation/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <string>

#include "foundation/Buffer.h"
#include "foundation/CanonicalizePem.h"
#include "foundation/Logging.h"

namespace gardelin::Crypto {

namespace {

constexpr char kLogSource[] = "Crypto";

// OpenSSL takes int lengths: longer inputs go through in pieces of this size (a whole
// number of cipher blocks).
constexpr size_t kMaxPiece = size_t{1} << 30;

class CipherContext {
public:
    CipherContext() : ctx_(EVP_CIPHER_CTX_new()) {}
    // Freeing the context wipes the key schedule it holds.
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx_); }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    EVP_CIPHER_CTX* Get() const { return ctx_; }

private:
    EVP_CIPHER_CTX* ctx_;
};

// Runs the cipher over whole blocks; false when a call fails or produces another length.
bool CipherBlocks(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* in, uint8_t* out, size_t length,
                  bool* produceMismatch) {
    *produceMismatch = false;
    for (size_t done = 0; done < length;) {
        const size_t piece = std::min(length - done, kMaxPiece);
        int produced = 0;
        const int ok =
            encrypt ? EVP_EncryptUpdate(ctx, out + done, &produced, in + done, static_cast<int>(piece))
                    : EVP_DecryptUpdate(ctx, out + done, &produced, in + done, static_cast<int>(piece));
        if (ok != 1) return false;
        if (produced != static_cast<int>(piece)) {
            *produceMismatch = true;
            return false;
        }
        done += piece;
    }
    return true;
}

// Sets up an AES-256-CBC context with EVP's padding off. -187 (EncryptFailed, logged) on
// failure.
Status InitCbc(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* key, const uint8_t* iv) {
    uint8_t ivCopy[kAesIvSize];
    std::copy(iv, iv + kAesIvSize, ivCopy);
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, ivCopy)
                           : EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, ivCopy);
    OPENSSL_cleanse(ivCopy, sizeof(ivCopy));
    if (ok != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        GLOG(Logging::Error, "Failed to initialize cipher context");
        ERR_clear_error();
        return GLOG_FAIL(Status::EncryptFailed);
    }
    return Status::Success;
}

// OpenSSL's password prompt must never run for a key that arrives from outside.
int NoPassword(char*, int, int, void*) {
    return 0;
}

}  // namespace

Status Aes256CbcEncrypt(const uint8_t* key, const uint8_t* iv, const Buffer& plain, Buffer* out) {
    if (key == nullptr || iv == nullptr || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);

    const size_t padding = kAesBlockSize - plain.Size() % kAesBlockSize;
    if (plain.Size() > Buffer::kMaxSize - padding) return GLOG_FAIL(Status::UnexpectedFailure);
    const size_t paddedLength = plain.Size() + padding;

    Buffer padded;
    padded.SetWipeOnDestroy(true);
    Status status = padded.ReserveCapacity(paddedLength);
    if (status == Status::Success) status = padded.Assign(plain.Data(), plain.Size());
    if (status == Status::Success) status = padded.Resize(paddedLength);
    if (status != Status::Success) return GLOG_FAIL(status);
    std::fill(padded.Data() + plain.Size(), padded.Data() + paddedLength, static_cast<uint8_t>(padding));
    if (padded.Size() % kAesBlockSize != 0) return GLOG_FAIL(Status::UnexpectedFailure);

    CipherContext ctx;
    if (ctx.Get() == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    status = InitCbc(ctx.Get(), true, key, iv);
    if (status != Status::Success) return status;

    Buffer cipher;
    if (cipher.Resize(paddedLength) != Status::Success) return GLOG_FAIL(Status::UnexpectedFailure);
    bool mismatch = false;
    if (!CipherBlocks(ctx.Get(), true, padded.Data(), cipher.Data(), paddedLength, &mismatch)) {
        ERR_clear_error();
        if (mismatch) return GLOG_FAIL(Status::UnexpectedFailure);
        GLOG(Logging::Error, "Failed to encrypt plain text");
        return GLOG_FAIL(Status::EncryptFailed);
    }
    uint8_t tail[kAesBlockSize];
    int produced = 0;
    if (EVP_EncryptFinal_ex(ctx.Get(), tail, &produced) != 1) {
        ERR_clear_error();
        GLOG(Logging::Error, "Failed to finalize encryption");
        return GLOG_FAIL(Status::EncryptFailed);
    }
    if (produced != 0) return GLOG_FAIL(Status::UnexpectedFailure);

    *out = std::move(cipher);
    return Status::Success;
}

Status Aes256CbcDecrypt(const uint8_t* key, const uint8_t* iv, const Buffer& cipher, Buffer* out) {
    if (key == nullptr || iv == nullptr || out == nullptr || cipher.IsEmpty()) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    if (cipher.Size() % kAesBlockSize != 0) return GLOG_FAIL(Status::InvalidInput);

    CipherContext ctx;
    if (ctx.Get() == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    Status status = InitCbc(ctx.Get(), false, key, iv);
    if (status != Status::Success) return status;

    Buffer plain;
    plain.SetWipeOnDestroy(true);
    if (plain.Resize(cipher.Size()) != Status::Success) return GLOG_FAIL(Status::UnexpectedFailure);
    bool mismatch = false;
    if (!CipherBlocks(ctx.Get(), false, cipher.Data(), plain.Data(), cipher.Size(), &mismatch)) {
        ERR_clear_error();
        if (mismatch) return GLOG_FAIL(Status::UnexpectedFailure);
        GLOG(Logging::Error, "Failed to decrypt cipher text");
        return GLOG_FAIL(Status::EncryptFailed);
    }

    // Valid padding is 1 to 16 bytes of its own length; a last byte of 0 is never
    // padding, so it is refused rather than taken as "nothing to remove". The bytes are
    // all looked at, whatever the first mismatch, so the check takes the same time.
    const size_t size = plain.Size();
    const uint8_t pad = plain.Data()[size - 1];
    if (pad == 0 || pad > kAesBlockSize) return GLOG_FAIL(Status::DecryptionFailed);
    uint8_t difference = 0;
    for (size_t i = size - pad; i < size; ++i) difference |= static_cast<uint8_t>(plain.Data()[i] ^ pad);
    if (difference != 0) return GLOG_FAIL(Status::DecryptionFailed);

    // The padding goes, and the bytes it leaves behind are zeroed by the resize.
    status = plain.Resize(size - pad);
    if (status != Status::Success) return GLOG_FAIL(status);
    *out = std::move(plain);
    return Status::Success;
}

Status RandomBytes(void* buffer, size_t length) {
    if (buffer == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (size_t done = 0; done < length;) {
        const size_t piece = std::min(length - done, kMaxPiece);
        if (RAND_bytes(bytes + done, static_cast<int>(piece)) != 1) {
            ERR_clear_error();
            return GLOG_FAIL(Status::ExternalFailure);
        }
        done += piece;
    }
    return Status::Success;
}

Status Rc4(const uint8_t* key, size_t keyLength, const uint8_t* input, uint8_t* output, size_t length) {
    if (key == nullptr || keyLength == 0 || keyLength > kRc4MaxKeyLength || input == nullptr ||
        output == nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    uint8_t state[256];
    for (size_t i = 0; i < 256; ++i) state[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (size_t i = 0; i < 256; ++i) {
        j = static_cast<uint8_t>(j + state[i] + key[i % keyLength]);
        std::swap(state[i], state[j]);
    }
    uint8_t i = 0;
    j = 0;
    for (size_t n = 0; n < length; ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + state[i]);
        std::swap(state[i], state[j]);
        output[n] = static_cast<uint8_t>(input[n] ^ state[static_cast<uint8_t>(state[i] + state[j])]);
    }
    // The state is equivalent to the key.
    OPENSSL_cleanse(state, sizeof(state));
    OPENSSL_cleanse(&i, sizeof(i));
    OPENSSL_cleanse(&j, sizeof(j));
    return Status::Success;
}

Status XorBytes(std::string_view key, uint8_t* buffer, size_t length) {
    if (key.empty() || buffer == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const size_t keyLength = key.size();
    for (size_t i = 0, k = 0; i < length; ++i) {
        buffer[i] ^= static_cast<uint8_t>(key[k]);
        if (++k == keyLength) k = 0;
    }
    return Status::Success;
}

Status XorBuffer(std::string_view key, Buffer* buffer) {
    if (key.empty() || buffer == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    return XorBytes(key, buffer->Data(), buffer->Size());
}

Status VerifyRsaSignature(const Buffer& pemKey, const Buffer& data, const Buffer& signature) {
    // The buffer's guard makes its bytes a terminated text.
    const std::string pem = CanonicalizePem::Canonicalize(pemKey.CharData());

    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<size_t>(pem.size(), INT32_MAX)));
    if (bio == nullptr) {
        ERR_clear_error();
        GLOG(Logging::Error, "Failed to read in PEM key");
        return GLOG_FAIL(Status::InvalidPublicKey);
    }
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, NoPassword, nullptr);
    BIO_free(bio);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        ERR_clear_error();
        GLOG(Logging::Error, "Failed to convert PEM to RSA format");
        return GLOG_FAIL(Status::InvalidPublicKey);
    }

    Status status = Status::Success;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* keyCtx = nullptr;
    if (ctx == nullptr) {
        GLOG(Logging::Debug, "Failed to create RSA verification context");
        status = Status::InvalidPublicKey;
    } else if (EVP_DigestVerifyInit(ctx, &keyCtx, EVP_sha256(), nullptr, key) != 1 ||
               EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) <= 0) {
        GLOG(Logging::Debug, "Failed to initialize signature verification engine");
        status = Status::InvalidPublicKey;
    } else if (EVP_DigestVerifyUpdate(ctx, data.Data(), data.Size()) != 1) {
        GLOG(Logging::Debug, "Failed to execute signature verification");
        status = Status::SignatureUnverified;
    } else if (EVP_DigestVerifyFinal(ctx, signature.Data(), signature.Size()) == 1) {
        GLOG(Logging::Info, "RSA signature verified");
    } else {
        GLOG(Logging::Debug, "Failed to verify RSA signature");
        status = Status::SignatureUnverified;
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    // A refused signature leaves errors queued on this thread; they must not surface in
    // the next unrelated OpenSSL call (a TLS handshake, say).
    ERR_clear_error();
    return status == Status::Success ? status : GLOG_FAIL(status);
}

}  // namespace gardelin::Crypto
