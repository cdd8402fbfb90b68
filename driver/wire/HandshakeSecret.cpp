#include "driver/wire/HandshakeSecret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "driver/wire/Endpoints.h"
#include "platform/DirectoryCheck.h"
#include "platform/PathResolution.h"
#include "platform/Paths.h"

namespace gardelin::driver {

namespace {

// The secret of an installation that has not set its own. Both programs carry this same
// value; it is written here once and never anywhere else.
constexpr HandshakeSecret kBuiltInSecret = {
    0x1C, 0xB4, 0x67, 0x88, 0x25, 0x0B, 0xE6, 0x1A, 0x1D, 0xD6, 0xE3, 0xE4, 0x04, 0x7C, 0xE8, 0x7B,
    0x35, 0x7F, 0x84, 0x95, 0x22, 0x79, 0x88, 0xCA, 0xE5, 0xBE, 0x58, 0x87, 0x8A, 0x1C, 0xC8, 0x15,
};

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

int Refuse(int error, const std::string& path, const char* reason, std::string* refusal) {
    if (refusal != nullptr) *refusal = "Refusing handshake secret " + path + ": " + reason;
    return error;
}

}  // namespace

int LoadHandshakeSecret(HandshakeSecret* secret, std::string* refusal) {
    if (secret == nullptr) return EINVAL;
    if (refusal != nullptr) refusal->clear();
    const std::string path = HandshakeSecretPath();

    // The directory first: whoever can write into it can put their own secret there.
    int dirFd = -1;
    std::string directoryRefusal;
    const int dirError = Platform::OpenSecureDirectory(Platform::StateDir(), false, &dirFd, &directoryRefusal);
    if (dirError == ENOENT) {
        *secret = kBuiltInSecret;
        return 0;
    }
    if (dirError != 0) {
        if (refusal != nullptr) *refusal = "Refusing handshake secret " + path + ": " + directoryRefusal;
        return dirError;
    }
    const Descriptor directory(dirFd);

    // Non-blocking so a FIFO planted in its place cannot hold the start up; it is refused
    // below as not a regular file.
    const int fd = Platform::OpenNoLinks(directory.Get(), kHandshakeSecretFileName,
                                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            *secret = kBuiltInSecret;
            return 0;
        }
        if (error == ELOOP) return Refuse(ELOOP, path, "it is a symbolic link", refusal);
        return Refuse(error, path, "it cannot be opened", refusal);
    }
    const Descriptor file(fd);

    struct stat facts {};
    if (::fstat(file.Get(), &facts) != 0) return Refuse(errno, path, "it cannot be examined", refusal);
    if (!S_ISREG(facts.st_mode)) return Refuse(EINVAL, path, "it is not a regular file", refusal);
    if (facts.st_uid != ::geteuid()) return Refuse(EPERM, path, "it is owned by another user", refusal);
    if ((facts.st_mode & 077) != 0) return Refuse(EACCES, path, "it is open to group or others", refusal);
    if (facts.st_size != static_cast<off_t>(kHandshakeSecretSize)) {
        return Refuse(EINVAL, path, "it does not hold exactly 32 bytes", refusal);
    }

    HandshakeSecret read{};
    size_t done = 0;
    while (done < read.size()) {
        const ssize_t got = ::pread(file.Get(), read.data() + done, read.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            const int error = got < 0 ? errno : EINVAL;
            OPENSSL_cleanse(read.data(), read.size());
            return Refuse(error, path, "it cannot be read", refusal);
        }
        done += static_cast<size_t>(got);
    }
    *secret = read;
    OPENSSL_cleanse(read.data(), read.size());
    return 0;
}

bool ProofsEqual(const uint8_t* a, const uint8_t* b, size_t length) noexcept {
    if (length == 0) return true;
    if (a == nullptr || b == nullptr) return false;
    return CRYPTO_memcmp(a, b, length) == 0;
}

}  // namespace gardelin::driver
