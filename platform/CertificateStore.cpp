#include "platform/CertificateStore.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "platform/Descriptor.h"
#include "platform/LastError.h"
#include "platform/Paths.h"

namespace gardelin::Platform::CertificateStore {

namespace {

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kRootStoreName[] = "ROOT";
// Far above any real store (the system bundle is a few hundred kilobytes): a bigger file is
// not a certificate store, and reading it whole would only exhaust memory.
constexpr off_t kMaxStoreFileSize = 64 * 1024 * 1024;

constexpr char kPemHeader[] = "-----BEGIN CERTIFICATE-----\r\n";
constexpr char kPemFooter[] = "-----END CERTIFICATE-----\r\n";
constexpr size_t kBase64LineLength = 64;

// Reads the whole store file. A missing file is an empty store (ok, *missing set).
ErrorCode ReadStoreFile(const std::string& path, std::string* content, bool* missing) {
    *missing = false;
    // Non-blocking so a FIFO planted at the path cannot hang the caller; refused below.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.Get() < 0) {
        if (errno == ENOENT) {
            *missing = true;
            return kErrorSuccess;
        }
        return Win32FromErrno(errno);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return Win32FromErrno(errno);
    if (S_ISDIR(st.st_mode)) return Win32FromErrno(EISDIR);
    if (!S_ISREG(st.st_mode)) return kErrorInvalidData;
    if (st.st_size > kMaxStoreFileSize) return kErrorNotEnoughMemory;

    std::string data;
    char chunk[16384];
    for (;;) {
        ssize_t got = ::read(fd.Get(), chunk, sizeof(chunk));
        if (got < 0) {
            if (errno == EINTR) continue;
            return Win32FromErrno(errno);
        }
        if (got == 0) break;
        if (data.size() + static_cast<size_t>(got) > static_cast<size_t>(kMaxStoreFileSize)) {
            return kErrorNotEnoughMemory;
        }
        data.append(chunk, static_cast<size_t>(got));
    }
    content->swap(data);
    return kErrorSuccess;
}

// The DER encodings of every certificate block of a PEM text, in order.
std::vector<Certificate> ParsePem(const std::string& text) {
    std::vector<Certificate> result;
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return result;
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (bio == nullptr) return result;
    for (;;) {
        const size_t before = BIO_ctrl_pending(bio);
        if (before == 0) break;
        X509* certificate = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
        if (certificate == nullptr) {
            const unsigned long error = ERR_peek_last_error();
            ERR_clear_error();
            if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
            // A damaged block: go on with the next, as long as the read moved forward.
            if (BIO_ctrl_pending(bio) >= before) break;
            continue;
        }
        // The plain certificate, without any trust settings a TRUSTED CERTIFICATE block carries.
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate, &der);
        if (length > 0 && der != nullptr) {
            Certificate entry;
            entry.encodingType = kX509AsnEncoding;
            entry.encoded.assign(der, der + length);
            result.push_back(std::move(entry));
        }
        OPENSSL_free(der);
        X509_free(certificate);
    }
    BIO_free(bio);
    ERR_clear_error();
    return result;
}

}  // namespace

std::string LocationName(uint32_t location) {
    switch (location) {
        case kCurrentUser: return "current-user";
        case kLocalMachine: return "local-machine";
        case kCurrentService: return "current-service";
        case kServices: return "services";
        case kUsers: return "users";
        case kCurrentUserGroupPolicy: return "current-user-group-policy";
        case kLocalMachineGroupPolicy: return "local-machine-group-policy";
        case kLocalMachineEnterprise: return "local-machine-enterprise";
        default: return std::string();
    }
}

std::string StorePath(uint32_t location, const std::string& name) {
    const std::string locationName = LocationName(location);
    if (locationName.empty() || ::strcasecmp(name.c_str(), kRootStoreName) != 0 ||
        name.size() != sizeof(kRootStoreName) - 1) {
        return std::string();
    }
    if (location == kLocalMachine) return UnderRoot(kSystemBundle);
    return StateDir() + "/certstores/" + locationName + ".pem";
}

ErrorCode SystemStore::Open(uint32_t flags, const std::string& name) {
    // Closing an open store cannot fail (only a store that is not open answers 6).
    if (open_) (void)Close(kCloseForceFlag);
    const uint32_t location = flags & kLocationMask;
    if (LocationName(location).empty()) return kErrorInvalidParameter;
    const std::string path = StorePath(location, name);
    if (path.empty()) return kErrorFileNotFound;

    std::string text;
    bool missing = false;
    const ErrorCode error = ReadStoreFile(path, &text, &missing);
    if (error != kErrorSuccess) return error;
    try {
        certificates_ = missing ? std::vector<Certificate>() : ParsePem(text);
    } catch (const std::bad_alloc&) {
        certificates_.clear();
        return kErrorNotEnoughMemory;
    }
    open_ = true;
    return kErrorSuccess;
}

ErrorCode SystemStore::Close(uint32_t flags) {
    (void)flags;
    if (!open_) return kErrorInvalidHandle;
    open_ = false;
    std::vector<Certificate>().swap(certificates_);
    return kErrorSuccess;
}

ErrorCode BinaryToString(const uint8_t* data, size_t size, uint32_t format, char* out, uint32_t* length) {
    if (data == nullptr || size == 0 || length == nullptr || format != kStringBase64Header) {
        return kErrorInvalidParameter;
    }
    // Every size is checked against 32 bits before anything is computed in it.
    constexpr size_t kLimit = std::numeric_limits<uint32_t>::max();
    if (size > kLimit / 2) return kErrorInvalidParameter;
    const size_t base64Length = (size + 2) / 3 * 4;
    const size_t lines = (base64Length + kBase64LineLength - 1) / kBase64LineLength;
    const size_t textLength = (sizeof(kPemHeader) - 1) + base64Length + 2 * lines + (sizeof(kPemFooter) - 1);
    if (textLength + 1 > kLimit || base64Length > static_cast<size_t>(INT_MAX) ||
        size > static_cast<size_t>(INT_MAX)) {
        return kErrorInvalidParameter;
    }
    if (out == nullptr) {
        *length = static_cast<uint32_t>(textLength + 1);
        return kErrorSuccess;
    }
    if (*length < textLength + 1) return kErrorMoreData;

    std::string base64(base64Length + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), data, static_cast<int>(size));
    if (written < 0 || static_cast<size_t>(written) != base64Length) return kErrorInvalidData;

    char* cursor = out;
    std::memcpy(cursor, kPemHeader, sizeof(kPemHeader) - 1);
    cursor += sizeof(kPemHeader) - 1;
    for (size_t offset = 0; offset < base64Length; offset += kBase64LineLength) {
        const size_t chunk =
            base64Length - offset < kBase64LineLength ? base64Length - offset : kBase64LineLength;
        std::memcpy(cursor, base64.data() + offset, chunk);
        cursor += chunk;
        *cursor++ = '\r';
        *cursor++ = '\n';
    }
    std::memcpy(cursor, kPemFooter, sizeof(kPemFooter) - 1);
    cursor += sizeof(kPemFooter) - 1;
    *cursor = '\0';
    *length = static_cast<uint32_t>(textLength);
    return kErrorSuccess;
}

}  // namespace gardelin::Platform::CertificateStore
