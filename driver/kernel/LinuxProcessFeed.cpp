#include "driver/kernel/LinuxProcessFeed.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "driver/kernel/FanotifyEvent.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/NtStatus.h"
#include "platform/ByteReader.h"
#include "platform/ProcFs.h"

namespace gardelin::driver::kernel {

namespace {

using Clock = std::chrono::steady_clock;

std::u16string Widen(std::string_view text) {
    // Paths are UTF-8; the records carry UTF-16. Bytes that are not valid UTF-8 are kept
    // one unit each rather than dropped, so a strange name still shows.
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        uint32_t code = byte;
        size_t length = 1;
        if (byte >= 0xF0 && byte < 0xF8) {
            code = byte & 0x07;
            length = 4;
        } else if (byte >= 0xE0) {
            code = byte & 0x0F;
            length = 3;
        } else if (byte >= 0xC0) {
            code = byte & 0x1F;
            length = 2;
        }
        bool valid = length > 1 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            out.push_back(byte);
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

// The filesystem type of the mount holding `path`, from its device number in
// /proc/self/mountinfo; empty when not found.
std::string FilesystemType(const std::string& path, dev_t* device) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    *device = info.st_dev;
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    const std::string wanted = std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers;
        if (!(fields >> id >> parent >> numbers) || numbers != wanted) continue;
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        rest >> type;
        return type;
    }
    return {};
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

int CheckMarkPath(const std::string& path, std::string* type, std::string* refusal) {
    refusal->clear();
    dev_t device = 0;
    *type = FilesystemType(path, &device);
    if (type->empty()) return ENOENT;
    dev_t socketDevice = 0;
    const bool haveSocketDevice = !FilesystemType(DirectoryOf(PortPath()), &socketDevice).empty();
    if (IsPseudoFilesystem(*type)) {
        *refusal = "a pseudo filesystem";
    } else if (haveSocketDevice && device == socketDevice) {
        *refusal = "holds the driver's sockets";
    }
    return 0;
}

bool IsPseudoFilesystem(std::string_view type) {
    static constexpr std::string_view kPseudo[] = {
        "proc",    "sysfs",       "cgroup",   "cgroup2",   "devtmpfs",   "devpts",   "debugfs",
        "tracefs", "securityfs",  "pstore",   "bpf",       "mqueue",     "configfs", "fusectl",
        "autofs",  "binfmt_misc", "efivarfs", "hugetlbfs", "rpc_pipefs", "nsfs",     "selinuxfs"};
    return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

std::optional<ProcessFacts> ReadProcessFacts(uint32_t processId) {
    Platform::ProcStat stat;
    if (!Platform::ReadStat(processId, &stat)) return std::nullopt;
    ProcessFacts facts;
    facts.processId = processId;
    facts.parentId = stat.parentPid;
    facts.creationTime = Platform::StartTicksToFileTime(stat.startTicks);
    std::string image;
    // Kernel threads and processes already ended have no image; the table skips nameless ones.
    if (Platform::ReadExePath(processId, &image)) facts.imageName = Widen(image);
    return facts;
}

std::vector<ProcessFacts> ReadRunningProcesses() {
    std::vector<uint32_t> ids;
    std::vector<ProcessFacts> out;
    if (!Platform::ListProcessIds(&ids)) return out;
    out.reserve(ids.size());
    for (const uint32_t id : ids) {
        if (auto facts = ReadProcessFacts(id)) out.push_back(std::move(*facts));
    }
    return out;
}

uint32_t ExitStatusOf(uint32_t waitStatus) {
    const int status = static_cast<int>(waitStatus);
    if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
    return static_cast<uint32_t>(WEXITSTATUS(status));
}

// One exec the kernel holds until it is answered. The descriptor is closed when the last
// owner lets go, never while a worker may still read its link: a number closed early could
// name another file by then.
struct LinuxProcessFeed::Held {
    ~Held() {
        if (fd >= 0) ::close(fd);
    }
    uint64_t number = 0;
    int fd = -1;
    uint32_t processId = 0;
    Clock::time_point deadline;
    bool answered = false;  // under lock_
};

LinuxProcessFeed::LinuxProcessFeed(Kernel& kernel, LinuxProcessFeedOptions options)
    : kernel_(kernel), options_(std::move(options)) {
    if (options_.workers == 0) options_.workers = 1;
}

LinuxProcessFeed::~LinuxProcessFeed() {
    Stop();
}

std::vector<std::string> LinuxProcessFeed::Marked() const {
    return marked_;
}

size_t LinuxProcessFeed::Pending() const {
    std::lock_guard held(lock_);
    return held_.size();
}

std::optional<ProcessFacts> LinuxProcessFeed::Lookup(uint32_t processId) {
    {
        std::lock_guard held(exitingLock_);
        if (auto found = exiting_.find(processId); found != exiting_.end()) return found->second;
    }
    return ReadProcessFacts(processId);
}

std::vector<ProcessFacts> LinuxProcessFeed::List() {
    std::vector<ProcessFacts> running = ReadRunningProcesses();
    std::lock_guard held(exitingLock_);
    for (const auto& [id, facts] : exiting_) {
        auto same = std::find_if(running.begin(), running.end(),
                                 [id = id](const ProcessFacts& entry) { return entry.processId == id; });
        if (same != running.end())
            *same = facts;
        else
            running.push_back(facts);
    }
    return running;
}

int LinuxProcessFeed::Start(std::string* error) {
    if (started_) return EALREADY;
    auto fail = [&](int code, std::string reason) {
        *error = std::move(reason) + ": " + std::strerror(code);
        if (group_ >= 0) ::close(std::exchange(group_, -1));
        if (connector_ >= 0) ::close(std::exchange(connector_, -1));
        if (stopEvent_ >= 0) ::close(std::exchange(stopEvent_, -1));
        marked_.clear();
        return code;
    };
    stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent_ < 0) return fail(errno, "eventfd");

    group_ =
        ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (group_ < 0) return fail(errno, "fanotify_init");
    for (const std::string& path : options_.markPaths) {
        std::string type;
        std::string refusal;
        if (CheckMarkPath(path, &type, &refusal) != 0) return fail(ENOENT, "no mount found for " + path);
        if (!refusal.empty()) {
            kernel_.DebugPrint("process feed: not marking " + path + " (" + type + ", " + refusal + ")");
            continue;
        }
        if (::fanotify_mark(group_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM, AT_FDCWD,
                            path.c_str()) != 0) {
            return fail(errno, "fanotify_mark " + path);
        }
        marked_.push_back(path);
        kernel_.DebugPrint("process feed: execs on " + path + " (" + type + ") wait for the driver");
    }
    if (options_.processConnector) {
        if (const int opened = OpenConnector(error); opened != 0) {
            const std::string reason = *error;
            return fail(opened, reason);
        }
    }

    // The list first, so the driver's snapshot at start already sees the machine.
    kernel_.SetProcessSource([this] { return List(); });
    kernel_.SetProcessLookup([this](uint32_t processId) { return Lookup(processId); });
    started_ = true;
    stopping_ = false;
    events_ = std::thread([this] { EventLoop(); });
    if (connector_ >= 0) exits_ = std::thread([this] { ConnectorLoop(); });
    for (uint32_t i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { WorkerLoop(); });
    return 0;
}

int LinuxProcessFeed::OpenConnector(std::string* error) {
    connector_ = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (connector_ < 0) {
        *error = "process connector socket";
        return errno;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    address.nl_pid = 0;  // the kernel picks a unique port
    if (::bind(connector_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        *error = "process connector bind";
        return errno;
    }
    // nlmsghdr, cn_msg, then the listen operation.
    std::vector<uint8_t> request;
    ByteWriter writer(&request);
    const uint32_t total = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(uint32_t));
    writer.WriteU32(total);
    writer.WriteU16(NLMSG_DONE);
    writer.WriteU16(0);
    writer.WriteU32(0);
    writer.WriteU32(static_cast<uint32_t>(::getpid()));
    writer.WriteU32(CN_IDX_PROC);
    writer.WriteU32(CN_VAL_PROC);
    writer.WriteU32(0);
    writer.WriteU32(0);
    writer.WriteU16(sizeof(uint32_t));
    writer.WriteU16(0);
    writer.WriteU32(PROC_CN_MCAST_LISTEN);
    if (::send(connector_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        *error = "process connector listen";
        return errno != 0 ? errno : EIO;
    }
    return 0;
}

void LinuxProcessFeed::BeginStop() {
    if (!started_ || stopping_) return;
    stopping_ = true;
    const uint64_t one = 1;
    (void)!::write(stopEvent_, &one, sizeof(one));
    if (events_.joinable()) events_.join();
    if (exits_.joinable()) exits_.join();
    std::vector<std::shared_ptr<Held>> held;
    {
        std::lock_guard guard(lock_);
        for (auto& [number, entry] : held_) held.push_back(entry);
    }
    for (const auto& entry : held) Answer(entry, FAN_ALLOW);
    {
        // No answer can be written after this: every held exec is answered already and the
        // event thread, the only one adding, has ended.
        std::lock_guard guard(lock_);
        ::close(std::exchange(group_, -1));
        queue_.clear();
        queued_.notify_all();
    }
    if (connector_ >= 0) ::close(std::exchange(connector_, -1));
}

void LinuxProcessFeed::Stop() {
    if (!started_) return;
    BeginStop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
    kernel_.SetProcessLookup(nullptr);
    kernel_.SetProcessSource(nullptr);
    ::close(std::exchange(stopEvent_, -1));
    marked_.clear();
    started_ = false;
}

void LinuxProcessFeed::Answer(const std::shared_ptr<Held>& held, uint32_t response) {
    std::lock_guard guard(lock_);
    if (held->answered || group_ < 0) return;
    held->answered = true;
    held_.erase(held->number);
    fanotify_response answer{};
    answer.fd = held->fd;
    answer.response = response;
    // A failed write leaves nothing to retry: the kernel drops an event whose descriptor
    // is gone, allowing the exec.
    (void)!::write(group_, &answer, sizeof(answer));
}

void LinuxProcessFeed::AnswerOverdue() {
    std::vector<std::shared_ptr<Held>> overdue;
    const auto now = Clock::now();
    {
        std::lock_guard guard(lock_);
        for (auto& [number, entry] : held_) {
            if (entry->deadline <= now) overdue.push_back(entry);
        }
    }
    for (const auto& entry : overdue) Answer(entry, FAN_ALLOW);
}

void LinuxProcessFeed::EventLoop() {
    const auto limit = std::chrono::milliseconds(kernel_.Options().messageTimeoutMs);
    const uint32_t self = static_cast<uint32_t>(::getpid());
    alignas(fanotify_event_metadata) uint8_t buffer[8192];
    while (true) {
        int waitMs = -1;
        {
            std::lock_guard guard(lock_);
            for (auto& [number, entry] : held_) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(entry->deadline - Clock::now()).count();
                waitMs = waitMs < 0 ? static_cast<int>(std::max<int64_t>(left, 0))
                                    : std::min(waitMs, static_cast<int>(std::max<int64_t>(left, 0)));
            }
        }
        pollfd fds[2] = {{group_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, waitMs);
        if (ready < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) break;
        AnswerOverdue();
        if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;

        const ssize_t length = ::read(group_, buffer, sizeof(buffer));
        if (length <= 0) continue;
        ByteReader reader(buffer, static_cast<size_t>(length));
        while (reader.Remaining() >= FAN_EVENT_METADATA_LEN) {
            FanotifyEvent event;
            const bool read = ReadFanotifyEvent(reader, &event);
            const size_t start = event.start;
            const uint32_t eventLength = event.eventLength;
            const uint8_t version = event.version;
            const uint64_t mask = event.mask;
            const int32_t fd = event.fd;
            const int32_t pid = event.pid;
            // Take the descriptor before anything else, so no path below can leak it.
            auto held = std::make_shared<Held>();
            held->fd = fd;
            held->processId = static_cast<uint32_t>(pid);
            if (!read || version != FANOTIFY_METADATA_VERSION ||
                eventLength < FAN_EVENT_METADATA_LEN || !reader.Seek(start + eventLength)) {
                // A layout this build does not know: answer what can be answered and stop
                // reading the rest of this buffer.
                if (fd >= 0 && (mask & FAN_OPEN_EXEC_PERM) != 0) {
                    fanotify_response answer{fd, FAN_ALLOW};
                    (void)!::write(group_, &answer, sizeof(answer));
                }
                break;
            }
            if (fd < 0 || (mask & FAN_OPEN_EXEC_PERM) == 0) continue;
            const uint32_t agent = options_.agentProcessId ? options_.agentProcessId() : 0;
            if (held->processId == self || (agent != 0 && held->processId == agent)) {
                fanotify_response answer{fd, FAN_ALLOW};
                (void)!::write(group_, &answer, sizeof(answer));
                continue;
            }
            held->deadline = Clock::now() + limit;
            std::lock_guard guard(lock_);
            held->number = nextHeld_++;
            held_.emplace(held->number, held);
            queue_.push_back(held);
            queued_.notify_one();
        }
    }
}

void LinuxProcessFeed::WorkerLoop() {
    while (true) {
        std::shared_ptr<Held> held;
        {
            std::unique_lock guard(lock_);
            queued_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            held = std::move(queue_.front());
            queue_.pop_front();
            if (held->answered) continue;
        }
        Decide(held);
    }
}

void LinuxProcessFeed::Decide(const std::shared_ptr<Held>& held) {
    // The image by its descriptor: the file the kernel is about to run, whatever its name
    // has become since.
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", held->fd);
    std::string image(4096, '\0');
    const ssize_t length = ::readlink(link, image.data(), image.size());
    image.resize(length > 0 ? static_cast<size_t>(length) : 0);

    ProcessCreation creation;
    creation.process.processId = held->processId;
    Platform::ProcStat stat;
    if (Platform::ReadStat(held->processId, &stat)) {
        creation.process.parentId = stat.parentPid;
        creation.process.creationTime = Platform::StartTicksToFileTime(stat.startTicks);
    }
    if (creation.process.creationTime == 0) creation.process.creationTime = kernel_.SystemTime();
    creation.process.imageName = Widen(image);
    // The process that forked this one asked for it; the exec runs on the process's own thread.
    creation.creatorProcessId = creation.process.parentId;
    creation.creatorThreadId = held->processId;
    creation.commandLine = creation.process.imageName;
    const int32_t status = kernel_.RaiseProcessCreation(creation);
    Answer(held, status == NtStatus::STATUS_VIRUS_INFECTED ? FAN_DENY : FAN_ALLOW);
}

void LinuxProcessFeed::ReportExit(uint32_t processId, uint32_t exitCode) {
    ProcessFacts facts = ReadProcessFacts(processId).value_or(ProcessFacts{});
    facts.processId = processId;
    facts.exitStatus = ExitStatusOf(exitCode);
    facts.exitTime = kernel_.SystemTime();
    {
        std::lock_guard guard(exitingLock_);
        exiting_[processId] = facts;
    }
    kernel_.RaiseProcessExit(processId, processId);
    std::lock_guard guard(exitingLock_);
    exiting_.erase(processId);
}

void LinuxProcessFeed::ConnectorLoop() {
    alignas(nlmsghdr) uint8_t buffer[8192];
    while (true) {
        pollfd fds[2] = {{connector_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) break;
        if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
        const ssize_t length = ::recv(connector_, buffer, sizeof(buffer), 0);
        if (length < 0) {
            // ENOBUFS: events were lost while the machine was busy; later ones still come.
            if (errno == ENOBUFS) kernel_.DebugPrint("process feed: process events lost (connector overrun)");
            continue;
        }
        ByteReader reader(buffer, static_cast<size_t>(length));
        while (reader.Remaining() >= sizeof(nlmsghdr)) {
            const size_t start = reader.Offset();
            uint32_t messageLength = 0, sequence = 0, port = 0;
            uint16_t messageType = 0, flags = 0;
            reader.ReadU32(&messageLength);
            reader.ReadU16(&messageType);
            reader.ReadU16(&flags);
            reader.ReadU32(&sequence);
            reader.ReadU32(&port);
            if (!reader.Ok() || messageLength < sizeof(nlmsghdr) || messageLength > reader.Size() - start)
                break;
            ByteReader body(buffer + start + sizeof(nlmsghdr), messageLength - sizeof(nlmsghdr));
            reader.Seek(start + std::min<size_t>(NLMSG_ALIGN(messageLength), reader.Size() - start));
            uint32_t index = 0, value = 0, what = 0, cpu = 0;
            uint64_t timestamp = 0;
            body.ReadU32(&index);
            body.ReadU32(&value);
            body.Skip(8);  // seq, ack
            uint16_t dataLength = 0;
            body.ReadU16(&dataLength);
            body.Skip(2);
            body.ReadU32(&what);
            body.ReadU32(&cpu);
            body.ReadU64(&timestamp);
            if (!body.Ok() || index != CN_IDX_PROC || what != proc_event::PROC_EVENT_EXIT) continue;
            uint32_t pid = 0, tgid = 0, exitCode = 0, exitSignal = 0;
            body.ReadU32(&pid);
            body.ReadU32(&tgid);
            body.ReadU32(&exitCode);
            body.ReadU32(&exitSignal);
            // A thread's end is not the process's; the group leader's is.
            if (!body.Ok() || pid != tgid || pid == 0) continue;
            ReportExit(pid, exitCode);
        }
    }
}

}  // namespace gardelin::driver::kernel
