// The file routines of Crypto: AES-256-CBC to and from a file, and XOR scrambling of a
// whole file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/Buffer.h"
#include "foundation/Crypto.h"
#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Utils.h"

namespace gardelin::Crypto {

namespace {

constexpr char kLogSource[] = "Crypto";

// XorFile moves the file through memory in pieces of this size.
constexpr size_t kXorChunkSize = size_t{1} << 20;
constexpr int kTemporaryNameAttempts = 16;

// A new, exclusively created file beside `native` (same directory, so the final rename
// stays on one file system) with a random name. On success *temporaryPath names it.
Status CreateTemporaryBeside(const std::string& native, File* file, Unicode* temporaryPath) {
    const size_t slash = native.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : native.substr(0, slash == 0 ? 1 : slash);
    Status status = Status::AlreadyExists;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && status == Status::AlreadyExists; ++attempt) {
        uint8_t random[8];
        status = RandomBytes(random, sizeof(random));
        if (status != Status::Success) return status;
        char name[40];
        std::snprintf(name, sizeof(name), ".cgx-%02x%02x%02x%02x%02x%02x%02x%02x.tmp", random[0], random[1],
                      random[2], random[3], random[4], random[5], random[6], random[7]);
        *temporaryPath = Unicode(directory + (directory.back() == '/' ? "" : "/") + name);
        status = file->CreateNew(*temporaryPath, FileAccess::Write, 0600, FileShare::Read);
    }
    return status;
}

// Copies the source through the XOR into the temporary file. The key position follows the
// file offset, so the result does not depend on the chunk size.
Status ScrambleInto(std::string_view key, File* source, uint64_t expectedSize, File* target) {
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kXorChunkSize]);
    if (!chunk) return GLOG_FAIL(Status::OutOfMemory);
    uint64_t processed = 0;
    for (;;) {
        const int32_t got = source->Read(chunk.get(), kXorChunkSize, true);
        if (got < 0) return GLOG_FAIL(Status::IoError);
        if (got == 0) break;
        const size_t count = static_cast<size_t>(got);
        const size_t offset = static_cast<size_t>(processed % key.size());
        for (size_t i = 0, k = offset; i < count; ++i) {
            chunk[i] ^= static_cast<uint8_t>(key[k]);
            if (++k == key.size()) k = 0;
        }
        if (target->Write(chunk.get(), count, true) != got) return GLOG_FAIL(Status::IoError);
        processed += count;
    }
    // A file that shrank while it was read is not scrambled from a partial copy. One that
    // grew has been scrambled whole, so nothing of it is lost by the rename.
    if (processed < expectedSize) return GLOG_FAIL(Status::IoError);
    return Status::Success;
}

}  // namespace

Status EncryptToFile(const uint8_t* key, const uint8_t* iv, const Buffer& plain, const Unicode& path) {
    if (Utils::PathExists(path)) return GLOG_FAIL(Status::AlreadyExists);

    Buffer cipher;
    Status status = Aes256CbcEncrypt(key, iv, plain, &cipher);
    if (status != Status::Success) return status;

    // Created exclusively and private: an existing file or link planted under the name is
    // refused rather than written through.
    File file;
    status = file.CreateNew(path, FileAccess::Write, 0600, FileShare::Read);
    if (status != Status::Success) return status;
    const int32_t written = file.WriteBuffer(cipher, true);
    file.Close();
    if (written < 0 || static_cast<size_t>(written) != cipher.Size()) {
        // A truncated record could never be decrypted; it must not stand in for one.
        (void)File::Delete(path);  // the write failure is the one reported
        return GLOG_FAIL(Status::IoError);
    }
    return Status::Success;
}

Status DecryptFile(const uint8_t* key, const uint8_t* iv, const Unicode& path, Buffer* out) {
    if (!Utils::PathExists(path)) return GLOG_FAIL(Status::NotFound);
    File file;
    Status status = file.Open(path, FileAccess::Read, false, FileShare::Read);
    if (status != Status::Success) return status;
    Buffer cipher;
    status = file.ReadAll(&cipher, false, kDecryptFileLimit);
    if (status != Status::Success) return status;
    file.Close();
    return Aes256CbcDecrypt(key, iv, cipher, out);
}

Status XorFile(std::string_view key, const Unicode& path) {
    if (key.empty()) return GLOG_FAIL(Status::InvalidParameter);
    if (!Utils::PathExists(path)) return GLOG_FAIL(Status::InvalidParameter);

    // Opened for writing too, as scrambling in place needs: a file the caller may not
    // change is refused before any work is done.
    File source;
    Status status = source.Open(path, FileAccess::ReadWrite, false, FileShare::Read);
    if (status != Status::Success) return status;
    struct stat st {};
    if (::fstat(source.GetHandle(), &st) != 0) return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    if (!S_ISREG(st.st_mode)) return GLOG_FAIL(Status::InvalidFile);
    uint64_t size = 0;
    status = source.GetSize(&size);
    if (status != Status::Success) return status;
    if (size == 0) return Status::Success;

    std::string native;
    status = File::ToNativePath(path, &native);
    if (status != Status::Success) return GLOG_FAIL(status);
    File target;
    Unicode temporaryPath;
    status = CreateTemporaryBeside(native, &target, &temporaryPath);
    if (status != Status::Success) return status;

    status = ScrambleInto(key, &source, size, &target);
    if (status == Status::Success) {
        // The scrambled file takes the original's place, so it keeps its permissions and,
        // where this process may set them, its owner and group.
        const int fd = target.GetHandle();
        if (::fchmod(fd, st.st_mode & 07777) != 0) {
            GLOG_ERRNO_STATUS(Status::IoError, errno);
            status = Status::IoError;
        } else if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
                   ::fchown(fd, st.st_uid, st.st_gid) != 0) {
            GLOG(Logging::Debug, "Scrambled file keeps the agent as its owner");
        }
        if (status == Status::Success && ::fsync(fd) != 0) {
            GLOG_ERRNO_STATUS(Status::IoError, errno);
            status = Status::IoError;
        }
    }
    target.Close();
    source.Close();
    if (status == Status::Success) status = File::Rename(temporaryPath, path, true);
    if (status != Status::Success) {
        (void)File::Delete(temporaryPath);  // the first failure is the one reported
        return status;
    }
    return Status::Success;
}

}  // namespace gardelin::Crypto
