#include "platform/DataProtection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/Descriptor.h"
#include "platform/DirectoryCheck.h"
#include "platform/LastError.h"
#include "platform/Paths.h"

namespace gardelin::Platform {

namespace {

constexpr char kKeyDirectoryName[] = "dataprotection";
// OpenSSL takes int lengths: larger inputs go through in pieces of this size.
constexpr size_t kMaxPiece = size_t{1} << 30;
constexpr int kTemporaryNameAttempts = 16;

// A key held on the stack for one call; wiped whatever way the call ends.
struct KeyBytes {
    uint8_t bytes[kDataProtectionKeySize] = {};
    KeyBytes() = default;
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    ~KeyBytes() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

class CipherContext {
public:
    CipherContext() noexcept : ctx_(EVP_CIPHER_CTX_new()) {}
    // Freeing the context wipes the key schedule it holds.
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx_); }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    EVP_CIPHER_CTX* Get() const noexcept { return ctx_; }

private:
    EVP_CIPHER_CTX* ctx_;
};

bool Fail(uint32_t code) noexcept {
    SetLastError(code);
    return false;
}

bool FailErrno(int err) noexcept {
    SetLastError(Win32FromErrno(err));
    return false;
}

std::string KeyFileName(DataProtectionScope scope) {
    if (scope == DataProtectionScope::LocalMachine) return "machine.key";
    char name[32];
    std::snprintf(name, sizeof(name), "user-%u.key", static_cast<unsigned>(::geteuid()));
    return name;
}

// The key directory, opened (and with create, made first). Refused when it or a level above
// it is a link, owned by another user, or writable by group or others
// (platform/DirectoryCheck.h): whoever could write there could swap the machine key.
bool OpenKeyDirectory(bool create, Descriptor* out) {
    int fd = -1;
    const Errno err = OpenSecureDirectory(DataProtectionKeyDirectory(), create, &fd);
    if (err == ELOOP || err == ENOTDIR || err == EPERM || err == EACCES) return Fail(kErrorAccessDenied);
    if (err != 0) return FailErrno(err.Value());
    out->Reset(fd);
    return true;
}

bool ReadFully(int fd, uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::read(fd, data + done, length - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return FailErrno(errno);
        if (got == 0) return Fail(kErrorInvalidData);
        done += static_cast<size_t>(got);
    }
    return true;
}

bool WriteFully(int fd, const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t put = ::write(fd, data + done, length - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return FailErrno(put < 0 ? errno : EIO);
        done += static_cast<size_t>(put);
    }
    return true;
}

// Reads an existing key file. False with ENOENT's code when there is none.
bool ReadKey(int dirFd, const std::string& name, KeyBytes* key) {
    Descriptor file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.Get() < 0) return FailErrno(errno == ELOOP ? EACCES : errno);
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) return FailErrno(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size != static_cast<off_t>(kDataProtectionKeySize)) {
        return Fail(kErrorAccessDenied);
    }
    return ReadFully(file.Get(), key->bytes, sizeof(key->bytes));
}

// Makes a new key and publishes it under `name` unless another caller got there first.
// True when the name holds a key afterwards (ours or the winner's).
bool CreateKey(int dirFd, const std::string& name) {
    KeyBytes key;
    if (RAND_bytes(key.bytes, static_cast<int>(sizeof(key.bytes))) != 1) return Fail(kErrorGenFailure);

    std::string temporary;
    Descriptor file;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && file.Get() < 0; ++attempt) {
        uint8_t random[8];
        if (RAND_bytes(random, sizeof(random)) != 1) return Fail(kErrorGenFailure);
        char suffix[2 * sizeof(random) + 1];
        for (size_t i = 0; i < sizeof(random); ++i) std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
        temporary = "." + name + "." + suffix + ".tmp";
        file.Reset(
            ::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.Get() < 0 && errno != EEXIST) return FailErrno(errno);
    }
    if (file.Get() < 0) return FailErrno(EEXIST);

    bool ok = ::fchmod(file.Get(), 0600) == 0 || FailErrno(errno);
    ok = ok && WriteFully(file.Get(), key.bytes, sizeof(key.bytes));
    ok = ok && (::fsync(file.Get()) == 0 || FailErrno(errno));
    file.Reset();
    if (ok && ::linkat(dirFd, temporary.c_str(), dirFd, name.c_str(), 0) != 0) {
        // EEXIST: another thread or process published its key first; that one is used.
        ok = errno == EEXIST || FailErrno(errno);
    }
    const int saved = errno;
    ::unlinkat(dirFd, temporary.c_str(), 0);
    if (ok) ::fsync(dirFd);
    errno = saved;
    return ok;
}

bool LoadKey(DataProtectionScope scope, bool create, KeyBytes* key) {
    Descriptor dir;
    if (!OpenKeyDirectory(create, &dir)) return false;
    const std::string name = KeyFileName(scope);
    if (ReadKey(dir.Get(), name, key)) return true;
    if (!create || GetLastError() != kErrorFileNotFound) return false;
    return CreateKey(dir.Get(), name) && ReadKey(dir.Get(), name, key);
}

// Feeds associated data: the blob header, then the entropy.
bool AddAssociatedData(EVP_CIPHER_CTX* ctx, const uint8_t* header, std::span<const uint8_t> entropy,
                       bool encrypt) {
    auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    int produced = 0;
    if (update(ctx, nullptr, &produced, header, 2) != 1) return false;
    for (size_t done = 0; done < entropy.size();) {
        const size_t piece = std::min(entropy.size() - done, kMaxPiece);
        if (update(ctx, nullptr, &produced, entropy.data() + done, static_cast<int>(piece)) != 1)
            return false;
        done += piece;
    }
    return true;
}

