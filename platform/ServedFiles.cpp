#include "platform/ServedFiles.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/NamedThread.h"

#ifndef SYS_statmount
#define SYS_statmount 457
#endif

namespace gardelin::Platform {

namespace {

constexpr uint64_t kFuseMagic = 0x65735546;
// statx's 64-bit mount id, never given to another mount (from Linux 6.8).
constexpr unsigned kMountIdUnique = 0x4000;
// statmount's request and the head of its answer (Linux 6.8), and what is asked: the
// superblock's facts.
struct MountRequest {
    uint32_t size = sizeof(MountRequest);
    uint32_t spare = 0;
    uint64_t mountId = 0;
    uint64_t param = 0;
    uint64_t namespaceId = 0;
};
struct MountFacts {
    uint32_t size;
    uint32_t options;
    uint64_t mask;
    uint32_t deviceMajor;
    uint32_t deviceMinor;
    uint64_t magic;
};
constexpr uint64_t kSuperblockFacts = 0x1;
// The id of a mount namespace, from a descriptor of it (Linux 6.12).
constexpr unsigned long kNamespaceId = _IOR(0xb7, 0x5, uint64_t);

// The superblock magic of mount `mountId` in the namespace `namespaceId` (0: this process's).
bool MagicOf(uint64_t mountId, uint64_t namespaceId, uint64_t* magic) {
    MountRequest request;
    request.mountId = mountId;
    request.param = kSuperblockFacts;
    request.namespaceId = namespaceId;
    alignas(8) char answer[2048];
    if (::syscall(SYS_statmount, &request, answer, sizeof(answer), 0) != 0) return false;
    MountFacts facts;
    std::memcpy(&facts, answer, sizeof(facts));
    if ((facts.mask & kSuperblockFacts) == 0) return false;
    *magic = facts.magic;
    return true;
}

// The superblock magics of the mounts asked about, by unique mount id (an id no later mount
// takes, so what is kept stays true): a storm of starts from one filesystem asks once. A few
// hundred at most: forgotten all at once past that.
bool KnownMagic(uint64_t mountId, uint64_t* magic) {
    static std::mutex lock;
    static std::map<uint64_t, uint64_t> known;
    {
        std::lock_guard guard(lock);
        const auto found = known.find(mountId);
        if (found != known.end()) {
            *magic = found->second;
            return true;
        }
    }
    if (!MagicOf(mountId, 0, magic)) return false;
    std::lock_guard guard(lock);
    if (known.size() >= 512) known.clear();
    known.emplace(mountId, *magic);
    return true;
}

// Without statmount: the type of the mount with the (reusable) id `mountId` in the mount
// table at `table`, while a descriptor keeps that mount and so its id; empty when not there.
std::string TypeInTable(const std::string& table, uint64_t mountId) {
    std::ifstream in(table);
    const std::string wanted = std::to_string(mountId) + " ";
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(wanted, 0) != 0) continue;
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) return {};
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        rest >> type;
        return type;
    }
    return {};
}

bool IsFuseType(std::string_view type) {
    return type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0;
}

// The device of the kernel's memory filesystem, whose mount (the memfds') is in no namespace.
dev_t MemoryDevice() {
    static const dev_t device = [] {
        const Descriptor probe(static_cast<int>(::syscall(SYS_memfd_create, "gardelin-probe", MFD_CLOEXEC)));
        struct statx facts {};
        if (!probe.Valid() || ::syscall(SYS_statx, probe.Get(), "", AT_EMPTY_PATH, 0, &facts) != 0)
            return static_cast<dev_t>(0);
        return makedev(facts.stx_dev_major, facts.stx_dev_minor);
    }();
    return device;
}

}  // namespace

