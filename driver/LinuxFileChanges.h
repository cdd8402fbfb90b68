// The real machine's file changes reported to the agent as file-modification records, in
// place of the minifilter's write and cleanup paths (which the simulation still drives).
//
// A notification-class fanotify group with directory-entry reporting (each event names its
// directory by file handle plus the entry's name, and hands out no descriptor of the file)
// marks whole filesystems for creates, writes, closes after writing, deletes and renames.
// Nothing is held: a close cannot be held back on Linux, so every record is asynchronous.
//
// What is reported, per file (keyed by its directory's handle and its name, so the tracking
// costs no path lookup on the busy write path):
//   - created and then closed after writing: action 0, the creator as the process;
//   - written and closed (not created in this run): action 1, the last writer as the
//     process, once per close after writing; a file whose type bits stay 1 (no class by its
//     extension, no "MZ" header) is not reported for a plain modification, as on the
//     minifilter path;
//   - deleted: action 2;
//   - renamed: action 3, the new name with the old one as the second name; the file's
//     tracking follows it to its new name.
// The name is the full path: the directory opened by handle (open_by_handle_at on the
// mount, O_PATH) and read back from /proc/self/fd, plus the entry's name. Type bits come from
// the name's extension; at a close after writing, a file whose bits lack the executable one
// has its first two bytes read as the minifilter's cleanup reads them: "MZ" adds the
// executable bit (and the watched one under fileOpenMode), a file that cannot be read gets
// handle flag 0x40. That read goes through a descriptor opened on the file's own handle from
// the event (the group reports it beside the directory's), never by path, so a name swapped
// since cannot point it at another file. Parent and session come from the process table (0
// when it does not know the process).
//
// Skipped: the connected agent, this program itself (its own log writes would feed back),
// processes the agent trusts with bit 0x4000, everything while fileWriteEvents is off.
// Pseudo filesystems and the filesystem of the driver's sockets are never marked.
//
// Threads: Start and Stop belong to one owner thread; one thread reads the group and owns
// the tracking state.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "driver/DriverSettings.h"
#include "driver/Messaging.h"
#include "driver/ProcessTable.h"
#include "driver/kernel/Kernel.h"
#include "platform/Descriptor.h"
#include "platform/WakeEvent.h"

namespace gardelin::driver {

struct LinuxFileChangesOptions {
    // Paths whose whole filesystems are watched; none watches nothing.
    std::vector<std::string> markPaths;
};

// The most files tracked at once (created or written and not yet closed). Past it a new
// file goes untracked rather than letting a flood of writers grow the driver without bound.
inline constexpr size_t kMaxTrackedFiles = 65536;

class LinuxFileChanges {
public:
    LinuxFileChanges(kernel::Kernel& kernel, DriverSettings& settings, ProcessTable& processes,
                     Messaging& messaging, LinuxFileChangesOptions options);
    ~LinuxFileChanges();  // Stop
    LinuxFileChanges(const LinuxFileChanges&) = delete;
    LinuxFileChanges& operator=(const LinuxFileChanges&) = delete;

    // Opens the group, marks the filesystems and starts the reading thread. 0, or the errno
    // of the failing step with the reason in `error` (nothing left open). A pseudo
    // filesystem or the sockets' filesystem is skipped with a debugger line, not a failure.
    int Start(std::string* error);
    // Ends the reading thread promptly and closes every descriptor.
    void Stop();

    // The paths actually marked.
    std::vector<std::string> Marked() const { return marked_; }
    // Files tracked right now (created or written, not yet closed).
    size_t Tracked() const { return trackedCount_.load(); }

private:
    struct FileState {
        bool created = false;
        bool written = false;
        uint32_t creator = 0;
        uint32_t lastWriter = 0;
    };
    // One directory entry as an event names it.
    // Copies, not views: the first half of a rename may wait for a later read.
    struct Entry {
        std::string fsid;
        std::string handle;  // struct file_handle: bytes, type, handle bytes
        std::string name;
        std::string Key() const { return fsid + handle + '\0' + name; }
    };
    // The first half of a rename on kernels without FAN_RENAME.
    struct PendingMove {
        uint32_t processId = 0;
        Entry entry;
        std::string key;
    };

    void ReadLoop();
    void HandleBuffer(std::span<const uint8_t> buffer);
    void HandleEvent(uint64_t mask, uint32_t processId, std::span<const uint8_t> info);
    bool Skipped(uint32_t processId) const;
    // typeBits 0: from the entry's name.
    void Report(uint32_t action, uint32_t processId, const Entry& entry, const Entry* oldEntry,
                uint32_t typeBits = 0, uint32_t handleFlags = 0);
    // The type bits of a file closed after writing: its name's, plus what its header says
    // (Entry::object is the file's own handle). Sets kHandleHeaderUnreadable in *handleFlags
    // when the header cannot be read.
    uint32_t ClosedFileTypeBits(const Entry& entry, const std::string& object, uint32_t* handleFlags) const;
    // The marked mount of a filesystem id (the first one when none matches); -1 without mounts.
    int MountFor(const std::string& fsid) const;
    // The full path of an entry; empty when its directory cannot be opened by its handle.
    std::string PathOf(const Entry& entry) const;
    FileState* Track(const std::string& key);

    kernel::Kernel& kernel_;
    DriverSettings& settings_;
    ProcessTable& processes_;
    Messaging& messaging_;
    LinuxFileChangesOptions options_;
    std::vector<std::string> marked_;
    struct Mount {
        Platform::Descriptor fd;
        std::vector<uint8_t> fsid;
    };
    std::vector<Mount> mounts_;
    Platform::Descriptor group_;
    Platform::WakeEvent stop_;
    uint32_t ownProcessId_ = 0;
    std::thread reader_;
    std::map<std::string, FileState> files_;  // the reading thread's own
    std::atomic<size_t> trackedCount_{0};
    std::optional<PendingMove> pendingMove_;
    std::vector<uint64_t> buffer_;  // the reads' buffer, 8-byte aligned for the event masks
    bool overflowLogged_ = false;
};

}  // namespace gardelin::driver
