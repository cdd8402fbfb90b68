#include "driver/kernel/LinuxMountWatch.h"
#include "driver/kernel/ServedImages.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "driver/kernel/LinuxProcessFeed.h"
#include "platform/NamedThread.h"

namespace gardelin::driver::kernel {

namespace {

// What the loop's wait reports: the stop, a request, or (with the namespace's id above these
// bits) its table or its member.
constexpr uint64_t kStopTag = 0;
constexpr uint64_t kRequestTag = 1;
constexpr uint64_t kTableTag = 2;
constexpr uint64_t kMemberTag = 3;
constexpr int kTagBits = 2;
// How far up a mount's parents are followed.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxTableBytes = 16u << 20;
// Namespaces told of and not looked at yet (as many as the exec program's table remembers).
constexpr size_t kMaxRequests = 4096;
// NS_GET_MNTNS_ID of <linux/nsfs.h>, newer than this build's headers.
constexpr unsigned long kGetMountNamespaceId = _IOR(0xb7, 0x5, uint64_t);

std::string DeviceText(dev_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

dev_t DeviceOf(const std::string& text) {
    unsigned majorNumber = 0, minorNumber = 0;
    if (std::sscanf(text.c_str(), "%u:%u", &majorNumber, &minorNumber) != 2) return 0;
    return makedev(majorNumber, minorNumber);
}

int OpenPidFd(uint32_t processId) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
}

// The whole of a /proc text file through its descriptor, read from its start.
bool ReadWhole(int fd, std::string* text) {
    text->clear();
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (text->size() + static_cast<size_t>(got) > kMaxTableBytes) return false;
        text->append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace

uint64_t MountNamespaceOf(uint32_t processId) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%u/ns/mnt", processId);
    const Platform::Descriptor space(::open(path, O_RDONLY | O_CLOEXEC));
    if (!space.Valid()) return 0;
    uint64_t id = 0;
    if (::ioctl(space.Get(), kGetMountNamespaceId, &id) == 0 && id != 0) return id;
    struct stat facts {};
    return ::fstat(space.Get(), &facts) == 0 ? static_cast<uint64_t>(facts.st_ino) : 0;
}

bool DecideMount(const MountEntry& mount, const std::vector<MountEntry>& table,
                 const std::set<std::string>& markedDevices, bool coverAll, const std::string& socketDevice) {
    if (IsPseudoFilesystem(mount.type) || IsRemoteOrFuseFilesystem(mount.type) || mount.type == "overlay")
        return false;
    if (!socketDevice.empty() && mount.device == socketDevice) return false;
    if (coverAll) return true;
    // Beneath a mount of a marked filesystem.
    const MountEntry* current = &mount;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        const MountEntry* parent = nullptr;
        for (const MountEntry& entry : table) {
            if (entry.id == current->parentId && &entry != current) {
                parent = &entry;
                break;
            }
        }
        if (parent == nullptr) return false;
        if (markedDevices.count(parent->device) != 0) return true;
        current = parent;
    }
    return false;
}

LinuxMountWatch::LinuxMountWatch(Kernel& kernel, LinuxMountWatchOptions options)
    : kernel_(kernel), options_(std::move(options)), markedDevices_(options_.markedDevices) {}

LinuxMountWatch::~LinuxMountWatch() {
    Stop();
}

size_t LinuxMountWatch::Watched() const {
    std::lock_guard guard(lock_);
    return watched_;
}

int LinuxMountWatch::Start(std::string* error) {
    if (started_) return EALREADY;
    socketDevice_ = SocketFilesystemDevice();
    auto fail = [&](int code, const char* what) {
        *error = std::string(what) + ": " + std::strerror(code);
        wait_.Reset();
        stop_.Close();
        requested_.Close();
        namespaces_.clear();
        return code;
    };
    if (!stop_.Open() || !requested_.Open()) return fail(errno, "eventfd");
    wait_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!wait_.Valid()) return fail(errno, "epoll_create1");
    for (const auto& [fd, tag] : {std::pair{stop_.Fd(), kStopTag}, std::pair{requested_.Fd(), kRequestTag}}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag;
        if (::epoll_ctl(wait_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) return fail(errno, "epoll_ctl");
    }
    const uint32_t self = static_cast<uint32_t>(::getpid());
    auto own = std::make_unique<Namespace>();
    const uint64_t id = MountNamespaceOf(self);
    if (id == 0 || !Adopt(self, id, own.get()))
        return fail(errno != 0 ? errno : ENOENT, "the driver's mount table");
    // What is mounted now, the start has decided. The table is waited for before it is read
    // (see Loop): a mount in between is then either read or waited for.
    AddToWait(*own);
    Scan(*own, ScanKind::Baseline);
    namespaces_[id] = std::move(own);
    {
        std::lock_guard guard(lock_);
        watched_ = 1;
        // Under the lock Watch takes: a namespace told of from now on signals, and those
        // told of before are looked at first.
        started_ = true;
        if (!requests_.empty()) (void)requested_.Signal();
    }
    thread_ = Platform::StartNamedThread("MountWatch", [this] { Loop(); });
    return 0;
}

void LinuxMountWatch::Stop() {
    {
        // Under the lock Watch takes: no Watch signals the wake once it is closed.
        std::lock_guard guard(lock_);
        if (!started_.exchange(false)) return;
    }
    (void)stop_.Signal();
    Platform::JoinIfStarted(thread_);
    namespaces_.clear();
    wait_.Reset();
    stop_.Close();
    requested_.Close();
}

void LinuxMountWatch::Watch(uint32_t processId, uint64_t mountNamespace) {
    // A namespace is told of once, at its first exec: one told before the start (the exec
    // records may flow first) is kept for it, never dropped.
    std::lock_guard guard(lock_);
    // A watch that never starts keeps no more than the kernel's table of namespaces holds.
    if (requests_.size() >= kMaxRequests) requests_.pop_front();
    requests_.emplace_back(processId, mountNamespace);
    if (started_.load()) (void)requested_.Signal();
}

bool LinuxMountWatch::Adopt(uint32_t processId, uint64_t id, Namespace* space) {
    char path[64];
    Platform::Descriptor member(OpenPidFd(processId));
    if (!member.Valid()) return false;
    std::snprintf(path, sizeof(path), "/proc/%u/mountinfo", processId);
    Platform::Descriptor table(::open(path, O_RDONLY | O_CLOEXEC));
    std::snprintf(path, sizeof(path), "/proc/%u/root", processId);
    Platform::Descriptor root(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Opened after the pidfd, so a process that was still this one when both were opened
    // is the one checked here.
    if (!table.Valid() || !root.Valid() || MountNamespaceOf(processId) != id) return false;
    space->id = id;
    space->member = std::move(member);
    space->table = std::move(table);
    space->root = std::move(root);
    return true;
}

uint32_t LinuxMountWatch::MemberOf(uint64_t id) {
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return 0;
    uint32_t found = 0;
    while (dirent* entry = ::readdir(processes)) {
        char* end = nullptr;
        const unsigned long number = std::strtoul(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number == 0 || number > UINT32_MAX) continue;
        if (MountNamespaceOf(static_cast<uint32_t>(number)) == id) {
            found = static_cast<uint32_t>(number);
            break;
        }
    }
    ::closedir(processes);
    return found;
}

bool LinuxMountWatch::ReplaceMember(Namespace& space) {
    // A process that ends between the walk and its pidfd is passed over for the next.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const uint32_t processId = MemberOf(space.id);
        if (processId == 0) return false;
        Platform::Descriptor member(OpenPidFd(processId));
        if (member.Valid() && MountNamespaceOf(processId) == space.id) {
            space.member = std::move(member);
            return true;
        }
    }
    return false;
}

void LinuxMountWatch::AddToWait(const Namespace& space) {
    epoll_event table{};
    table.events = EPOLLPRI | EPOLLERR;
    table.data.u64 = (space.id << kTagBits) | kTableTag;
    (void)::epoll_ctl(wait_.Get(), EPOLL_CTL_ADD, space.table.Get(), &table);
    epoll_event member{};
    member.events = EPOLLIN;
    member.data.u64 = (space.id << kTagBits) | kMemberTag;
    (void)::epoll_ctl(wait_.Get(), EPOLL_CTL_ADD, space.member.Get(), &member);
}

void LinuxMountWatch::Scan(Namespace& space, ScanKind kind) {
    std::string text;
    if (!ReadWhole(space.table.Get(), &text)) return;
    const std::vector<MountEntry> table = ParseMountInfo(text);
    std::set<std::string> present;
    for (const MountEntry& mount : table) {
        // The kernel gives a mount's id to the next mount once it is unmounted: a mount is
        // known by its id, its filesystem and its place together, and forgotten once it has
        // left the table.
        std::string key = mount.id + " " + mount.device + " " + mount.mountPoint;
        const bool decided = space.seen.count(key) != 0;
        present.insert(std::move(key));
        if (decided || kind == ScanKind::Baseline) continue;
        const bool decision = DecideMount(mount, table, markedDevices_, options_.coverAll, socketDevice_);
        if (!decision) {
            // Pseudo, network and user-space filesystems and overlays are of no type the
            // marks cover: only the sockets' filesystem must be told apart.
            if (mount.device == socketDevice_ && options_.unmarked) options_.unmarked(DeviceOf(mount.device));
            continue;
        }
        // The mount point as the namespace reaches it, never leaving its root; it must still
        // lead to this mount (another may have been mounted over it since the table was read).
        // A walk through a directory a user's server answers for runs on a helper, for a
        // bounded time (driver/kernel/ServedImages.h): the one watch thread is never held.
        const std::string relative = mount.mountPoint == "/" ? "." : mount.mountPoint.substr(1);
        Platform::Descriptor point(OpenBelow(space.root.Get(), relative, O_PATH | O_DIRECTORY | O_CLOEXEC,
                                             RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS, (1ull << 62) | space.id));
        if (!point.Valid() && errno == ETIMEDOUT)
            kernel_.DebugPrint("exec feed: cannot mark " + mount.mountPoint + " (mount namespace " +
                               std::to_string(space.id) + "): a filesystem on its way does not answer");
        struct stat facts {};
        if (!point.Valid() || !ImageFacts(point.Get(), &facts) || DeviceText(facts.st_dev) != mount.device)
            continue;
        const std::string where =
            mount.mountPoint + " (" + mount.type + ", mount namespace " + std::to_string(space.id) + ")";
        const bool known = markedDevices_.count(mount.device) != 0;
        const int refused = options_.mark ? options_.mark(point.Get()) : ENOSYS;
        if (refused != 0) {
            kernel_.DebugPrint("exec feed: cannot mark " + where + ": " + std::strerror(refused));
            if (options_.unmarked) options_.unmarked(facts.st_dev);
            continue;
        }
        markedDevices_.insert(mount.device);
        // A namespace's first reading lists its copies of the mounts it was made from, which
        // are marked already; anything mounted once it is watched is new.
        if (!known || kind == ScanKind::Changed)
            kernel_.DebugPrint("exec feed: execs on " + where + " wait for the driver");
    }
    space.seen = std::move(present);
}

void LinuxMountWatch::Loop() {
    epoll_event events[16];
    for (;;) {
        const int count = ::epoll_wait(wait_.Get(), events, 16, -1);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            kernel_.DebugPrint(std::string("exec feed: the mount tables cannot be waited for: ") +
                               std::strerror(errno));
            return;
        }
        for (int i = 0; i < count; ++i) {
            const uint64_t tag = events[i].data.u64;
            const uint64_t kind = tag & ((1u << kTagBits) - 1);
            if (tag == kStopTag) return;
            if (tag == kRequestTag) {
                (void)requested_.Consume();
                std::deque<std::pair<uint32_t, uint64_t>> requests;
                {
                    std::lock_guard guard(lock_);
                    requests.swap(requests_);
                }
                for (const auto& [processId, id] : requests) {
                    const auto found = namespaces_.find(id);
                    if (found != namespaces_.end()) {
                        Scan(*found->second, ScanKind::Changed);
                        continue;
                    }
                    auto space = std::make_unique<Namespace>();
                    // The process that told of it may have ended already: any other of it.
                    if (!Adopt(processId, id, space.get())) {
                        const uint32_t other = MemberOf(id);
                        if (other == 0 || !Adopt(other, id, space.get())) {
                            kernel_.DebugPrint("exec feed: mount namespace " + std::to_string(id) +
                                               " cannot be watched: no process of it could be opened (process " +
                                               std::to_string(processId) + " told of it)");
                            continue;
                        }
                    }
                    // Waited for before its first reading: a table's poll reports a change
                    // once, to the first poll after it, and epoll polls an added descriptor
                    // twice (when it is added, and again before reporting it), so a mount
                    // made between the reading and the add would be seen by neither.
                    AddToWait(*space);
                    Scan(*space, ScanKind::Adopted);
                    if (options_.firstReadingDone) options_.firstReadingDone(id);
                    namespaces_[id] = std::move(space);
                    std::lock_guard guard(lock_);
                    watched_ = namespaces_.size();
                }
                continue;
            }
            const uint64_t id = tag >> kTagBits;
            const auto found = namespaces_.find(id);
            if (found == namespaces_.end()) continue;
            if (kind == kTableTag) {
                Scan(*found->second, ScanKind::Changed);
            } else if (kind == kMemberTag) {
                (void)::epoll_ctl(wait_.Get(), EPOLL_CTL_DEL, found->second->member.Get(), nullptr);
                if (!ReplaceMember(*found->second)) {
                    // Nobody is left in it: its table is let go, and its mounts with it.
                    (void)::epoll_ctl(wait_.Get(), EPOLL_CTL_DEL, found->second->table.Get(), nullptr);
                    namespaces_.erase(found);
                    std::lock_guard guard(lock_);
                    watched_ = namespaces_.size();
                    continue;
                }
                epoll_event member{};
                member.events = EPOLLIN;
                member.data.u64 = (id << kTagBits) | kMemberTag;
                (void)::epoll_ctl(wait_.Get(), EPOLL_CTL_ADD, found->second->member.Get(), &member);
            }
        }
    }
}

}  // namespace gardelin::driver::kernel
