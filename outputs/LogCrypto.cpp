#include "outputs/LogCrypto.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "foundation/Logging.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "TLogCrypto";
constexpr size_t kBlock = LogStoreFormat::kBlockSize;

bool AllZero(const uint8_t* bytes, size_t length) {
    uint8_t any = 0;
    for (size_t i = 0; i < length; ++i) any |= bytes[i];
    return any == 0;
}

}  // namespace

TLogCrypto::~TLogCrypto() {
    Free();
}

void TLogCrypto::Free() noexcept {
    if (context_ != nullptr) EVP_CIPHER_CTX_free(context_);
    context_ = nullptr;
    held_ = 0;
    OPENSSL_cleanse(block_, sizeof block_);
}

Status TLogCrypto::InitEncrypt(const LogKeyRecord& keys) {
    // An all-zero key or IV is a key record that was never filled: encrypting with it
    // would write stores that anyone can read.
    if (AllZero(keys.key.data(), keys.key.size()) || AllZero(keys.iv.data(), keys.iv.size())) {
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    const Status status = Init(keys, true);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogCrypto::InitDecrypt(const LogKeyRecord& keys) {
    const Status status = Init(keys, false);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogCrypto::Init(const LogKeyRecord& keys, bool encrypt) {
    if (context_ != nullptr) return GLOG_FAIL(Status::InvalidState);
    context_ = EVP_CIPHER_CTX_new();
    if (context_ == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    const int ok =
        encrypt ? EVP_EncryptInit_ex(context_, EVP_aes_256_cbc(), nullptr, keys.key.data(), keys.iv.data())
                : EVP_DecryptInit_ex(context_, EVP_aes_256_cbc(), nullptr, keys.key.data(), keys.iv.data());
    if (ok != 1) {
        GLOG(Logging::Error, "Failed to initialize cipher context");
        Free();
        return GLOG_FAIL(Status::EncryptFailed);
    }
    // The stream is padded by EncryptFinal itself, once, at its very end.
    EVP_CIPHER_CTX_set_padding(context_, 0);
    held_ = 0;
    return Status::Success;
}

Status TLogCrypto::Cipher(const uint8_t* data, size_t length, TLogBuffer* out, bool encrypt) {
    if (length == 0) return Status::Success;
    if (out->FreeSpace() < length || length > static_cast<size_t>(INT32_MAX)) {
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    int produced = 0;
    const int ok =
        encrypt ? EVP_EncryptUpdate(context_, out->FreeData(), &produced, data, static_cast<int>(length))
                : EVP_DecryptUpdate(context_, out->FreeData(), &produced, data, static_cast<int>(length));
    if (ok != 1) {
        if (encrypt) {
            GLOG(Logging::Error, "Failed to encrypt cipher text");
        } else {
            GLOG(Logging::Error, "Failed to decrypt cipher text");
        }
        return GLOG_FAIL(Status::EncryptFailed);
    }
    if (produced < 0 || static_cast<size_t>(produced) != length) return GLOG_FAIL(Status::UnexpectedFailure);
    const Status status = out->Commit(length);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogCrypto::Update(const uint8_t* data, size_t n, TLogBuffer* out, bool encrypt) {
    if (context_ == nullptr || data == nullptr || out == nullptr) return GLOG_FAIL(Status::InvalidState);
    if (n == 0) return Status::Success;
    // The output of one call never exceeds the input plus one held block.
    Status status = out->EnsureRoom(n);
    if (status != Status::Success) return GLOG_FAIL(status);

    // A block held back from the last call was not the final one after all.
    if (held_ == kBlock) {
        status = Cipher(block_, kBlock, out, encrypt);
        if (status != Status::Success) return GLOG_FAIL(status);
        held_ = 0;
    }
    if (held_ > 0) {
        const size_t take = std::min(kBlock - held_, n);
        std::memcpy(block_ + held_, data, take);
        held_ += static_cast<uint32_t>(take);
        data += take;
        n -= take;
        if (held_ < kBlock) return Status::Success;
        if (!encrypt && n == 0) return Status::Success;
        status = Cipher(block_, kBlock, out, encrypt);
        if (status != Status::Success) return GLOG_FAIL(status);
        held_ = 0;
    }
    size_t keep = n % kBlock;
    if (!encrypt && keep == 0 && n > 0) keep = kBlock;
    const size_t whole = n - keep;
    status = Cipher(data, whole, out, encrypt);
    if (status != Status::Success) return GLOG_FAIL(status);
    std::memcpy(block_, data + whole, keep);
    held_ = static_cast<uint32_t>(keep);
    return Status::Success;
}

Status TLogCrypto::EncryptUpdate(const void* data, size_t n, TLogBuffer* out) {
    const Status status = Update(static_cast<const uint8_t*>(data), n, out, true);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogCrypto::DecryptUpdate(const void* data, size_t n, TLogBuffer* out) {
    const Status status = Update(static_cast<const uint8_t*>(data), n, out, false);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogCrypto::Finish(bool encrypt) {
    uint8_t rest[EVP_MAX_BLOCK_LENGTH];
    int produced = 0;
    const int ok = encrypt ? EVP_EncryptFinal_ex(context_, rest, &produced)
                           : EVP_DecryptFinal_ex(context_, rest, &produced);
    OPENSSL_cleanse(rest, sizeof rest);
    // Without OpenSSL's padding and with nothing partial left, finishing emits nothing.
    if (ok != 1 || produced != 0) {
        GLOG(Logging::Error, "Failed to finalize encryption");
        return GLOG_FAIL(Status::EncryptFailed);
    }
    return Status::Success;
}

Status TLogCrypto::EncryptFinal(TLogBuffer* out) {
    if (context_ == nullptr || out == nullptr) return GLOG_FAIL(Status::InvalidState);
    if (held_ >= kBlock) return GLOG_FAIL(Status::UnexpectedFailure);
    const uint8_t pad = static_cast<uint8_t>(kBlock - held_);
    std::memset(block_ + held_, pad, pad);
    Status status = out->EnsureRoom(kBlock);
    if (status == Status::Success) status = Cipher(block_, kBlock, out, true);
    if (status == Status::Success) status = Finish(true);
    Free();
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogCrypto::DecryptFinalRaw(TLogBuffer* out) {
    if (context_ == nullptr || out == nullptr) return GLOG_FAIL(Status::InvalidState);
    if (held_ != kBlock) return GLOG_FAIL(Status::InvalidFile);
    Status status = out->EnsureRoom(kBlock);
    if (status == Status::Success) status = Cipher(block_, kBlock, out, false);
    if (status == Status::Success) status = Finish(false);
    Free();
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogCrypto::DecryptFinal(TLogBuffer* out) {
    if (context_ == nullptr || out == nullptr) return GLOG_FAIL(Status::InvalidState);
    if (held_ != kBlock) return GLOG_FAIL(Status::InvalidFile);
    // Decrypted into a scratch buffer first: only the bytes before exact padding become
    // content.
    TLogBuffer last;
    last.Storage().SetWipeOnDestroy(true);
    Status status = DecryptFinalRaw(&last);
    if (status != Status::Success) return GLOG_FAIL(status);
    const size_t keep = kBlock - PaddingLength(last.Data());
    status = out->EnsureRoom(keep);
    if (status != Status::Success) return GLOG_FAIL(status);
    std::memcpy(out->FreeData(), last.Data(), keep);
    status = out->Commit(keep);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

size_t TLogCrypto::PaddingLength(const uint8_t* block) noexcept {
    const uint8_t n = block[kBlock - 1];
    if (n == 0 || n > kBlock) return 0;
    for (size_t i = kBlock - n; i < kBlock; ++i) {
        if (block[i] != n) return 0;
    }
    return n;
}

std::unique_ptr<TLogCrypto> TLogCrypto::Clone() const {
    if (context_ == nullptr) {
        GLOG_STATUS(Status::InvalidState);
        return nullptr;
    }
    std::unique_ptr<TLogCrypto> copy(new (std::nothrow) TLogCrypto());
    if (copy == nullptr) {
        GLOG_STATUS(Status::OutOfMemory);
        return nullptr;
    }
    copy->context_ = EVP_CIPHER_CTX_new();
    if (copy->context_ == nullptr || EVP_CIPHER_CTX_copy(copy->context_, context_) != 1) {
        GLOG_STATUS(Status::OutOfMemory);
        return nullptr;
    }
    copy->held_ = held_;
    std::memcpy(copy->block_, block_, sizeof block_);
    return copy;
}

}  // namespace gardelin
