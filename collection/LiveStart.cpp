#include "collection/LiveStart.h"

#include <sys/stat.h>

#include <utility>

#include "collection/ImageVersionCache.h"
#include "foundation/Strings.h"
#include "platform/LastError.h"

namespace gardelin::LiveStart {

namespace {

// A failed read of a process's /proc files: the process is gone (or its pid taken), or
// something else kept it from being read.
UserRead FailedRead() {
    return Platform::GetLastError() == Platform::kErrorInvalidParameter ? UserRead::kEnded : UserRead::kFailed;
}

}  // namespace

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

bool ShowsStartsUser(Shown shown, const std::u16string& imagePath, uint32_t imageMode) {
    if (shown == Shown::kThisStart) return true;
    if (shown != Shown::kCaller || imagePath.empty()) return false;
    // A link is followed to the program it starts.
    if (imageMode != 0 && !S_ISLNK(imageMode)) return (imageMode & S_ISUID) == 0;
    // One a user's server answers for is not examined: its stat could wait on the server.
    std::string path;
    if (ServedPath(imagePath) || Strings::WideToFileName(imagePath, &path) != Status::Success) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_ISUID) == 0;
}

UserRead ReadStartsUser(uint32_t pid, uint64_t creationTime, const std::u16string& imagePath, uint32_t imageMode,
                        uint32_t* effectiveUid) {
    Platform::ProcessRef process;
    process.pid = pid;
    process.open = true;
    // A time not made from start ticks names no process /proc can show.
    if (pid == 0 || effectiveUid == nullptr || !Platform::FileTimeToStartTicks(creationTime, &process.startTicks))
        return UserRead::kNotShown;
    // Before the exec has run the pid shows its caller, whose user is the start's unless the
    // image is set-user-ID.
    const bool callerShowsUser = ShowsStartsUser(Shown::kCaller, imagePath, imageMode);
    std::string image;
    if (!callerShowsUser && !Platform::ReadExePath(pid, &image)) return FailedRead();
    if (!Platform::ReadEffectiveUid(pid, effectiveUid)) return FailedRead();
    // Read last: a process that held the pid with the start's time at this point held it
    // when the reads above were made, since the start came before them. A zombie has no user
    // left to show.
    if (!Platform::StillSame(process)) return FailedRead();
    if (!callerShowsUser && Strings::FileNameToWide(image) != imagePath) return UserRead::kNotShown;
    return UserRead::kRead;
}

}  // namespace gardelin::LiveStart
