// The mount tables of the machine's mount namespaces, watched so that a filesystem mounted
// after the driver started is marked as it appears, in whichever namespace it is mounted
// (a user's own mount namespace included).
//
// The driver's own namespace is watched from the start; another one from the first exec seen
// in it (LinuxExecCoverage names a process of it). A watched namespace keeps its mount table
// open (/proc/<pid>/mountinfo, which the kernel wakes with POLLPRI whenever the table changes),
// its root (an O_PATH descriptor of /proc/<pid>/root, through which its mount points are
// reached whatever the driver's own view) and a pidfd of one process in it. When that process
// ends another one of the namespace is looked for (a walk of /proc); with none left the
// namespace is let go, since its open table would keep its mounts alive.
//
// Each mount is decided once, when first seen (DecideMount): pseudo, network and user-space
// filesystems, the filesystem of the driver's sockets and overlays (for an exec of an overlay
// file the kernel opens its real file, which its own filesystem's mark holds) are never
// marked; any other is when the marks cover every local filesystem, or when it is mounted
// beneath a mount of a filesystem marked already. A mark is put through the mount point as
// the namespace reaches it, and only when the mount point still leads to that mount (not to
// one mounted over it since); a mount hidden that way is tried again at each change until it
// is reached or leaves. What is marked, and a mark the kernel refuses, are logged.
//
// How a mount is known: where the kernel lists a namespace's mounts by their unique ids
// (listmount and statmount, with the 64-bit id no later mount takes), by that id, so a
// filesystem unmounted and mounted again at the same point is a new mount; a change costs a
// list of ids and a look at the new ones only, whatever the size of the table. Elsewhere (an
// older kernel, or a namespace whose member sees only part of it from a root of its own) the
// namespace's mount table is read through, as a stream of any size, and a mount is known by its
// id, device and mount point together (all three can come back: docs/Limits.md). A namespace
// whose mounts cannot be read is logged.
//
// The driver's own namespace is decided at the start too: with narrowed marks a filesystem
// mounted beneath a mark before the driver (re)started is marked like a later one; with every
// local filesystem marked, the start marked them all already.
//
// Threads: one of its own reads the tables and marks; Watch may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/kernel/Kernel.h"
#include "driver/kernel/MountSelection.h"
#include "platform/Descriptor.h"
#include "platform/WakeEvent.h"

namespace gardelin::driver::kernel {

// The id of a process's mount namespace (unique while the machine runs), or 0. A kernel that
// does not tell it gives the namespace's inode number.
uint64_t MountNamespaceOf(uint32_t processId);

// Whether the mount `mount` of the namespace whose table is `table` is to be marked, given
// the devices ("major:minor") of the filesystems marked already and that of the driver's
// sockets.
bool DecideMount(const MountEntry& mount, const std::vector<MountEntry>& table,
                 const std::set<std::string>& markedDevices, bool coverAll, const std::string& socketDevice);

struct LinuxMountWatchOptions {
    // No mark path narrowed the marks: every local filesystem is marked.
    bool coverAll = false;
    // The devices ("major:minor") of the filesystems marked at the start.
    std::set<std::string> markedDevices;
    // Marks the filesystem of `mountPoint`, an O_PATH descriptor of the mount's root: 0, or
    // the errno of the refused mark.
    std::function<int(int mountPoint)> mark;
    // A filesystem that is never to be marked, or whose mark was refused: its device.
    std::function<void(dev_t device)> unmarked;
    // Called on the watch's thread after each reading of a namespace's mounts, `first` for the
    // first one once it is watched (tests change the namespace's mounts then).
    std::function<void(uint64_t mountNamespace, bool first)> readingDone;
    // Read the mount tables even where the kernel lists mounts by their unique ids (tests
    // take an older kernel's way with it).
    bool readTables = false;
};

// Whether this kernel lists another mount namespace's mounts by their unique ids.
bool KernelListsMounts();

class LinuxMountWatch {
public:
    LinuxMountWatch(Kernel& kernel, LinuxMountWatchOptions options);
    ~LinuxMountWatch();  // Stop
    LinuxMountWatch(const LinuxMountWatch&) = delete;
    LinuxMountWatch& operator=(const LinuxMountWatch&) = delete;

