// LiveStart: whether what /proc shows of a pid belongs to a process start the agent was told
// of. The driver asks about an exec before it runs: until it has run, and for good when it
// was refused, /proc/<pid> shows the program that asked for it (its image, command line,
// working directory and, for a set-user-ID image, its user). Facts read there are the
// start's only once the pid runs the start's image since the start's time.
#pragma once
#include <cstdint>
#include <string>

#include "platform/ProcFs.h"

namespace gardelin::LiveStart {

enum class Shown {
    kThisStart,  // the pid runs the start's image and started at the start's time
    kCaller,     // the same process runs another program: the caller of a held or refused
                 // exec (or one that has exec'd again since)
    kOther,      // another process holds the pid now
    kGone,       // no such process any more (or /proc cannot be read)
};

// What /proc shows of `pid` compared with a start whose record gives `creationTime` (file
// time, as the driver writes it) and `imagePath`. `seen` (when given) receives the stat line
// read for it, for a caller that would read it next (Platform::OpenProcessFromStat): filled
// for kThisStart and kCaller, whose start time is the record's.
Shown Compare(uint32_t pid, uint64_t creationTime, const std::u16string& imagePath,
              Platform::ProcStat* seen = nullptr);
// Whether the user /proc shows (as `shown`) is the start's: its own once it runs, or the
// caller's before, since an exec changes the effective user only for a set-user-ID image (an
// image that cannot be examined counts as one).
// `imageMode` is the image's st_mode as the caller has just read it without following a
// link, when it has (0: not read); otherwise the image is examined here, unless a user's
// server answers for it (ServedPath): that one counts as not examinable.
bool ShowsStartsUser(Shown shown, const std::u16string& imagePath, uint32_t imageMode = 0);

// The effective user of a start as /proc shows it, read only when it is the start's
// (ShowsStartsUser): the owner of the process's /proc directory, then its stat line, whose
// start time (the record's) tells that the pid held the start's process, not yet ended, all
// along. Which program it runs is asked
// (its image link, read first) only when the exec may change the user: a set-user-ID image,
// or one that cannot be examined. `imageMode` as for ShowsStartsUser.
enum class UserRead {
    kRead,     // *effectiveUid is the start's
    kNotShown, // the pid shows the caller of a set-user-ID image's exec
    kEnded,    // the start's process is no longer there (ended, or its pid taken)
    kFailed,   // /proc could not be read for another reason
};
UserRead ReadStartsUser(uint32_t pid, uint64_t creationTime, const std::u16string& imagePath, uint32_t imageMode,
                        uint32_t* effectiveUid);

}  // namespace gardelin::LiveStart
