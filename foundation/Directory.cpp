#include "foundation/Directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "foundation/File.h"
#include "foundation/Logging.h"
#include "platform/FileOpen.h"
#include "platform/PathResolution.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "Dir";

std::string Join(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

Status Dir::List(const Unicode& directory, std::vector<Unicode>* out, bool filesOnly) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string native;
    if (File::ToNativePath(directory, &native) != Status::Success) return GLOG_FAIL(Status::InvalidFile);
    if (native.size() > 1 && native.back() == '/') native.pop_back();

    // Reached without following any link along the path, as every path of the file layer.
    const int fd =
        Platform::OpenNoLinks(AT_FDCWD, native, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK, 0);
    DIR* stream = fd < 0 ? nullptr : ::fdopendir(fd);
    if (stream == nullptr) {
        const int err = errno;
        Platform::CloseFile(fd);
        return GLOG_FAIL_ERRNO(Status::InvalidFile, err);
    }
    std::vector<Unicode> found;
    while (struct dirent* entry = ::readdir(stream)) {
        if (IsDotOrDotDot(entry->d_name)) continue;
        if (filesOnly) {
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
                }
            }
            if (type == DT_DIR || type == DT_LNK) continue;
        }
        found.emplace_back(Join(native, entry->d_name));
    }
    ::closedir(stream);
    for (Unicode& entry : found) out->push_back(std::move(entry));
    return Status::Success;
}

}  // namespace gardelin
