// The programs an emulator opens later: a start that a binary format's handler runs (a
// Windows program run by a user's emulator, say) is judged while it is held, by the image the
// exec named; but the handler is only given that name (or a descriptor), and opens the
// program by it once it runs, when the kernel no longer keeps writers off the image. Other
// bytes put there meanwhile (written over the image, or a file renamed over its name) would
// run under the handler unjudged.
//
// So while such a start lives, this watch
// - keeps writers off the image it was judged by: a read lease that is not given up at a break
//   (platform/FileLease.h), so a writer waits in its open (at most the kernel's
//   lease-break-time) instead of changing the bytes judged; and
// - judges what the start, or any process it made, opens at the image (an inode mark) or by a
//   name in the image's directory (a mark on the directory for its children: a file renamed
//   over the name is a new inode there), from a fanotify permission group of its own
//   (FAN_OPEN_PERM). Opens by other processes are let go at once; a file that must not run is
//   refused (EPERM) and the start ended with what it made (`end`).
// Marks are shared by the starts that watch the same object and removed with the last of them.
//
// Threads: Start and Stop belong to one owner thread; Watch and Forget any thread; `blocked`
// and `end` are called on the group's workers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "driver/kernel/Kernel.h"
#include "driver/kernel/PermissionGroup.h"
#include "platform/Descriptor.h"

namespace gardelin::driver::kernel {

struct EmulatedImagesOptions {
    // Whether the file `fd` (with its attributes) that process `opener` opens must not run.
    std::function<bool(uint32_t opener, int fd, const struct stat& facts)> blocked;
    // Ends the watched start `watched` with what it made: `opener` opened `path`, which must
    // not run.
    std::function<void(uint32_t watched, uint32_t opener, const std::string& path)> end;
    // The agent's process (its opens are let go at once); 0 when none.
    std::function<uint32_t()> agentProcessId;
};

class EmulatedImages {
public:
    // Starts watched at once; past it, Watch refuses.
    static constexpr size_t kMaxWatched = 4096;
    // Descriptors kept per start of the files it opened and were judged (their leases).
    static constexpr size_t kMaxOpenedKept = 16;
    // How many parents up an opener is looked for among the watched starts.
    static constexpr int kLineageDepth = 16;

    EmulatedImages(Kernel& kernel, EmulatedImagesOptions options);
    ~EmulatedImages();  // Stop
    EmulatedImages(const EmulatedImages&) = delete;
    EmulatedImages& operator=(const EmulatedImages&) = delete;

    // 0, or the errno of the group that could not be opened (with the reason in `error`).
    int Start(std::string* error);
    // Lets every held open go and removes every mark.
    void Stop();

    // Watches the start `processId` (started at `startTicks`, clock ticks since boot) run by a
    // handler: `image` is the image it was judged by (a readable descriptor), `directory` an
    // O_PATH descriptor of the directory its name lies in as the process reaches it (-1: the
    // name is a descriptor's, no directory). True when watched; false, with the reason in
    // `why`, when it cannot be (too many watched, or a mark refused).
    bool Watch(uint32_t processId, uint64_t startTicks, int image, int directory, std::string* why);
    // The start ended (or the process runs something else): its watch goes.
    void Forget(uint32_t processId);
    size_t WatchedForTesting();

private:
    using Key = std::pair<dev_t, ino_t>;
    struct Mark {
        Platform::Descriptor object;  // O_PATH
        bool children = false;
        uint32_t users = 0;
    };
    struct Watched {
        uint64_t startTicks = 0;
        std::vector<Key> marks;
        std::vector<Platform::Descriptor> kept;  // the leased image, and files judged since
    };
    uint32_t Decide(const HeldEvent& held);
    // The watched start `processId` is, or descends from; 0 when none.
    uint32_t WatchedLineage(uint32_t processId);
    // Under lock_: adds a user to the mark of `object` (a new mark when none); 0 or the errno.
    int MarkLocked(int object, bool children, Key* key);
    void UnmarkLocked(const Key& key);
    void ForgetLocked(std::map<uint32_t, Watched>::iterator entry);
    // Under lock_: forgets the starts whose process has gone unnoticed.
    void SweepLocked();

    Kernel& kernel_;
    EmulatedImagesOptions options_;
    PermissionGroup group_;
    std::mutex lock_;
    bool started_ = false;  // under lock_
    std::map<Key, Mark> marks_;
    std::map<uint32_t, Watched> watched_;
};

}  // namespace gardelin::driver::kernel