bool ServedByUser(int fd, uint32_t processId) {
    // No sync: the attributes the kernel holds, never a question to the server.
    struct statx facts {};
    if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID | kMountIdUnique, &facts) != 0)
        return true;
    uint64_t magic = 0;
    // A memfd: in no namespace, and the kernel's own.
    if (MemoryDevice() != 0 && makedev(facts.stx_dev_major, facts.stx_dev_minor) == MemoryDevice()) return false;
    if ((facts.stx_mask & kMountIdUnique) != 0) {
        if (KnownMagic(facts.stx_mnt_id, &magic)) return magic == kFuseMagic;
        if (processId == 0) return true;
        // A mount of the process's own namespace.
        char path[48];
        std::snprintf(path, sizeof(path), "/proc/%u/ns/mnt", processId);
        const Descriptor space(::open(path, O_RDONLY | O_CLOEXEC));
        uint64_t namespaceId = 0;
        if (space.Valid() && ::ioctl(space.Get(), kNamespaceId, &namespaceId) == 0 &&
            MagicOf(facts.stx_mnt_id, namespaceId, &magic))
            return magic == kFuseMagic;
        return true;
    }
    if ((facts.stx_mask & STATX_MNT_ID) == 0) return true;
    std::string type = TypeInTable("/proc/self/mountinfo", facts.stx_mnt_id);
    if (type.empty() && processId != 0)
        type = TypeInTable("/proc/" + std::to_string(processId) + "/mountinfo", facts.stx_mnt_id);
    return type.empty() || IsFuseType(type);
}

namespace {

// A mount table's field with its escapes (\040 for a space, ...) undone.
std::string Unescaped(std::string_view field) {
    std::string text;
    text.reserve(field.size());
    for (size_t at = 0; at < field.size(); ++at) {
        if (field[at] == '\\' && at + 3 < field.size() && field[at + 1] >= '0' && field[at + 1] <= '3' &&
            field[at + 2] >= '0' && field[at + 2] <= '7' && field[at + 3] >= '0' && field[at + 3] <= '7') {
            text.push_back(static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 +
                                             (field[at + 3] - '0')));
            at += 3;
        } else {
            text.push_back(field[at]);
        }
    }
    return text;
}

// The mount points of this namespace's FUSE filesystems, kept until its mount table changes
// (a poll of the table tells it).
struct ServedPoints {
    std::mutex lock;
    Descriptor watch;
    bool known = false;
    std::vector<std::string> points;
};

ServedPoints& TheServedPoints() {
    static ServedPoints* points = new ServedPoints();
    return *points;
}

// Reads the table again; false when it cannot be read.
bool ReadServedPoints(std::vector<std::string>* points) {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return false;
    std::vector<std::string> found;
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root point options [optional...] - type source super-options
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        rest >> type;
        if (!point.empty() && IsFuseType(type)) found.push_back(Unescaped(point));
    }
    if (in.bad()) return false;
    *points = std::move(found);
    return true;
}

}  // namespace

bool PathServedByUser(std::string_view path) {
    if (path.empty() || path.front() != '/') return true;
    ServedPoints& served = TheServedPoints();
    std::lock_guard<std::mutex> guard(served.lock);
    if (!served.watch.Valid()) {
        // Opened before the table is read: a change after the read shows at the next poll.
        served.watch.Reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        served.known = false;
    }
    struct pollfd change {
        served.watch.Get(), POLLPRI, 0
    };
    const bool changed =
        !served.watch.Valid() || (::poll(&change, 1, 0) > 0 && (change.revents & (POLLPRI | POLLERR)) != 0);
    if (!served.known || changed) {
        served.known = ReadServedPoints(&served.points);
        // Unread, nothing can be told: every path is taken as served until it is read.
        if (!served.known) return true;
    }
    for (const std::string& point : served.points) {
        if (point == "/") return true;
        if (path.size() >= point.size() && path.compare(0, point.size(), point) == 0 &&
            (path.size() == point.size() || path[point.size()] == '/'))
            return true;
    }
    return false;
}

