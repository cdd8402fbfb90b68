#include "driver/kernel/LinuxProcessFeed.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <csignal>
#include <utility>

#include "driver/kernel/ExecInterpreter.h"
#include "driver/kernel/ExpectedInterpreters.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/Strings.h"
#include "platform/ByteReader.h"
#include "platform/GatherPace.h"
#include "platform/Descriptor.h"
#include "platform/NamedThread.h"
#include "platform/PollWait.h"
#include "platform/ProcFs.h"

namespace gardelin::driver::kernel {

namespace {

// The exit reader's gathering pause while exits keep coming (ConnectorLoop), and the
// connector socket's buffer that holds what arrives meanwhile.
constexpr uint32_t kGatherMs = Platform::kGatherPeriodMs;
constexpr int kConnectorBufferBytes = 4 << 20;

// Names are file-system bytes; records carry them in the one reversible UTF-16 form.
std::u16string Widen(std::string_view text) {
    return Strings::FileNameToWide(text);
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

std::string DescriptorPath(int fd) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t length = ::readlink(link, path, sizeof(path));
    return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

std::string IdentityOf(const struct stat& facts) {
    return std::to_string(facts.st_dev) + ":" + std::to_string(facts.st_ino) + ":" + std::to_string(facts.st_size) +
           ":" + std::to_string(facts.st_ctim.tv_sec) + "." + std::to_string(facts.st_ctim.tv_nsec);
}

std::string SocketFilesystemDevice() {
    // The socket directory may not exist yet (the feed starts before the driver makes it):
    // its filesystem is that of its nearest existing ancestor.
    std::string socketDirectory = DirectoryOf(PortPath());
    while (::access(socketDirectory.c_str(), F_OK) != 0 && socketDirectory != "/") {
        socketDirectory = DirectoryOf(socketDirectory);
    }
    struct stat facts {};
    if (::stat(socketDirectory.c_str(), &facts) != 0) return {};
    return std::to_string(major(facts.st_dev)) + ":" + std::to_string(minor(facts.st_dev));
}

int CheckMarkPath(const std::string& path, std::string* type, std::string* refusal) {
    refusal->clear();
    dev_t device = 0;
    *type = FilesystemType(path, &device);
    if (type->empty()) return ENOENT;
    const std::string socketDevice = SocketFilesystemDevice();
    if (IsPseudoFilesystem(*type)) {
        *refusal = "a pseudo filesystem";
    } else if (!socketDevice.empty() &&
               socketDevice == std::to_string(major(device)) + ":" + std::to_string(minor(device))) {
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

void ReadTokenFacts(uint32_t processId, ProcessFacts* facts) {
    // /proc/<pid> belongs to the process's effective user. Its files may not: those of a
    // process that changed its credentials belong to root.
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/%u", processId);
    struct stat owner {};
    if (::stat(path, &owner) != 0) return;
    const bool root = owner.st_uid == 0;
    facts->integrityLevel = root ? kSystemIntegrity : kMediumIntegrity;
    facts->elevated = root ? 1 : 0;
}

std::optional<ProcessFacts> ReadProcessFacts(uint32_t processId) {
    ProcessStart start;
    if (!ReadProcessStart(processId, &start)) return std::nullopt;
    ProcessFacts facts;
    facts.processId = processId;
    facts.parentId = start.parentId;
    facts.creationTime = Platform::StartTicksToFileTime(start.startTicks);
    ReadTokenFacts(processId, &facts);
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

// A socket filter that passes a connector message only when it is a process's end: the event
// is PROC_EVENT_EXIT and its pid is its thread group's. The offsets are those of nlmsghdr,
// then cn_msg, then proc_event; the filter's word loads read in network order, so the
// event's code is compared in that order (pid and tgid only with each other). A message too
// short for a load is dropped, as the loop would skip it.
constexpr uint32_t kWhatOffset = NLMSG_LENGTH(0) + offsetof(cn_msg, data) + offsetof(proc_event, what);
constexpr uint32_t kExitOffset = NLMSG_LENGTH(0) + offsetof(cn_msg, data) + offsetof(proc_event, event_data);
constexpr uint32_t kExitPidOffset = kExitOffset + offsetof(proc_event, event_data.exit.process_pid) -
                                    offsetof(proc_event, event_data);
constexpr uint32_t kExitTgidOffset = kExitOffset + offsetof(proc_event, event_data.exit.process_tgid) -
                                     offsetof(proc_event, event_data);
constexpr std::array<sock_filter, 8> kExitOnlyFilter{{
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhatOffset),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __builtin_bswap32(proc_event::PROC_EVENT_EXIT), 0, 5),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kExitTgidOffset),
    BPF_STMT(BPF_MISC | BPF_TAX, 0),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kExitPidOffset),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
    BPF_STMT(BPF_RET | BPF_K, 0),
}};

uint32_t ExitStatusOf(uint32_t waitStatus) {
    const int status = static_cast<int>(waitStatus);
    if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
    return static_cast<uint32_t>(WEXITSTATUS(status));
}

LinuxProcessFeed::LinuxProcessFeed(Kernel& kernel, LinuxProcessFeedOptions options)
    : kernel_(kernel),
      options_(std::move(options)),
      group_(kernel, PermissionGroupOptions{
                         .markPaths = options_.markPaths,
                         .mask = FAN_OPEN_EXEC_PERM,
                         .workers = options_.workers,
                         .name = "process feed",
                         .heldWhat = "execs",
                         .waits = "wait for the driver",
                         .answerAtOnce = [this](const FanotifyEvent& event) { return AnswerAtOnce(event); },
                         .decide = [this](const HeldEvent& held) { return Decide(held); },
                     }),
      emulated_(kernel, EmulatedImagesOptions{
                            .blocked = [this](uint32_t opener, int fd,
                                              const struct stat& facts) { return JudgedBlocked(opener, fd, facts); },
                            .end = [this](uint32_t watched, uint32_t opener,
                                          const std::string& path) { EndEmulated(watched, opener, path); },
                            .agentProcessId = options_.agentProcessId,
                        }) {}

LinuxProcessFeed::~LinuxProcessFeed() {
    Stop();
}

std::vector<std::string> LinuxProcessFeed::Marked() const {
    return group_.Marked();
}

size_t LinuxProcessFeed::Pending() const {
    return group_.Pending();
}

std::optional<ProcessFacts> LinuxProcessFeed::Lookup(uint32_t processId, bool withStart) {
    {
        std::lock_guard held(exitingLock_);
        auto found = exiting_.find(processId);
        if (found == exiting_.end()) return ReadProcessFacts(processId);
        if (!withStart || found->second.startRead) return found->second.facts;
    }
    // An exiting process: only its start comes from /proc, read once, and only while the
    // process is not yet reaped (a reaped one leaves it 0).
    ProcessStart start;
    const bool read = ReadProcessStart(processId, &start);
    std::unique_lock held(exitingLock_);
    auto found = exiting_.find(processId);
    if (found == exiting_.end()) {
        // Its exit routine ended meanwhile: a lookup like any other.
        held.unlock();
        return ReadProcessFacts(processId);
    }
    Exiting& exiting = found->second;
    if (!exiting.startRead && read) {
        exiting.facts.parentId = start.parentId;
        exiting.facts.creationTime = Platform::StartTicksToFileTime(start.startTicks);
    }
    exiting.startRead = true;
    return exiting.facts;
}

std::vector<ProcessFacts> LinuxProcessFeed::List() {
    std::vector<ProcessFacts> running = ReadRunningProcesses();
    std::lock_guard held(exitingLock_);
    for (const auto& [id, exiting] : exiting_) {
        const ProcessFacts& facts = exiting.facts;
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
        group_.Stop();
        connector_.Reset();
        stop_.Close();
        return code;
    };
    if (!stop_.Open()) return fail(errno, "eventfd");
    if (const int opened = group_.Open(error); opened != 0) {
        // The group has put its reason in `error` and left nothing open.
        stop_.Close();
        return opened;
    }
    if (options_.processConnector) {
        if (const int opened = OpenConnector(error); opened != 0) {
            const std::string reason = *error;
            return fail(opened, reason);
        }
    }

    // The list first, so the driver's snapshot at start already sees the machine.
    kernel_.SetProcessSource([this] { return List(); });
    kernel_.SetProcessLookup([this](uint32_t processId, bool withStart) { return Lookup(processId, withStart); });
    started_ = true;
    stopping_ = false;
    group_.Run();
    if (connector_.Valid()) exits_ = Platform::StartNamedThread("ProcessExits", [this] { ConnectorLoop(); });
    if (options_.coverage) StartCoverage();
    return 0;
}

int LinuxProcessFeed::OpenConnector(std::string* error) {
    connector_.Reset(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
    if (!connector_.Valid()) {
        *error = "process connector socket";
        return errno;
    }
    // Only the ends of processes are read; the machine's forks, execs, renames and thread ends
    // stay in the kernel instead of waking the loop for each of them. Without the filter the
    // loop sorts them out itself, at that cost.
    const sock_fprog filter{static_cast<unsigned short>(kExitOnlyFilter.size()),
                            const_cast<sock_filter*>(kExitOnlyFilter.data())};
    if (::setsockopt(connector_.Get(), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof(filter)) != 0)
        kernel_.DebugPrint("process feed: the connector takes no filter; every process event is read");
    // Room for the exits of a gathering pause (ConnectorLoop) on a machine that ends
    // processes by the ten thousand a second; the default buffer holds a few hundred.
    // SO_RCVBUFFORCE passes the system's cap, which the driver (root) may.
    const int bufferBytes = kConnectorBufferBytes;
    if (::setsockopt(connector_.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof(bufferBytes)) != 0)
        (void)::setsockopt(connector_.Get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    address.nl_pid = 0;  // the kernel picks a unique port
    if (::bind(connector_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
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
    if (::send(connector_.Get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        *error = "process connector listen";
        return errno != 0 ? errno : EIO;
    }
    return 0;
}

void LinuxProcessFeed::BeginStop() {
    if (!started_ || stopping_) return;
    stopping_ = true;
    StopCoverage();
    group_.BeginStop();
    stop_.Signal();
    Platform::JoinIfStarted(exits_);
    connector_.Reset();
}

void LinuxProcessFeed::Stop() {
    if (!started_) return;
    BeginStop();
    group_.Stop();
    kernel_.SetProcessLookup(nullptr);
    kernel_.SetProcessSource(nullptr);
    stop_.Close();
    started_ = false;
}

bool LinuxProcessFeed::AnswerAtOnce(const FanotifyEvent& event) const {
    const uint32_t agent = options_.agentProcessId ? options_.agentProcessId() : 0;
    return agent != 0 && static_cast<uint32_t>(event.pid) == agent;
}

void LinuxProcessFeed::ExpectInterpreter(uint32_t processId, int fd, const struct stat* facts) {
    struct stat own {};
    if (facts == nullptr && ::fstat(fd, &own) == 0) facts = &own;
    std::string interpreter;
    // Without the file's version nothing can be remembered of it: it is read as it is.
    const bool found = facts != nullptr ? interpreterOfFile_.Interpreter(fd, *facts, &interpreter)
                                        : ReadExecInterpreter(fd, &interpreter);
    if (!found) return;
    const auto now = ExpectedInterpreters::Clock::now();
    std::lock_guard guard(interpretersLock_);
    interpreters_.Expect(processId, ExpectedInterpreters::File{std::move(interpreter)}, now);
}

bool LinuxProcessFeed::TakeExpectedInterpreter(uint32_t processId, int fd, struct stat* facts, bool* statted) {
    *statted = false;
    std::optional<ExpectedInterpreters::File> expected;
    {
        std::lock_guard guard(interpretersLock_);
        expected = interpreters_.Take(processId, ExpectedInterpreters::Clock::now());
    }
    if (!expected) return false;
    *statted = ::fstat(fd, facts) == 0;
    if (!*statted) return false;
    // By name, but only a lookup: nothing is opened, so no event is raised.
    struct stat named {};
    return ::stat(expected->path.c_str(), &named) == 0 && facts->st_dev == named.st_dev &&
           facts->st_ino == named.st_ino;
}

ProcessCreation LinuxProcessFeed::CreationOf(uint32_t processId, int fd, uint64_t askedAt) {
    // The image by its descriptor: the file the kernel is about to run, whatever its name
    // has become since.
    const std::string imagePath = DescriptorPath(fd);
    ProcessCreation creation;
    creation.process.processId = processId;
    ProcessStart start;
    if (starts_.Read(processId, &start)) {
        creation.process.parentId = start.parentId;
        creation.process.creationTime = Platform::StartTicksToFileTime(start.startTicks);
    }
    // A process that has ended since its exec (a start outside the marks, judged a moment
    // later) is dated by its exec's record: a record dated now would name no start the agent
    // can join its exec's arguments to.
    if (creation.process.creationTime == 0 && coverage_) {
        if (const auto started = coverage_->StartOf(processId)) creation.process.creationTime = *started;
    }
    if (creation.process.creationTime == 0) creation.process.creationTime = kernel_.SystemTime();
    ReadTokenFacts(processId, &creation.process);
    creation.process.imageName = Widen(imagePath);
    creation.imageFile = fd;
    // The process that forked this one asked for it; the exec runs on the process's own thread.
    creation.creatorProcessId = creation.process.parentId;
    creation.creatorThreadId = processId;
    creation.commandLine = creation.process.imageName;
    // Asked when the exec was read, whenever the process was forked.
    creation.askedAt = askedAt != 0 ? askedAt : kernel_.SystemTime();
    return creation;
}

uint32_t LinuxProcessFeed::Decide(const HeldEvent& held) {
    struct stat facts {};
    bool statted = false;
    if (TakeExpectedInterpreter(held.processId, held.fd.Get(), &facts, &statted)) return DecideInterpreter(held, facts);
    const ProcessCreation creation = CreationOf(held.processId, held.fd.Get(), held.readAt);
    const int32_t status = kernel_.RaiseProcessCreation(creation);
    if (status == NtStatus::STATUS_VIRUS_INFECTED) return FAN_DENY;
    if (!statted) statted = ::fstat(held.fd.Get(), &facts) == 0;
    if (statted && rememberImages_.load()) {
        // The coverage's record of this exec (an interpreter ran the image, or ran outside the
        // marks) finds the image asked about already.
        std::lock_guard guard(interpretersLock_);
        judgedImages_.Expect(held.processId, ExpectedInterpreters::File{IdentityOf(facts)},
                             ExpectedInterpreters::Clock::now());
    }
    ExpectInterpreter(held.processId, held.fd.Get(), statted ? &facts : nullptr);
    KeepUntilExecuted(held.processId, held.fd.Get());
    return FAN_ALLOW;
}

void LinuxProcessFeed::KeepUntilExecuted(uint32_t processId, int fd) {
    Platform::Descriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    const auto now = std::chrono::steady_clock::now();
    // Under the lock: the coverage stops (and goes) only once no caller can reach it.
    std::lock_guard guard(loadingLock_);
    if (!copy.Valid() || !rememberImages_.load() || !coverage_->Await(processId)) return;
    while (!loading_.empty() && (loading_.size() >= kLoadingKept ||
                                 now - loading_.front().since > std::chrono::milliseconds(kLoadingKeptMs)))
        loading_.pop_front();
    loading_.push_back(Loading{now, processId, std::move(copy)});
}

void LinuxProcessFeed::LetLoadedGo(uint32_t processId) {
    std::lock_guard guard(loadingLock_);
    std::erase_if(loading_, [processId](const Loading& entry) { return entry.processId == processId; });
}

uint32_t LinuxProcessFeed::DecideInterpreter(const HeldEvent& held, const struct stat& facts) {
    // The interpreter of an exec this feed allowed a moment ago: part of that exec, not a
    // process start of its own, but a program that runs all the same. It is judged on its
    // own: a blocked program named on a script's "#!" line, or as an ELF's loader, must not
    // run on the verdict of the file that named it. A version the agent called clean since its
    // last verdict reset goes unasked, so a storm of scripts asks about /bin/sh once.
    const uint64_t epoch = options_.verdictEpoch ? options_.verdictEpoch() : 0;
    if (interpreterOfFile_.IsClean(facts, epoch)) {
        ExpectInterpreter(held.processId, held.fd.Get(), &facts);
        KeepUntilExecuted(held.processId, held.fd.Get());
        return FAN_ALLOW;
    }
    const uint64_t askedAt = kernel_.TickCount();
    ProcessCreation creation = CreationOf(held.processId, held.fd.Get(), held.readAt);
    creation.interpreter = true;
    uint32_t verdict = 0;
    creation.verdict = &verdict;
    if (kernel_.RaiseProcessCreation(creation) == NtStatus::STATUS_VIRUS_INFECTED) return FAN_DENY;
    KeepUntilExecuted(held.processId, held.fd.Get());
    // It may name an interpreter in turn (a script's interpreter has its loader); this also
    // keeps its version, on which the clean verdict is remembered.
    ExpectInterpreter(held.processId, held.fd.Get(), &facts);
    // Kept only while no reset came during the question, and for the version that was asked
    // about (a write meanwhile moved the change time).
    struct stat after {};
    if (verdict == kVerdictAllowClean && (!options_.verdictEpoch || options_.verdictEpoch() == epoch) &&
        ::fstat(held.fd.Get(), &after) == 0 &&
        ExecInterpreterCache::VersionOf(after) == ExecInterpreterCache::VersionOf(facts)) {
        interpreterOfFile_.SetClean(facts, askedAt);
    }
    return FAN_ALLOW;
}

void LinuxProcessFeed::ReportExit(uint32_t processId, uint32_t exitCode) {
    // The connector tells the end, not the start: a lookup that needs the start time reads
    // it then (the exit routine does not when its table knows the process).
    ProcessFacts facts;
    facts.processId = processId;
    facts.exitStatus = ExitStatusOf(exitCode);
    facts.exitTime = kernel_.SystemTime();
    {
        // The exec's record, committed before the process could end, may not have been read.
        std::lock_guard guard(coverageForExitsLock_);
        if (coverageForExits_ != nullptr) coverageForExits_->TakeWaiting();
    }
    {
        // Its start is still being looked at: the exit follows it (StartTold), dated by the
        // exec's record, since the process is reaped by then.
        std::lock_guard guard(dueLock_);
        auto due = due_.find(processId);
        if (due != due_.end()) {
            facts.creationTime = due->second.creationTime;
            facts.parentId = due->second.parentId;
            due->second.exits.push_back(facts);
            return;
        }
    }
    TellExit(facts, false);
}

void LinuxProcessFeed::TellExit(const ProcessFacts& facts, bool startKnown) {
    const uint32_t processId = facts.processId;
    {
        std::lock_guard guard(exitingLock_);
        exiting_[processId] = Exiting{facts, startKnown};
    }
    kernel_.RaiseProcessExit(processId, processId);
    LetLoadedGo(processId);
    emulated_.Forget(processId);
    std::lock_guard guard(exitingLock_);
    exiting_.erase(processId);
}

void LinuxProcessFeed::StartDue(const ExecRecord& record) {
    const uint64_t tick = 1000000000ull / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    std::lock_guard guard(dueLock_);
    DueStart& due = due_[record.processId];
    ++due.pending;
    due.creationTime = Platform::StartTicksToFileTime(record.startNanoseconds / tick);
    due.parentId = record.parentId;
}

void LinuxProcessFeed::StartTold(uint32_t processId) {
    std::vector<ProcessFacts> exits;
    {
        std::lock_guard guard(dueLock_);
        auto due = due_.find(processId);
        if (due == due_.end() || --due->second.pending > 0) return;
        exits = std::move(due->second.exits);
        due_.erase(due);
    }
    for (const ProcessFacts& facts : exits) TellExit(facts, true);
}

void LinuxProcessFeed::TellWaitingExits() {
    std::map<uint32_t, DueStart> waiting;
    {
        std::lock_guard guard(dueLock_);
        waiting.swap(due_);
    }
    for (const auto& [processId, due] : waiting) {
        for (const ProcessFacts& facts : due.exits) TellExit(facts, true);
    }
}

void LinuxProcessFeed::ConnectorLoop() {
    // Once woken, the thread takes every message waiting, several to a call, before it waits
    // again: a burst of exits costs one wake and few calls. An exit message is 76 bytes.
    // While exits keep coming (platform/GatherPace.h) the thread pauses kGatherMs instead of
    // waiting for the next one, and takes what came meanwhile in one go: one wake per pause,
    // not one per exit. The socket's buffer holds what a pause brings.
    constexpr size_t kBatch = 16;
    constexpr size_t kMessageBytes = 1024;
    alignas(nlmsghdr) uint8_t buffers[kBatch][kMessageBytes];
    std::array<iovec, kBatch> parts{};
    std::array<mmsghdr, kBatch> messages{};
    Platform::GatherPace pace(kGatherMs);
    bool gathering = false;
    while (true) {
        if (gathering) {
            if (Platform::WaitAny({}, stop_.Fd(), static_cast<int>(kGatherMs)) != Platform::WaitResult::TimedOut)
                break;  // stopped, or the wait itself failed
        } else {
            pollfd connector{connector_.Get(), POLLIN, 0};
            if (Platform::WaitAny({&connector, 1}, stop_.Fd(), Platform::kWaitForever) != Platform::WaitResult::Ready)
                break;  // stopped, or the wait itself failed
            if ((connector.revents & POLLIN) == 0) continue;
        }
        size_t taken = 0;
        for (;;) {
            for (size_t i = 0; i < kBatch; ++i) {
                parts[i] = iovec{buffers[i], kMessageBytes};
                messages[i] = mmsghdr{};
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int received = ::recvmmsg(connector_.Get(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (received < 0) {
                // ENOBUFS: events were lost while the machine was busy; later ones still come.
                if (errno == ENOBUFS) {
                    kernel_.DebugPrint("process feed: process events lost (connector overrun)");
                    continue;
                }
                break;  // EAGAIN: all taken
            }
            taken += static_cast<size_t>(received);
            for (int i = 0; i < received; ++i) HandleConnectorMessage(buffers[i], messages[i].msg_len);
            if (static_cast<size_t>(received) < kBatch) break;
        }
        if (gathering) pace.Ended(taken != 0);
        gathering = pace.PauseNow();
    }
}

void LinuxProcessFeed::HandleConnectorMessage(const uint8_t* buffer, size_t length) {
    ByteReader reader(buffer, length);
    while (reader.Remaining() >= sizeof(nlmsghdr)) {
        const size_t start = reader.Offset();
        uint32_t messageLength = 0, sequence = 0, port = 0;
        uint16_t messageType = 0, flags = 0;
        reader.ReadU32(&messageLength);
        reader.ReadU16(&messageType);
        reader.ReadU16(&flags);
        reader.ReadU32(&sequence);
        reader.ReadU32(&port);
        if (!reader.Ok() || messageLength < sizeof(nlmsghdr) || messageLength > reader.Size() - start) break;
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

}  // namespace gardelin::driver::kernel
