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
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "driver/kernel/LinuxProcessFeed.h"
#include "platform/ByteReader.h"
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
// What a table is read in.
constexpr size_t kReadChunk = 64u << 10;
// Namespaces told of and not looked at yet (as many as the exec program's table remembers).
constexpr size_t kMaxRequests = 4096;
// NS_GET_MNTNS_ID of <linux/nsfs.h>, newer than this build's headers.
constexpr unsigned long kGetMountNamespaceId = _IOR(0xb7, 0x5, uint64_t);

// listmount and statmount (<linux/mount.h> of kernels from 6.8, with a namespace's id from
// 6.11), and the unique mount id of statx, newer than this build's headers.
constexpr long kStatMountCall = 457;
constexpr long kListMountCall = 458;
constexpr uint64_t kListFromRoot = ~0ull;     // LSMT_ROOT
constexpr uint32_t kMountRequestSize = 32;    // MNT_ID_REQ_SIZE_VER1: with the namespace's id
constexpr uint64_t kStatSuperBlock = 0x1;     // STATMOUNT_SB_BASIC
constexpr uint64_t kStatMount = 0x2;          // STATMOUNT_MNT_BASIC
constexpr uint64_t kStatMountPoint = 0x10;    // STATMOUNT_MNT_POINT
constexpr uint64_t kStatType = 0x20;          // STATMOUNT_FS_TYPE
constexpr unsigned kStatxUniqueMountId = 0x4000;  // STATX_MNT_ID_UNIQUE
// struct statmount: its fixed part, and the offsets of what is read of it.
constexpr size_t kStatMountFixed = 512;
constexpr size_t kStatSizeAt = 0, kStatMaskAt = 8, kStatMajorAt = 16, kStatMinorAt = 20, kStatTypeAt = 36,
                 kStatIdAt = 40, kStatParentAt = 48, kStatPointAt = 108;
// The longest statmount answer taken (a mount point far longer than PATH_MAX included).
constexpr size_t kMaxStatMount = 1u << 20;

struct MountRequest {
    uint32_t size = kMountRequestSize;
    uint32_t spare = 0;
    uint64_t mountId = 0;
    uint64_t parameter = 0;
    uint64_t mountNamespace = 0;
};
static_assert(sizeof(MountRequest) == kMountRequestSize);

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

// A mount id of a table as a number; false for anything but digits.
bool IdNumber(const std::string& text, uint64_t* number) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *number = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// Whether a mount of `type` on `device` is to be marked. `up` moves to the parent of the mount
// it was last at and gives that parent's device, or null where there is none; it is followed
// at most `steps` times (the number of mounts: a longer walk is a loop).
template <typename Up>
bool DecideBy(std::string_view type, const std::string& device, Up up, size_t steps,
              const std::set<std::string>& markedDevices, bool coverAll, const std::string& socketDevice) {
    if (IsPseudoFilesystem(type) || IsRemoteOrFuseFilesystem(type) || type == "overlay") return false;
    if (!socketDevice.empty() && device == socketDevice) return false;
    if (coverAll) return true;
    // Beneath a mount of a marked filesystem, however deep.
    for (size_t step = 0; step < steps; ++step) {
        const std::string* parent = up();
        if (parent == nullptr) return false;
        if (markedDevices.count(*parent) != 0) return true;
    }
    return false;
}