namespace {

struct Task {
    std::function<void()> work;
    dev_t device = 0;
    bool done = false;
    bool late = false;
    std::condition_variable finished;
};

struct Helpers {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Task>> queue;
    unsigned made = 0;
    unsigned idle = 0;
    // The devices whose helper is late, with how many.
    std::map<dev_t, unsigned> late;
    unsigned held = 0;
};

// Never destroyed: a helper may still be held when the process ends.
Helpers& TheHelpers() {
    static Helpers* helpers = new Helpers();
    return *helpers;
}

void HelperLoop(Helpers& helpers) {
    std::unique_lock guard(helpers.lock);
    for (;;) {
        helpers.wake.wait(guard, [&] { return !helpers.queue.empty(); });
        const std::shared_ptr<Task> task = std::move(helpers.queue.front());
        helpers.queue.pop_front();
        guard.unlock();
        task->work();
        task->work = nullptr;
        guard.lock();
        task->done = true;
        if (task->late) {
            --helpers.held;
            if (--helpers.late[task->device] == 0) helpers.late.erase(task->device);
        }
        ++helpers.idle;
        task->finished.notify_all();
    }
}

}  // namespace

bool RunBounded(dev_t device, std::function<void()> work, std::chrono::milliseconds limit) {
    Helpers& helpers = TheHelpers();
    auto task = std::make_shared<Task>();
    task->work = std::move(work);
    task->device = device;
    std::unique_lock guard(helpers.lock);
    if (helpers.late.count(device) != 0) return false;
    if (helpers.idle == 0) {
        if (helpers.made >= kMaxHelpers) return false;
        try {
            StartNamedThread("ServedFileRead", [&helpers] { HelperLoop(helpers); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        ++helpers.made;
    } else {
        --helpers.idle;
    }
    helpers.queue.push_back(task);
    helpers.wake.notify_one();
    if (task->finished.wait_for(guard, limit, [&] { return task->done; })) return true;
    task->late = true;
    ++helpers.held;
    ++helpers.late[device];
    return false;
}

unsigned HeldHelpers() {
    Helpers& helpers = TheHelpers();
    std::lock_guard guard(helpers.lock);
    return helpers.held;
}

int CopyBounded(int fd, std::chrono::milliseconds limit, uint64_t maxBytes) {
    struct statx facts {};
    if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &facts) != 0) return -1;
    Descriptor copy(static_cast<int>(::syscall(SYS_memfd_create, "gardelin-served-copy", MFD_CLOEXEC)));
    if (!copy.Valid()) return -1;
    // The helper's own: descriptors of its own, and the outcome shared.
    struct Outcome {
        Descriptor source;
        Descriptor target;
        int error = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    outcome->source.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    outcome->target.Reset(::fcntl(copy.Get(), F_DUPFD_CLOEXEC, 0));
    if (!outcome->source.Valid() || !outcome->target.Valid()) return -1;
    const bool returned = RunBounded(
        makedev(facts.stx_dev_major, facts.stx_dev_minor),
        [outcome, maxBytes] {
            char path[48];
            std::snprintf(path, sizeof(path), "/proc/self/fd/%d", outcome->source.Get());
            // Opened anew: the handed descriptor may be an O_PATH one, and its offset is not ours.
            Descriptor readable(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
            if (!readable.Valid()) {
                outcome->error = errno;
                return;
            }
            std::vector<char> buffer(1 << 16);
            uint64_t total = 0;
            for (;;) {
                const ssize_t got = ::read(readable.Get(), buffer.data(), buffer.size());
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) {
                    outcome->error = errno;
                    return;
                }
                if (got == 0) break;
                total += static_cast<uint64_t>(got);
                if (total > maxBytes) {
                    outcome->error = EFBIG;
                    return;
                }
                for (ssize_t written = 0; written < got;) {
                    const ssize_t put = ::write(outcome->target.Get(), buffer.data() + written,
                                                static_cast<size_t>(got - written));
                    if (put < 0 && errno == EINTR) continue;
                    if (put <= 0) {
                        outcome->error = put < 0 ? errno : EIO;
                        return;
                    }
                    written += put;
                }
            }
            // The close (a flush the server answers) is the helper's too.
            readable.Reset();
        },
        limit);
    if (!returned) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (outcome->error != 0) {
        errno = outcome->error;
        return -1;
    }
    if (::lseek(copy.Get(), 0, SEEK_SET) != 0) return -1;
    return copy.Release();
}

}  // namespace gardelin::Platform
