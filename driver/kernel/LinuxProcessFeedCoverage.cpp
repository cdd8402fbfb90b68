#include <elf.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "driver/kernel/LinuxProcessFeed.h"
#include "driver/kernel/ServedImages.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/Strings.h"
#include "platform/ProcFs.h"
#include "platform/Descriptor.h"
#include "platform/ServedFiles.h"

// The exec feed's part that follows the execs no mark held (LinuxExecCoverage): the starts
// outside the marks, reported and ended when they must not run, and the filesystems marked
// as they appear.
namespace gardelin::driver::kernel {

namespace {

// The workers that judge starts outside the marks, and the starts of one user that may wait
// for them (another user's wait their own turn).
constexpr unsigned kOutsideWorkers = 2;
constexpr size_t kOutsideShare = 512;
// The starts whose file a user's server answers for wait apart, on a worker of their own.
constexpr unsigned kServedWorkers = 1;
constexpr size_t kServedQueued = 1024;

// The key of the walks of one mount namespace (ServedImages.h).
uint64_t WalkKey(uint64_t mountNamespace) { return (1ull << 63) | mountNamespace; }

// Locates `rest` (a path) beneath the directory `from` of a process, as the process resolves
// it: `inRoot` when `from` is its root. Magic links are not followed: they would resolve as
// the driver sees them. An O_PATH descriptor, reached within a bound (OpenBelow).
int OpenBeneath(const char* from, const std::string& rest, bool inRoot, uint64_t key) {
    const Platform::Descriptor directory(::open(from, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.Valid() || rest.empty()) return -1;
    return OpenBelow(directory.Get(), rest, O_PATH | O_CLOEXEC,
                     RESOLVE_NO_MAGICLINKS | (inRoot ? RESOLVE_IN_ROOT : 0), key);
}

// The image an exec of process `processId` named as `filename` (the path as the process gave
// it), located as that process reaches it, held stopped: a relative path from its working
// directory, an absolute one in its root, and its own magic links ("/dev/fd/<n>" and, where
// its /proc is a proc filesystem, "/proc/self/fd/<n>", "/proc/self/root/...",
// "/proc/self/cwd/...") as they name its files. An O_PATH descriptor, which asks no
// filesystem's server; a walk the kernel's caches cannot make alone runs on a helper, for a
// bounded time (`key`: the process's mount namespace), and so at most a few of them. -1 when
// it cannot be reached (gone, named through a descriptor closed by the exec, or not reached
// in time: errno ETIMEDOUT).
int OpenNamedImage(uint32_t processId, std::string filename, uint64_t key) {
    char own[64];
    std::snprintf(own, sizeof(own), "/proc/%u/", processId);
    for (int depth = 0; depth < 4 && !filename.empty(); ++depth) {
        unsigned descriptor = 0;
        char rest = 0;
        if (std::sscanf(filename.c_str(), "/dev/fd/%u%c", &descriptor, &rest) == 1)
            return ::open((own + std::string("fd/") + std::to_string(descriptor)).c_str(), O_PATH | O_CLOEXEC);
        if (filename.front() != '/') return OpenBeneath((own + std::string("cwd")).c_str(), filename, false, key);
        const bool proc = filename.starts_with("/proc/self/") || filename.starts_with("/proc/thread-self/");
        // Its /proc told without a question to any server: one a user serves is no proc.
        struct statfs kind {};
        const Platform::Descriptor procfs(proc ? OpenBeneath((own + std::string("root")).c_str(), "/proc", true, key)
                                               : -1);
        if (!procfs.Valid() || Platform::ServedByUser(procfs.Get(), processId) || ::fstatfs(procfs.Get(), &kind) != 0 ||
            kind.f_type != PROC_SUPER_MAGIC)
            return OpenBeneath((own + std::string("root")).c_str(), filename, true, key);
        const std::string below = filename.substr(filename.find('/', 6) + 1);
        if (std::sscanf(below.c_str(), "fd/%u%c", &descriptor, &rest) == 1)
            return ::open((own + below).c_str(), O_PATH | O_CLOEXEC);
        if (below.starts_with("cwd/"))
            return OpenBeneath((own + std::string("cwd")).c_str(), below.substr(4), false, key);
        if (!below.starts_with("root/")) return -1;
        filename = below.substr(4);  // from the same root, magic links and all
    }
    return -1;
}

// An exec's name as the process gave it, told as a path of that process: one that names its
// own descriptors, directory or root through "/dev/fd" or "/proc/self", or a relative one,
// is given below /proc/<pid> (gone with the process), never left for a reader to take as its
// own.
std::string NameOfProcess(uint32_t processId, const std::string& filename) {
    const std::string own = "/proc/" + std::to_string(processId);
    if (filename.starts_with("/dev/fd/")) return own + "/fd/" + filename.substr(8);
    if (filename.starts_with("/proc/self/")) return own + filename.substr(10);
    if (filename.starts_with("/proc/thread-self/")) return own + filename.substr(17);
    if (!filename.empty() && filename.front() != '/') return own + "/cwd/" + filename;
    return filename;
}

// The image named by the descriptor a binary format's handler was given for it (AT_EXECFD),
// when the exec's name no longer reaches it (a descriptor the exec closed): an O_PATH
// descriptor, -1 when none.
int OpenHandedImage(uint32_t processId) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%u/auxv", processId);
    const Platform::Descriptor vector(::open(path, O_RDONLY | O_CLOEXEC));
    uint64_t pairs[128];
    const ssize_t got = vector.Valid() ? ::read(vector.Get(), pairs, sizeof(pairs)) : -1;
    for (ssize_t i = 0; i + 1 < got / 8 && pairs[i] != AT_NULL; i += 2) {
        if (pairs[i] != AT_EXECFD) continue;
        std::snprintf(path, sizeof(path), "/proc/%u/fd/%llu", processId, static_cast<unsigned long long>(pairs[i + 1]));
        return ::open(path, O_PATH | O_CLOEXEC);
    }
    return -1;
}

}  // namespace

void LinuxProcessFeed::StartCoverage() {
    // A memfd's filesystem, to tell a memfd from a file of any other.
    if (const Platform::Descriptor probe(
            static_cast<int>(::syscall(SYS_memfd_create, "gardelin-probe", MFD_CLOEXEC)));
        probe.Valid()) {
        struct stat facts {};
        if (::fstat(probe.Get(), &facts) == 0) memoryDevice_ = facts.st_dev;
    }
    coverageStopping_.store(false);
    holdsAny_ = options_.coverAll || !group_.Marked().empty();
    // Every part is made before any starts: each one's thread calls the others.
    LinuxMountWatchOptions watch;
    watch.coverAll = options_.coverAll;
    for (const std::string& path : group_.Marked()) {
        struct stat facts {};
        if (::stat(path.c_str(), &facts) == 0)
            watch.markedDevices.insert(std::to_string(major(facts.st_dev)) + ":" +
                                       std::to_string(minor(facts.st_dev)));
    }
    watch.mark = [this](int mountPoint) { return group_.AddMark(mountPoint, ".", false); };
    watch.unmarked = [this](dev_t device) { coverage_->SetUnmarked(device); };
    mounts_ = std::make_unique<LinuxMountWatch>(kernel_, std::move(watch));
    outside_ = std::make_unique<TurnQueue>("OutsideStarts", kOutsideWorkers, kOutsideShare);
    served_ = std::make_unique<WorkQueue>(kernel_, kServedWorkers, WorkQueueLimits{kServedQueued, 0});
    LinuxExecCoverageOptions coverage;
    coverage.coverAll = options_.coverAll;
    coverage.scopeCgroup = options_.coverageCgroup;
    coverage.holdStarts = !options_.reportOutside;
    coverage.agentProcessId = options_.agentProcessId;
    coverage.handler = [this](const ExecRecord& record) { OnExecRecord(record); };
    coverage_ = std::make_unique<LinuxExecCoverage>(kernel_, std::move(coverage));

    std::string reason;
    if (!coverage_->Start(&reason)) {
        kernel_.DebugPrint("exec feed: starts outside the marks are not followed: " + reason);
    } else {
        rememberImages_.store(true);
        {
            std::lock_guard guard(coverageForExitsLock_);
            coverageForExits_ = coverage_.get();
        }
        const std::string socketDevice = SocketFilesystemDevice();
        unsigned socketMajor = 0, socketMinor = 0;
        if (std::sscanf(socketDevice.c_str(), "%u:%u", &socketMajor, &socketMinor) == 2)
            coverage_->SetUnmarked(makedev(socketMajor, socketMinor));
        // What a handler opens later for a held start it runs is judged then; a feed that
        // only reports the starts outside the marks holds none.
        if (!options_.reportOutside && emulated_.Start(&reason) != 0)
            kernel_.DebugPrint("exec feed: what handlers open for the starts they run is not judged: " + reason);
        kernel_.DebugPrint(std::string("exec feed: starts outside the marks are followed (") +
                           (options_.coverageCgroup.empty() ? "every process"
                                                            : "the processes of " + options_.coverageCgroup) +
                           (options_.reportOutside ? "), reported only: none is ended" : ")"));
    }
    if (mounts_->Start(&reason) != 0)
        kernel_.DebugPrint("exec feed: filesystems mounted later are not marked: " + reason);
}

void LinuxProcessFeed::StopCoverage() {
    if (!coverage_) return;
    // The starts waiting are let go (continued unjudged), then nothing calls another part
    // once its caller has stopped: the workers, the mount tables, the records (the coverage
    // continues the starts still held).
    coverageStopping_.store(true);
    {
        std::lock_guard guard(coverageForExitsLock_);
        coverageForExits_ = nullptr;
    }
    {
        std::lock_guard guard(loadingLock_);
        rememberImages_.store(false);
    }
    outside_->Shutdown();
    served_->Shutdown();
    emulated_.Stop();
    TellWaitingExits();
    mounts_->Stop();
    coverage_->Stop();
    {
        std::lock_guard guard(loadingLock_);
        loading_.clear();
    }
    coverage_.reset();
    mounts_.reset();
    outside_.reset();
    served_.reset();
}

void LinuxProcessFeed::OnExecRecord(const ExecRecord& record) {
    if (coverageStopping_.load()) return;
    if (record.kind == ExecRecord::Kind::Namespace) {
        mounts_->Watch(record.processId, record.mountNamespace);
        return;
    }
    if (record.kind == ExecRecord::Kind::Executed) return LetLoadedGo(record.processId);
    // Its exit waits for its start from here on.
    StartDue(record);
    // A user's starts wait their turn beside every other user's; one past the user's share
    // cannot be judged in time and, held, is ended rather than let go unjudged.
    if (outside_->Queue(record.user, [this, record](bool run) {
            if (SettleOutside(record, run)) StartTold(record.processId);
        }))
        return;
    const uint64_t refused = outsideDropped_.fetch_add(1) + 1;
    if (refused == 1 || refused % 1000 == 0) {
        kernel_.DebugPrint("exec feed: " + std::to_string(refused) +
                           " starts outside the marks could not be judged in time (user " +
                           std::to_string(record.user) + " has too many waiting): " +
                           (options_.reportOutside ? "let run unreported" : "ended"));
    }
    if (!coverageStopping_.load()) SettleOutside(record, false, !options_.reportOutside);
    StartTold(record.processId);
}

bool LinuxProcessFeed::SettleOutside(const ExecRecord& record, bool judge, bool end, bool apart) {
    // The process must still be the one that ran the file: an id reused since is another's.
    const uint32_t processId = record.processId;
    const Platform::Descriptor process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0)));
    ProcessStart start;
    const uint64_t tick = 1000000000ull / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    const bool same = process.Valid() && starts_.Read(processId, &start) &&
                      start.startTicks == record.startNanoseconds / tick;
    std::string image;
    Platform::Descriptor emulated;
    if (judge && !coverageStopping_.load()) {
        const Outside outcome = JudgeOutside(record, same, apart, &image, &emulated);
        // Its file a user's server answers for: judged, then settled, on the lane apart.
        if (outcome == Outside::Apart) {
            if (served_->Queue([this, record] {
                    if (SettleOutside(record, true, false, true)) StartTold(record.processId);
                }) == 0)
                return false;
            // Held, it is ended rather than let go unjudged (unless the feed is stopping).
            end = !coverageStopping_.load();
            if (end)
                kernel_.DebugPrint("exec feed: the start of process " + std::to_string(processId) +
                                   " on a filesystem a user's server answers for could not be judged in time "
                                   "(too many waiting)");
        } else {
            end = outcome == Outside::End;
        }
    }
    const uint32_t broken = record.held && coverage_ ? coverage_->Unhold(processId) : 0;
    if (!same) return true;
    if (end && options_.reportOutside) {
        kernel_.DebugPrint("exec feed: process " + std::to_string(processId) + " (" +
                           (image.empty() ? record.filename : image) +
                           ") started where no mark held it and must not run: left running (starts outside "
                           "the marks are only reported)");
        end = false;
    }
    // A start a handler runs opens its image itself later: watched from before it goes on, and
    // ended rather than let go unwatched.
    if (!end && record.held && emulated.Valid() && !WatchEmulated(record, start.startTicks, emulated.Get()))
        end = true;
    if (!end) {
        if (record.held) (void)::syscall(SYS_pidfd_send_signal, process.Get(), SIGCONT, nullptr, 0);
        return true;
    }
    // Ended with all it made: nothing, when the hold kept it stopped before its first
    // instruction; else whatever it forked meanwhile, stopped first so that it forks no more.
    const bool ran = !record.held || broken != 0;
    const size_t others = ran ? EndDescendants(processId) : 0;
    const bool ended = ::syscall(SYS_pidfd_send_signal, process.Get(), SIGKILL, nullptr, 0) == 0;
    kernel_.DebugPrint(
        "exec feed: process " + std::to_string(processId) + " (" + (image.empty() ? record.filename : image) +
        ") started where no mark held it and must not run: " +
        (ended ? std::string("ended") : std::string("cannot end it: ") + std::strerror(errno)) +
        (!record.held ? ", after it began (" + std::to_string(others) + " it made ended with it)"
         : broken != 0 ? ", held but continued by another " + std::to_string(broken) + " times (" +
                             std::to_string(others) + " it made ended with it)"
                       : std::string(", held before its first instruction")));
    return true;
}