// The unique ids of every mount of namespace `space`, in order: 0 or the errno.
int ListMounts(uint64_t space, std::vector<uint64_t>* ids) {
    ids->clear();
    std::vector<uint64_t> page(4096);
    MountRequest request;
    request.mountId = kListFromRoot;
    request.mountNamespace = space;
    for (;;) {
        const long got = ::syscall(kListMountCall, &request, page.data(), page.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        ids->insert(ids->end(), page.begin(), page.begin() + got);
        if (static_cast<size_t>(got) < page.size()) return 0;
        request.parameter = page[static_cast<size_t>(got) - 1];
    }
}

// What statmount tells of one mount.
struct MountFacts {
    uint64_t parent = 0;
    std::string device;
    std::string type;
    std::string mountPoint;  // asked for with `withPoint` only
};

// Mount `id` of namespace `space`: 0, or the errno (ENOENT: it is gone).
int StatMount(uint64_t space, uint64_t id, bool withPoint, MountFacts* facts) {
    MountRequest request;
    request.mountId = id;
    request.parameter = kStatSuperBlock | kStatMount | kStatType | (withPoint ? kStatMountPoint : 0);
    request.mountNamespace = space;
    std::vector<uint8_t> answer(withPoint ? 8192 : 4096);
    for (;;) {
        if (::syscall(kStatMountCall, &request, answer.data(), answer.size(), 0) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EOVERFLOW || answer.size() >= kMaxStatMount) return errno;
        answer.resize(answer.size() * 2);
    }
    const ByteReader reader(answer.data(), answer.size());
    uint32_t size = 0, majorNumber = 0, minorNumber = 0, typeAt = 0, pointAt = 0;
    uint64_t mask = 0, self = 0;
    if (!reader.PeekAt(kStatSizeAt, &size) || !reader.PeekAt(kStatMaskAt, &mask) ||
        !reader.PeekAt(kStatMajorAt, &majorNumber) || !reader.PeekAt(kStatMinorAt, &minorNumber) ||
        !reader.PeekAt(kStatTypeAt, &typeAt) || !reader.PeekAt(kStatIdAt, &self) ||
        !reader.PeekAt(kStatParentAt, &facts->parent) || !reader.PeekAt(kStatPointAt, &pointAt) ||
        size < kStatMountFixed || size > answer.size() || self != id)
        return EPROTO;
    const uint64_t wanted = request.parameter;
    if ((mask & wanted) != wanted) return EOPNOTSUPP;
    ByteReader strings;
    std::string_view type, point;
    if (!reader.SubAt(kStatMountFixed, size - kStatMountFixed, &strings) ||
        !strings.CStringAt(typeAt, strings.Size(), &type) ||
        (withPoint && !strings.CStringAt(pointAt, strings.Size(), &point)))
        return EPROTO;
    facts->device = std::to_string(majorNumber) + ":" + std::to_string(minorNumber);
    facts->type = type;
    facts->mountPoint = point;
    return 0;
}

// The unique id of the mount `fd` is on (0 where the kernel does not tell it), and whether
// `fd` is that mount's root.
uint64_t UniqueMountOf(int fd, bool* mountRoot) {
    struct statx facts {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, kStatxUniqueMountId, &facts) != 0 ||
        (facts.stx_mask & kStatxUniqueMountId) == 0)
        return 0;
    if (mountRoot != nullptr)
        *mountRoot = (facts.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                     (facts.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return facts.stx_mnt_id;
}

// Whether the mounts of namespace `space` can be known by their unique ids with `root` (the
// root of a process of it) as the place their mount points start from: the kernel lists
// them, and the process's root is the namespace's (a process in a root of its own sees only
// part of the namespace, by other paths).
bool ListableFrom(uint64_t space, int root) {
    std::vector<uint64_t> ids;
    bool mountRoot = false;
    const uint64_t rootMount = UniqueMountOf(root, &mountRoot);
    MountFacts facts;
    return ListMounts(space, &ids) == 0 && rootMount != 0 && mountRoot &&
           StatMount(space, rootMount, true, &facts) == 0 && facts.mountPoint == "/";
}

// The table behind `fd` read from its start, each line handed to `each` as it comes, whatever
// the table's size: 0 or the errno.
template <typename Each>
int ReadTable(int fd, Each each) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return errno;
    std::string pending;
    std::vector<char> chunk(kReadChunk);
    const auto lines = [&](bool last) {
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            for (const MountEntry& mount : ParseMountInfo(std::string_view(pending).substr(start, end - start)))
                each(mount);
        }
        pending.erase(0, start);
        if (last && !pending.empty()) {
            for (const MountEntry& mount : ParseMountInfo(pending)) each(mount);
        }
    };
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) break;
        pending.append(chunk.data(), static_cast<size_t>(got));
        lines(false);
    }
    lines(true);
    return 0;
}

}  // namespace

