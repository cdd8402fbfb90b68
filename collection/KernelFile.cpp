#include "collection/KernelFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "foundation/Strings.h"

namespace gardelin::KernelFile {

bool PathOf(int file, std::u16string* path) {
    if (file < 0 || path == nullptr) return false;
    // The facts the kernel holds, without a sync: a file a user's server answers for (FUSE)
    // would wait on that server for a stat (platform/ServedFiles.h).
    struct statx facts {};
    if (::statx(file, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_NLINK, &facts) != 0 ||
        !(S_ISREG(facts.stx_mode) || S_ISDIR(facts.stx_mode)))
        return false;
    char link[48];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", file);
    char target[PATH_MAX + 1];
    const ssize_t length = ::readlink(link, target, sizeof(target));
    // A link as long as the buffer may have been cut: no path rather than a wrong one.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(target) || target[0] != '/') return false;
    std::string_view name(target, static_cast<size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    if (facts.stx_nlink == 0 && name.size() > kDeleted.size() && name.ends_with(kDeleted))
        name.remove_suffix(kDeleted.size());
    *path = Strings::FileNameToWide(name);
    return true;
}

std::u16string DocumentPath(std::u16string_view recordPath, bool cut, int file) {
    std::u16string full;
    if (PathOf(file, &full)) return full;
    std::u16string shown(recordPath);
    if (cut) shown.append(kCutMark);
    return shown;
}

bool IsMarkedCut(std::u16string_view path) {
    return path.ends_with(kCutMark);
}

}  // namespace gardelin::KernelFile
