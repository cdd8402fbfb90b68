#include "collection/LiveStart.h"

#include <sys/stat.h>

#include <utility>

#include "foundation/Strings.h"

namespace gardelin::LiveStart {

namespace {

template <typename Reader>
Shown CompareRead(const Reader& reader, uint64_t creationTime, const std::u16string& imagePath,
                  Platform::ProcStat* seen) {
    Platform::ProcStat stat;
    if (!reader.Stat(&stat)) return Shown::kGone;
    if (Platform::StartTicksToFileTime(stat.startTicks) != creationTime) return Shown::kOther;
    // The driver names the image through the reversible mapping: an image whose name is not
    // UTF-8 is the same file here too.
    std::string image;
    if (!reader.Exe(&image)) return Shown::kGone;
    if (seen != nullptr) *seen = std::move(stat);
    return Strings::FileNameToWide(image) == imagePath ? Shown::kThisStart : Shown::kCaller;
}

struct ByPid {
    uint32_t pid;
    bool Stat(Platform::ProcStat* out) const { return pid != 0 && Platform::ReadStat(pid, out); }
    bool Exe(std::string* out) const { return Platform::ReadExePath(pid, out); }
};

struct ByDirectory {
    const Platform::ProcessDirectory& process;
    bool Stat(Platform::ProcStat* out) const { return process.ReadStat(out); }
    bool Exe(std::string* out) const { return process.ReadExePath(out); }
};

}  // namespace

Shown Compare(uint32_t pid, uint64_t creationTime, const std::u16string& imagePath, Platform::ProcStat* seen) {
    return CompareRead(ByPid{pid}, creationTime, imagePath, seen);
}

Shown Compare(const Platform::ProcessDirectory& process, uint64_t creationTime, const std::u16string& imagePath,
              Platform::ProcStat* seen) {
    return CompareRead(ByDirectory{process}, creationTime, imagePath, seen);
}

bool ShowsStartsUser(Shown shown, const std::u16string& imagePath, uint32_t imageMode) {
    if (shown == Shown::kThisStart) return true;
    if (shown != Shown::kCaller || imagePath.empty()) return false;
    // A link is followed to the program it starts.
    if (imageMode != 0 && !S_ISLNK(imageMode)) return (imageMode & S_ISUID) == 0;
    std::string path;
    if (Strings::WideToFileName(imagePath, &path) != Status::Success) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_ISUID) == 0;
}

}  // namespace gardelin::LiveStart