bool LinuxProcessFeed::JudgedBlocked(uint32_t processId, int fd, const struct stat& facts) {
    // A version the agent called clean since its last verdict reset goes unasked.
    const uint64_t epoch = options_.verdictEpoch ? options_.verdictEpoch() : 0;
    if (interpreterOfFile_.IsClean(facts, epoch)) return false;
    const uint64_t askedAt = kernel_.TickCount();
    ProcessCreation creation = CreationOf(processId, fd, 0);
    creation.interpreter = true;
    creation.reportOnly = options_.reportOutside;
    uint32_t verdict = 0;
    creation.verdict = &verdict;
    if (kernel_.RaiseProcessCreation(creation) == NtStatus::STATUS_VIRUS_INFECTED) return true;
    if (verdict == kVerdictAllowClean && (!options_.verdictEpoch || options_.verdictEpoch() == epoch))
        interpreterOfFile_.SetClean(facts, askedAt);
    return false;
}
size_t LinuxProcessFeed::EndDescendants(uint32_t root) {
    // Stopped as they are found (a stopped process forks no more), then ended; a process
    // outside the coverage's cgroup is never touched.
    std::vector<uint32_t> found{root};
    std::vector<Platform::Descriptor> stopped;
    const Platform::Descriptor self(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(root), 0)));
    // Until a reading finds none new (the root stopped again before each: a continue from
    // its parent may have let it fork meanwhile).
    for (bool more = true; more;) {
        more = false;
        if (self.Valid()) (void)::syscall(SYS_pidfd_send_signal, self.Get(), SIGSTOP, nullptr, 0);
        std::vector<uint32_t> ids;
        if (!Platform::ListProcessIds(&ids)) break;
        for (const uint32_t id : ids) {
            ProcessStart start;
            if (std::find(found.begin(), found.end(), id) != found.end() || !ReadProcessStart(id, &start) ||
                std::find(found.begin(), found.end(), start.parentId) == found.end() || !InCoverage(id))
                continue;
            Platform::Descriptor child(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0)));
            if (!child.Valid()) continue;
            (void)::syscall(SYS_pidfd_send_signal, child.Get(), SIGSTOP, nullptr, 0);
            found.push_back(id);
            stopped.push_back(std::move(child));
            more = true;
        }
    }
    for (const Platform::Descriptor& child : stopped)
        (void)::syscall(SYS_pidfd_send_signal, child.Get(), SIGKILL, nullptr, 0);
    return stopped.size();
}