bool KernelListsMounts() {
    static const bool lists = [] {
        const uint64_t own = MountNamespaceOf(static_cast<uint32_t>(::getpid()));
        std::vector<uint64_t> ids;
        return own != 0 && ListMounts(own, &ids) == 0 && !ids.empty();
    }();
    return lists;
}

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
    std::unordered_map<std::string_view, const MountEntry*> byId;
    for (const MountEntry& entry : table) byId.emplace(entry.id, &entry);
    const MountEntry* current = &mount;
    const auto up = [&]() -> const std::string* {
        const auto parent = byId.find(current->parentId);
        if (parent == byId.end() || parent->second == current) return nullptr;
        current = parent->second;
        return &current->device;
    };
    return DecideBy(mount.type, mount.device, up, table.size(), markedDevices, coverAll, socketDevice);
}

bool LinuxMountWatch::Decide(uint64_t key, const Node& node, const std::map<uint64_t, Node>& nodes) const {
    uint64_t at = key;
    const Node* current = &node;
    const auto up = [&]() -> const std::string* {
        const auto parent = nodes.find(current->parent);
        if (parent == nodes.end() || parent->first == at) return nullptr;
        at = parent->first;
        current = &parent->second;
        return &current->device;
    };
    return DecideBy(node.type, node.device, up, nodes.size(), markedDevices_, options_.coverAll, socketDevice_);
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
    // What is mounted now is decided at once (with narrowed marks, a filesystem mounted
    // beneath a mark before the start is marked here). The table is waited for before it is
    // read (see Loop): a mount in between is then either read or waited for.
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
    space->listed = !options_.readTables && ListableFrom(id, root.Get());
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
    int error = 0;
    const bool read = space.listed ? ScanListed(space, kind, &error) : ScanTable(space, kind, &error);
    const std::string name = "mount namespace " + std::to_string(space.id);
    if (!read) {
        // Told once until it can be read again: every change would tell it otherwise.
        if (!space.unreadable)
            kernel_.DebugPrint("exec feed: the mounts of " + name + " cannot be read (" + std::strerror(error) +
                               "): filesystems mounted there are not marked until they can be");
        space.unreadable = true;
        return;
    }
    if (space.unreadable) kernel_.DebugPrint("exec feed: the mounts of " + name + " are read again");
    space.unreadable = false;
}

bool LinuxMountWatch::ScanListed(Namespace& space, ScanKind kind, int* error) {
    std::vector<uint64_t> ids;
    if ((*error = ListMounts(space.id, &ids)) != 0) return false;
    // Forgotten once gone: the kernel never gives a unique id again.
    const std::set<uint64_t> present(ids.begin(), ids.end());
    for (auto mount = space.mounts.begin(); mount != space.mounts.end();)
        mount = present.count(mount->first) != 0 ? std::next(mount) : space.mounts.erase(mount);
    for (auto waiting = space.pending.begin(); waiting != space.pending.end();)
        waiting = present.count(*waiting) != 0 ? std::next(waiting) : space.pending.erase(waiting);
    // Only the new ones are looked at.
    std::vector<uint64_t> fresh;
    for (const uint64_t id : ids) {
        if (space.mounts.count(id) != 0) continue;
        MountFacts facts;
        if (StatMount(space.id, id, false, &facts) != 0) continue;  // gone since the list
        space.mounts[id] = Node{facts.parent, std::move(facts.device), std::move(facts.type)};
        fresh.push_back(id);
    }
    // With every local filesystem marked, the start marked what is mounted now.
    if (kind == ScanKind::Baseline && options_.coverAll) return true;
    fresh.insert(fresh.end(), space.pending.begin(), space.pending.end());
    space.pending.clear();
    std::vector<Candidate> candidates;
    for (const uint64_t id : fresh) {
        const Node& node = space.mounts.at(id);
        if (!Decide(id, node, space.mounts)) {
            // Pseudo, network and user-space filesystems and overlays are of no type the
            // marks cover: only the sockets' filesystem must be told apart.
            if (node.device == socketDevice_ && options_.unmarked) options_.unmarked(DeviceOf(node.device));
            continue;
        }
        MountFacts facts;
        if (StatMount(space.id, id, true, &facts) != 0) continue;
        candidates.push_back(Candidate{id, {}, node.device, node.type, std::move(facts.mountPoint)});
    }
    std::vector<size_t> hidden;
    MarkAll(space, kind, candidates, &hidden);
    for (const size_t index : hidden) space.pending.insert(candidates[index].unique);
    return true;
}

