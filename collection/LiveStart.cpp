#include "collection/LiveStart.h"

#include <sys/stat.h>

#include <utility>

#include "foundation/Strings.h"

namespace gardelin::LiveStart {

Shown Compare(uint32_t pid, uint64_t creationTime, const std::u16string& imagePath, Platform::ProcStat* seen) {
    Platform::ProcStat stat;
    if (pid == 0 || !Platform::ReadStat(pid, &stat)) return Shown::kGone;
    if (Platform::StartTicksToFileTime(stat.startTicks) != creationTime) return Shown::kOther;
    // The driver names the image through the reversible mapping: an image whose name is not
    // UTF-8 is the same file here too.
    std::string image;
    if (!Platform::ReadExePath(pid, &image)) return Shown::kGone;
    if (seen != nullptr) *seen = std::move(stat);
    return Strings::FileNameToWide(image) == imagePath ? Shown::kThisStart : Shown::kCaller;
}

bool ShowsStartsUser(Shown shown, const std::u16string& imagePath) {
    if (shown == Shown::kThisStart) return true;
    if (shown != Shown::kCaller) return false;
    std::string path;
    if (imagePath.empty() || Strings::WideToFileName(imagePath, &path) != Status::Success) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_ISUID) == 0;
}

}  // namespace gardelin::LiveStart