    // Watches the driver's own namespace (its mounts as they are now decided at once, and
    // only those beneath a mark logged) and starts the thread. 0, or the errno of the failing step with the
    // reason in `error`.
    int Start(std::string* error);
    void Stop();

    // The mount namespace of `processId` (`mountNamespace`, its id), watched from
    // now on: its table is read at once and every mount in it decided. A namespace watched
    // already is read again. Asked before Start, it is watched from the start.
    void Watch(uint32_t processId, uint64_t mountNamespace);

    // Namespaces watched now, and the devices marked so far (for tests).
    size_t Watched() const;

private:
    // A mount as a decision needs it: its parent (a key of the same kind), filesystem and type.
    struct Node {
        uint64_t parent = 0;
        std::string device;  // "major:minor"
        std::string type;
    };
    // A mount decided to be marked, and where it is.
    struct Candidate {
        uint64_t unique = 0;  // its unique id, 0 where the table was read
        std::string key;      // where the table was read: id, device and mount point
        std::string device;
        std::string type;
        std::string mountPoint;
    };
    struct Namespace {
        uint64_t id = 0;
        Platform::Descriptor table;
        Platform::Descriptor root;
        Platform::Descriptor member;  // pidfd of a process in it
        bool listed = false;          // its mounts are known by their unique ids
        std::map<uint64_t, Node> mounts;  // listed: every mount now, by unique id
        std::set<uint64_t> pending;       // listed: decided to be marked, not reached yet
        std::set<std::string> seen;   // read: the mounts decided (id, device, mount point)
        bool unreadable = false;      // told already that its mounts cannot be read
    };
    void Loop();
    // Opens what a namespace is watched by through process `processId`; false when the
    // process is gone or no longer in it.
    bool Adopt(uint32_t processId, uint64_t id, Namespace* space);
    // How a table is read: its first reading at the start (every mount only noted as
    // decided: the start marked them), a namespace's first reading once it is watched, or a
    // reading after a change.
    enum class ScanKind { Baseline, Adopted, Changed };
    // Takes the namespace's mounts and decides every one not decided yet.
    void Scan(Namespace& space, ScanKind kind);
    // The two ways: by unique ids, and by reading the table. False when the mounts could not
    // be read (`error`, the errno).
    bool ScanListed(Namespace& space, ScanKind kind, int* error);
    bool ScanTable(Namespace& space, ScanKind kind, int* error);
    // Marks what `candidates` hold; the keys of those whose mount point led elsewhere (tried
    // again at the next change) go to `hidden`.
    void MarkAll(Namespace& space, ScanKind kind, const std::vector<Candidate>& candidates,
                 std::vector<size_t>* hidden);
    // Whether a mount in `space` is to be marked, its ancestors found in `nodes`.
    bool Decide(uint64_t key, const Node& node, const std::map<uint64_t, Node>& nodes) const;
    // A process in the namespace `id` (a walk of /proc), or 0 when none is left.
    static uint32_t MemberOf(uint64_t id);
    // After its member ended: a pidfd of another process of it; false when none is left.
    bool ReplaceMember(Namespace& space);
    void AddToWait(const Namespace& space);

    Kernel& kernel_;
    LinuxMountWatchOptions options_;
    std::string socketDevice_;
    Platform::Descriptor wait_;  // epoll
    Platform::WakeEvent stop_;
    Platform::WakeEvent requested_;
    std::thread thread_;
    std::atomic<bool> started_{false};

    mutable std::mutex lock_;
    std::deque<std::pair<uint32_t, uint64_t>> requests_;
    size_t watched_ = 0;
    // The loop thread's own.
    std::map<uint64_t, std::unique_ptr<Namespace>> namespaces_;
    std::set<std::string> markedDevices_;
};

}  // namespace gardelin::driver::kernel