bool LinuxProcessFeed::InCoverage(uint32_t processId) const {
    if (options_.coverageCgroup.empty()) return true;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%u/cgroup", processId);
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.starts_with("0::")) continue;
        const std::string own = line.substr(3);
        // The cgroup's path below the hierarchy's root is the tail of the coverage's directory.
        const std::string& scope = options_.coverageCgroup;
        for (size_t at = scope.find('/'); at != std::string::npos; at = scope.find('/', at + 1)) {
            const std::string tail = scope.substr(at);
            if (::access((scope.substr(0, at) + "/cgroup.controllers").c_str(), F_OK) != 0) continue;
            return own == tail || own.starts_with(tail + "/");
        }
    }
    return false;
}

bool LinuxProcessFeed::WatchEmulated(const ExecRecord& record, uint64_t startTicks, int image) {
    // The directory the handler finds the image's name in, as the process reaches it; none
    // for a name through one of its descriptors (the same file whatever happens to names).
    const std::string& name = record.filename;
    Platform::Descriptor directory;
    unsigned descriptor = 0;
    char rest = 0;
    const bool byDescriptor = std::sscanf(name.c_str(), "/dev/fd/%u%c", &descriptor, &rest) == 1 ||
                              std::sscanf(name.c_str(), "/proc/self/fd/%u%c", &descriptor, &rest) == 1 ||
                              std::sscanf(name.c_str(), "/proc/thread-self/fd/%u%c", &descriptor, &rest) == 1;
    if (!byDescriptor) {
        const size_t slash = name.find_last_of('/');
        const std::string within = slash == std::string::npos ? std::string(".") : name.substr(0, slash) + "/.";
        directory.Reset(OpenNamedImage(record.processId, within, WalkKey(record.mountNamespace)));
        struct stat facts {};
        if (directory.Valid() && (!ImageFacts(directory.Get(), &facts) || !S_ISDIR(facts.st_mode))) directory.Reset();
    }
    std::string why;
    if (!byDescriptor && !directory.Valid()) {
        why = "the directory of " + name + " cannot be reached";
    } else if (emulated_.Watch(record.processId, startTicks, image, directory.Get(), &why)) {
        return true;
    }
    kernel_.DebugPrint("exec feed: process " + std::to_string(record.processId) + " (" + name +
                       ", run by a handler) cannot be watched (" + why + "): ended");
    return false;
}

