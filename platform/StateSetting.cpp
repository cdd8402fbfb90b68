#include "platform/StateSetting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Descriptor.h"
#include "platform/DirectoryCheck.h"
#include "platform/PathResolution.h"
#include "platform/Paths.h"

namespace gardelin::Platform {
namespace {

Errno Refuse(Errno error, const char* what, const std::string& path, const std::string& reason, std::string* refusal) {
    if (refusal != nullptr) *refusal = std::string("Refusing ") + what + " " + path + ": " + reason;
    return error;
}

}  // namespace

Errno ReadStateSetting(const char* fileName, const char* what, size_t maxBytes, std::string* content,
                     std::string* refusal) {
    if (fileName == nullptr || what == nullptr || content == nullptr) return EINVAL;
    if (refusal != nullptr) refusal->clear();
    content->clear();
    const std::string directoryPath = StateDir();
    const std::string path = directoryPath + "/" + fileName;

    // The directory first: whoever can write into it can put their own setting there.
    int dirFd = -1;
    std::string directoryRefusal;
    const Errno dirError = OpenSecureDirectory(directoryPath, false, &dirFd, &directoryRefusal);
    if (dirError == ENOENT) return ENOENT;
    if (dirError != 0) return Refuse(dirError, what, path, directoryRefusal, refusal);
    const Descriptor directory(dirFd);

    const int fd = OpenNoLinks(directory.Get(), fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return ENOENT;
        if (error == ELOOP) return Refuse(ELOOP, what, path, "it is a symbolic link", refusal);
        return Refuse(error, what, path, "it cannot be opened", refusal);
    }
    const Descriptor file(fd);

    struct stat facts {};
    if (::fstat(file.Get(), &facts) != 0) return Refuse(errno, what, path, "it cannot be examined", refusal);
    if (!S_ISREG(facts.st_mode)) return Refuse(EINVAL, what, path, "it is not a regular file", refusal);
    if (facts.st_uid != ::geteuid()) return Refuse(EPERM, what, path, "it is owned by another user", refusal);
    if ((facts.st_mode & 077) != 0) return Refuse(EACCES, what, path, "it is open to group or others", refusal);

    content->resize(maxBytes + 1);
    size_t done = 0;
    while (done < content->size()) {
        const ssize_t got = ::pread(file.Get(), content->data() + done, content->size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            content->clear();
            return Refuse(error, what, path, "it cannot be read", refusal);
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    content->resize(done);
    return 0;
}

}  // namespace gardelin::Platform