bool Transform(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
    auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    for (size_t done = 0; done < length;) {
        const size_t piece = std::min(length - done, kMaxPiece);
        int produced = 0;
        if (update(ctx, out + done, &produced, in + done, static_cast<int>(piece)) != 1 ||
            produced != static_cast<int>(piece)) {
            return false;
        }
        done += piece;
    }
    return true;
}

bool ValidSpan(std::span<const uint8_t> span) noexcept {
    return span.data() != nullptr || span.empty();
}

}  // namespace

std::string DataProtectionKeyDirectory() {
    return StateDir() + "/" + kKeyDirectoryName;
}

std::string DataProtectionKeyPath(DataProtectionScope scope) {
    return DataProtectionKeyDirectory() + "/" + KeyFileName(scope);
}

bool ProtectData(std::span<const uint8_t> data, std::span<const uint8_t> entropy, DataProtectionScope scope,
                 std::span<uint8_t> blob) noexcept {
    if (!ValidSpan(data) || !ValidSpan(entropy) || blob.data() == nullptr ||
        data.size() > SIZE_MAX - kProtectedBlobOverhead ||
        blob.size() != data.size() + kProtectedBlobOverhead ||
        (scope != DataProtectionScope::CurrentUser && scope != DataProtectionScope::LocalMachine)) {
        return Fail(kErrorInvalidParameter);
    }
    try {
        KeyBytes key;
        if (!LoadKey(scope, true, &key)) return false;

        uint8_t* header = blob.data();
        header[0] = kProtectedBlobVersion;
        header[1] = static_cast<uint8_t>(scope);
        uint8_t* nonce = header + 2;
        uint8_t* cipher = header + kProtectedBlobHeaderSize;
        uint8_t* tag = cipher + data.size();
        if (RAND_bytes(nonce, static_cast<int>(kProtectedBlobNonceSize)) != 1) return Fail(kErrorGenFailure);

        CipherContext ctx;
        int produced = 0;
        uint8_t final[16];  // GCM's final step produces nothing
        const bool ok = ctx.Get() != nullptr &&
                        EVP_EncryptInit_ex(ctx.Get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_SET_IVLEN,
                                            static_cast<int>(kProtectedBlobNonceSize), nullptr) == 1 &&
                        EVP_EncryptInit_ex(ctx.Get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
                        AddAssociatedData(ctx.Get(), header, entropy, true) &&
                        Transform(ctx.Get(), data.data(), cipher, data.size(), true) &&
                        EVP_EncryptFinal_ex(ctx.Get(), final, &produced) == 1 && produced == 0 &&
                        EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_GET_TAG,
                                            static_cast<int>(kProtectedBlobTagSize), tag) == 1;
        if (!ok) {
            OPENSSL_cleanse(blob.data(), blob.size());
            return Fail(kErrorGenFailure);
        }
        return true;
    } catch (...) {
        return Fail(kErrorNotEnoughMemory);
    }
}

bool UnprotectData(std::span<const uint8_t> blob, std::span<const uint8_t> entropy,
                   std::span<uint8_t> data) noexcept {
    if (!ValidSpan(blob) || !ValidSpan(entropy) || !ValidSpan(data)) {
        return Fail(kErrorInvalidParameter);
    }
    // Whatever fails below, the caller finds zeros rather than stale or partial bytes.
    if (!data.empty()) std::memset(data.data(), 0, data.size());
    if (blob.size() < kProtectedBlobOverhead) return Fail(kErrorInvalidData);
    if (data.size() != UnprotectedLength(blob.size())) return Fail(kErrorInvalidParameter);
    const uint8_t* header = blob.data();
    if (header[0] != kProtectedBlobVersion ||
        (header[1] != static_cast<uint8_t>(DataProtectionScope::CurrentUser) &&
         header[1] != static_cast<uint8_t>(DataProtectionScope::LocalMachine))) {
        return Fail(kErrorInvalidData);
    }
    try {
        KeyBytes key;
        if (!LoadKey(static_cast<DataProtectionScope>(header[1]), false, &key)) return false;

        const uint8_t* nonce = header + 2;
        const uint8_t* cipher = header + kProtectedBlobHeaderSize;
        // The control call takes a writable pointer; the tag is only read.
        uint8_t tag[kProtectedBlobTagSize];
        std::memcpy(tag, cipher + data.size(), sizeof(tag));

        CipherContext ctx;
        int produced = 0;
        uint8_t final[16];  // GCM's final step produces nothing
        const bool ok =
            ctx.Get() != nullptr &&
            EVP_DecryptInit_ex(ctx.Get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kProtectedBlobNonceSize),
                                nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.Get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
            AddAssociatedData(ctx.Get(), header, entropy, false) &&
            Transform(ctx.Get(), cipher, data.data(), data.size(), false) &&
            EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(sizeof(tag)), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.Get(), final, &produced) == 1 && produced == 0;
        if (!ok) {
            // The plain text was produced before the tag could be checked: it must not
            // reach the caller.
            if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
            return Fail(kErrorInvalidData);
        }
        return true;
    } catch (...) {
        if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
        return Fail(kErrorNotEnoughMemory);
    }
}

}  // namespace gardelin::Platform