void LinuxProcessFeed::EndEmulated(uint32_t watched, uint32_t opener, const std::string& path) {
    const Platform::Descriptor process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(watched), 0)));
    const size_t others = EndDescendants(watched);
    const bool ended =
        process.Valid() && ::syscall(SYS_pidfd_send_signal, process.Get(), SIGKILL, nullptr, 0) == 0;
    kernel_.DebugPrint("exec feed: process " + std::to_string(opener) + " opened " + path +
                       " for the program a handler runs in process " + std::to_string(watched) +
                       ", which must not run: refused, and the start " +
                       (ended ? std::string("ended") : std::string("cannot be ended: ") + std::strerror(errno)) +
                       " (" + std::to_string(others) + " it made ended with it)");
}

LinuxProcessFeed::Outside LinuxProcessFeed::JudgeOutside(const ExecRecord& record, bool same, bool apart,
                                                         std::string* shown, Platform::Descriptor* emulated) {
    const uint32_t processId = record.processId;
    // The image the feed asked about for this exec, if it did.
    std::optional<ExpectedInterpreters::File> asked;
    {
        std::lock_guard guard(interpretersLock_);
        asked = judgedImages_.Take(processId, ExpectedInterpreters::Clock::now());
    }
    char exe[64];
    std::snprintf(exe, sizeof(exe), "/proc/%u/exe", processId);
    Platform::Descriptor running;
    struct stat runningFacts {};
    // Located first, which asks no filesystem's server: a file a user's server answers for is
    // never opened here (its question waits apart, and the agent reads it within a bound).
    bool served = false;
    if (same) running.Reset(OpenImage(::open(exe, O_PATH | O_CLOEXEC), processId, &served));
    if (served && !apart) {
        if (asked) {
            std::lock_guard guard(interpretersLock_);
            judgedImages_.Expect(processId, std::move(*asked), ExpectedInterpreters::Clock::now());
        }
        return Outside::Apart;
    }
    if (!running.Valid() || !ImageFacts(running.Get(), &runningFacts) || runningFacts.st_ino != record.inode ||
        runningFacts.st_dev != record.device) {
        // Ended already (a held start is ended before it runs; one the kernel would not hold
        // may have been short), or running something else since (that exec has a record of
        // its own): its start is told with what the kernel said of it, unless the feed asked
        // about its image. A name the process gave through its own descriptors or directory
        // is told as the process's, never one the agent would read as its own.
        if (asked) return Outside::Run;
        ProcessCreation creation;
        creation.process.processId = processId;
        creation.process.parentId = record.parentId;
        creation.process.creationTime = Platform::StartTicksToFileTime(
            record.startNanoseconds / (1000000000ull / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK))));
        creation.process.imageName = Strings::FileNameToWide(NameOfProcess(processId, record.filename));
        creation.creatorProcessId = record.parentId;
        creation.creatorThreadId = processId;
        creation.commandLine = creation.process.imageName;
        creation.askedAt = kernel_.SystemTime();
        creation.ended = true;
        creation.reportOnly = options_.reportOutside;
        (void)kernel_.RaiseProcessCreation(creation);
        return Outside::Run;
    }
    const bool memfd = memoryDevice_ != 0 && runningFacts.st_dev == memoryDevice_;
    if (record.window && holdsAny_ && served) {
        // Never marked: a held exec there would wait on that server, and so would the driver.
        coverage_->SetUnmarked(runningFacts.st_dev);
        mounts_->Watch(processId, record.mountNamespace);
    } else if (record.window && holdsAny_ && !(memfd && options_.reportOutside)) {
        // A memfd lies beneath no mark path: a feed that only reports the starts outside the
        // marks holds none of its execs.
        // Marked now, so the next exec of it waits for the driver. A memfd takes a mark of its
        // own; anything else a mark of its filesystem.
        const int refused = group_.AddMark(running.Get(), nullptr, memfd);
        kernel_.DebugPrint("exec feed: process " + std::to_string(processId) + " ran " +
                           DescriptorPath(running.Get()) + (memfd ? ", a memfd," : "") +
                           " before a mark covered it; " +
                           (refused == 0 ? std::string("marked now")
                                         : std::string("cannot mark it: ") + std::strerror(refused)));
        if (refused != 0 && !memfd) coverage_->SetUnmarked(runningFacts.st_dev);
        mounts_->Watch(processId, record.mountNamespace);
    }
    // The image: the file that runs, or the one the exec named when an interpreter or a
    // binary format's handler runs it (a blocked program in a memfd, say, run by a handler),
    // opened as the held process reaches it.
    Platform::Descriptor named;
    struct stat imageFacts = runningFacts;
    int image = running.Get();
    bool imageServed = served;
    bool unreached = false;
    if (record.interpreted) {
        const int located = OpenNamedImage(processId, record.filename, WalkKey(record.mountNamespace));
        unreached = located < 0 && errno == ETIMEDOUT;
        if (unreached)
            kernel_.DebugPrint("exec feed: process " + std::to_string(processId) + " named " + record.filename +
                               ", which was not reached in time (a filesystem on its way does not answer)");
        named.Reset(OpenImage(located >= 0 ? located : OpenHandedImage(processId), processId, &imageServed));
        if (named.Valid() && ImageFacts(named.Get(), &imageFacts) && S_ISREG(imageFacts.st_mode)) {
            image = named.Get();
            unreached = false;
        } else {
            named.Reset();
            image = -1;
        }
    }
    // Whether the agent refused it (told, when the feed only reports, that it runs all the same).
    const auto refusedStart = [&](ProcessCreation creation) {
        creation.reportOnly = options_.reportOutside;
        return kernel_.RaiseProcessCreation(creation) == NtStatus::STATUS_VIRUS_INFECTED;
    };
    bool blocked = false;
    const bool imageAsked = asked && image >= 0 && asked->path == IdentityOf(imageFacts);
    if (image >= 0 && !imageAsked) {
        blocked = refusedStart(CreationOf(processId, image, 0));
    } else if (unreached && !asked) {
        // Not judged by what runs in its place: the agent is told that the image could not be
        // reached, and refuses it as unreadable (the walk's time-out lets nothing go).
        ProcessCreation creation = CreationOf(processId, -1, 0);
        creation.process.imageName = Strings::FileNameToWide(NameOfProcess(processId, record.filename));
        creation.commandLine = creation.process.imageName;
        creation.imageUnreached = true;
        blocked = refusedStart(creation);
    } else if (image < 0 && !asked) {
        blocked = refusedStart(CreationOf(processId, running.Get(), 0));
    }
    // What runs in the image's place: each interpreter its "#!" lines name in turn (a blocked
    // program named by a script on the marks, say), then what runs (a script's interpreter, a
    // handler) where no mark held it; each judged as a program of its own, whatever the
    // image's verdict was. A file a user's server answers for is never read for its "#!".
    if (record.interpreted && image >= 0 && !imageServed) {
        Platform::Descriptor current(::dup(image));
        struct stat facts = imageFacts;
        std::string next;
        for (int depth = 0; !blocked && depth < 4 && current.Valid(); ++depth) {
            if (!interpreterOfFile_.Interpreter(current.Get(), facts, &next)) break;
            bool nextServed = false;
            current.Reset(
                OpenImage(OpenNamedImage(processId, next, WalkKey(record.mountNamespace)), processId, &nextServed));
            if (!current.Valid() || !ImageFacts(current.Get(), &facts) ||
                (facts.st_dev == runningFacts.st_dev && facts.st_ino == runningFacts.st_ino))
                break;
            blocked = JudgedBlocked(processId, current.Get(), facts);
            if (nextServed) break;
        }
    }
    if (!blocked && record.interpreted && !record.finalHeld) blocked = JudgedBlocked(processId, running.Get(), runningFacts);
    // An image a binary format's handler runs (no "#!" script, which its interpreter reads in
    // the image's place) is opened by the handler itself later: watched then.
    char magic[2] = {};
    if (!blocked && record.interpreted && named.Valid() && !imageServed && !options_.reportOutside &&
        !(::pread(named.Get(), magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!'))
        emulated->Reset(::fcntl(named.Get(), F_DUPFD_CLOEXEC, 0));
    *shown = DescriptorPath(image >= 0 ? image : running.Get());
    return blocked ? Outside::End : Outside::Run;
}

}  // namespace gardelin::driver::kernel