bool LinuxMountWatch::ScanTable(Namespace& space, ScanKind kind, int* error) {
    // A mount is known by its id, its filesystem and its place together (the kernel gives an
    // unmounted mount's id to the next one), and forgotten once it has left the table.
    std::map<uint64_t, Node> nodes;
    std::vector<std::pair<uint64_t, Candidate>> fresh;
    std::set<std::string> present;
    const bool decideNone = kind == ScanKind::Baseline && options_.coverAll;
    *error = ReadTable(space.table.Get(), [&](const MountEntry& mount) {
        uint64_t id = 0, parent = 0;
        if (!IdNumber(mount.id, &id) || !IdNumber(mount.parentId, &parent)) return;
        nodes.emplace(id, Node{parent, mount.device, mount.type});
        std::string key = mount.id + " " + mount.device + " " + mount.mountPoint;
        if (space.seen.count(key) == 0 && !decideNone)
            fresh.emplace_back(id, Candidate{0, key, mount.device, mount.type, mount.mountPoint});
        present.insert(std::move(key));
    });
    if (*error != 0) return false;
    std::vector<Candidate> candidates;
    for (auto& [id, candidate] : fresh) {
        if (Decide(id, Node{nodes.at(id).parent, candidate.device, candidate.type}, nodes)) {
            candidates.push_back(std::move(candidate));
        } else if (candidate.device == socketDevice_ && options_.unmarked) {
            options_.unmarked(DeviceOf(candidate.device));
        }
    }
    std::vector<size_t> hidden;
    MarkAll(space, kind, candidates, &hidden);
    for (const size_t index : hidden) present.erase(candidates[index].key);
    space.seen = std::move(present);
    return true;
}

void LinuxMountWatch::MarkAll(Namespace& space, ScanKind kind, const std::vector<Candidate>& candidates,
                              std::vector<size_t>* hidden) {
    // A filesystem marked once here is every mount of it listed with it (a device names one
    // filesystem at a time): the others, a stack of binds of it say, need no mark of their own.
    std::set<std::string> markedNow;
    std::vector<size_t> missed;
    for (size_t index = 0; index < candidates.size(); ++index) {
        const Candidate& mount = candidates[index];
        if (markedNow.count(mount.device) != 0) continue;
        // The mount point as the namespace reaches it, never leaving its root; it must still
        // lead to this mount (another may have been mounted over it since it was listed).
        // A walk through a directory a user's server answers for runs on a helper, for a
        // bounded time (driver/kernel/ServedImages.h): the one watch thread is never held.
        const std::string relative = mount.mountPoint == "/" ? "." : mount.mountPoint.substr(1);
        Platform::Descriptor point(OpenBelow(space.root.Get(), relative, O_PATH | O_DIRECTORY | O_CLOEXEC,
                                             RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS, (1ull << 62) | space.id));
        if (!point.Valid() && errno == ETIMEDOUT)
            kernel_.DebugPrint("exec feed: cannot mark " + mount.mountPoint + " (mount namespace " +
                               std::to_string(space.id) + "): a filesystem on its way does not answer");
        struct stat facts {};
        if (!point.Valid() || !ImageFacts(point.Get(), &facts) || DeviceText(facts.st_dev) != mount.device ||
            (mount.unique != 0 && UniqueMountOf(point.Get(), nullptr) != mount.unique)) {
            missed.push_back(index);
            continue;
        }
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
        markedNow.insert(mount.device);
        // A namespace's first reading lists its copies of the mounts it was made from, which
        // are marked already; anything mounted once it is watched is new.
        if (!known || kind == ScanKind::Changed)
            kernel_.DebugPrint("exec feed: execs on " + where + " wait for the driver");
    }
    for (const size_t index : missed)
        if (markedNow.count(candidates[index].device) == 0) hidden->push_back(index);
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
                        if (options_.readingDone) options_.readingDone(id, false);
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
                    if (options_.readingDone) options_.readingDone(id, true);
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
                if (options_.readingDone) options_.readingDone(id, false);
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
