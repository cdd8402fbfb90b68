#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "driver/kernel/LinuxProcessFeed.h"
#include "driver/kernel/ServedImages.h"
#include "driver/wire/NtStatus.h"
#include "foundation/Strings.h"
#include "platform/ProcFs.h"
#include "platform/Descriptor.h"

// The exec feed's part that follows the execs no mark held (LinuxExecCoverage): the starts
// outside the marks, reported and ended when they must not run, and the filesystems marked
// as they appear.
namespace gardelin::driver::kernel {

namespace {

// The workers that report starts outside the marks, and the starts that may wait for them.
constexpr unsigned kOutsideWorkers = 2;
constexpr size_t kOutsideQueued = 1024;
// The starts whose file a user's server answers for wait apart, on a worker of their own.
constexpr unsigned kServedWorkers = 1;

// The image an exec of process `processId` named as `filename` (the path as the process gave
// it), opened as that process reaches it: "/dev/fd/<n>" (an fexecve) its descriptor, a
// relative path below its working directory, and nothing outside its root: an O_PATH
// descriptor, which asks no filesystem's server. A walk the kernel's caches cannot make alone
// (it may ask a user's server on its way) runs on a helper, for a bounded time (`key`: the
// process's mount namespace). -1 when it cannot be reached (gone, named through a descriptor
// closed by the exec, or not reached in time: errno ETIMEDOUT).
int OpenNamedImage(uint32_t processId, const std::string& filename, uint64_t key) {
    if (filename.empty()) return -1;
    char path[64];
    unsigned descriptor = 0;
    char rest = 0;
    if (std::sscanf(filename.c_str(), "/dev/fd/%u%c", &descriptor, &rest) == 1) {
        std::snprintf(path, sizeof(path), "/proc/%u/fd/%u", processId, descriptor);
        return ::open(path, O_PATH | O_CLOEXEC);
    }
    std::string below = filename;
    if (filename.front() != '/') {
        std::snprintf(path, sizeof(path), "/proc/%u/cwd", processId);
        char directory[PATH_MAX];
        const ssize_t length = ::readlink(path, directory, sizeof(directory) - 1);
        if (length <= 0) return -1;
        below = std::string(directory, static_cast<size_t>(length)) + "/" + filename;
    }
    std::snprintf(path, sizeof(path), "/proc/%u/root", processId);
    const Platform::Descriptor root(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid()) return -1;
    return OpenBelow(root.Get(), below, O_PATH | O_CLOEXEC, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS, key);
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
    outside_ = std::make_unique<WorkQueue>(kernel_, kOutsideWorkers, WorkQueueLimits{kOutsideQueued, 0});
    served_ = std::make_unique<WorkQueue>(kernel_, kServedWorkers, WorkQueueLimits{kOutsideQueued, 0});
    LinuxExecCoverageOptions coverage;
    coverage.coverAll = options_.coverAll;
    coverage.scopeCgroup = options_.coverageCgroup;
    coverage.agentProcessId = options_.agentProcessId;
    coverage.handler = [this](const ExecRecord& record) { OnExecRecord(record); };
    coverage_ = std::make_unique<LinuxExecCoverage>(kernel_, std::move(coverage));

    std::string reason;
    if (!coverage_->Start(&reason)) {
        kernel_.DebugPrint("exec feed: starts outside the marks are not followed: " + reason);
    } else {
        rememberImages_.store(true);
        const std::string socketDevice = SocketFilesystemDevice();
        unsigned socketMajor = 0, socketMinor = 0;
        if (std::sscanf(socketDevice.c_str(), "%u:%u", &socketMajor, &socketMinor) == 2)
            coverage_->SetUnmarked(makedev(socketMajor, socketMinor));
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
    // The starts waiting are let go (each returns at once), then nothing calls another part
    // once its caller has stopped: the workers, the mount tables, the records.
    coverageStopping_.store(true);
    rememberImages_.store(false);
    outside_->Shutdown();
    served_->Shutdown();
    mounts_->Stop();
    coverage_->Stop();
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
    bool full = false;
    if (outside_->Queue([this, record] { JudgeOutside(record); }, 0, &full) == 0 || !full) return;
    // Counted and told now and then: a storm of starts outside the marks must not flood the log.
    const uint64_t dropped = outsideDropped_.fetch_add(1) + 1;
    if (dropped == 1 || dropped % 1000 == 0) {
        kernel_.DebugPrint("exec feed: " + std::to_string(dropped) +
                           " starts outside the marks were not reported (too many waiting)");
    }
}

void LinuxProcessFeed::JudgeOutside(const ExecRecord& record, bool apart) {
    if (coverageStopping_.load()) return;
    const uint32_t processId = record.processId;
    // The image the feed asked about for this exec, if it did.
    std::optional<ExpectedInterpreters::File> asked;
    {
        std::lock_guard guard(interpretersLock_);
        asked = judgedImages_.Take(processId, ExpectedInterpreters::Clock::now());
    }
    // The process must still be the one that ran the file: an id reused since is another's.
    Platform::Descriptor process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0)));
    ProcessStart start;
    const uint64_t tick = 1000000000ull / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    const uint64_t startTicks = record.startNanoseconds / tick;
    char exe[64];
    std::snprintf(exe, sizeof(exe), "/proc/%u/exe", processId);
    Platform::Descriptor running;
    struct stat runningFacts {};
    // Located first, which asks no filesystem's server: a file a user's server answers for is
    // never opened here (its question waits apart, and the agent reads it within a bound).
    bool served = false;
    if (process.Valid() && starts_.Read(processId, &start) && start.startTicks == startTicks)
        running.Reset(OpenImage(::open(exe, O_PATH | O_CLOEXEC), processId, &served));
    if (served && !apart) {
        if (asked) {
            std::lock_guard guard(interpretersLock_);
            judgedImages_.Expect(processId, std::move(*asked), ExpectedInterpreters::Clock::now());
        }
        if (served_->Queue([this, record] { JudgeOutside(record, true); }) != 0)
            kernel_.DebugPrint("exec feed: the start of process " + std::to_string(processId) +
                               " on a filesystem a user's server answers for was not reported (too many waiting)");
        return;
    }
    if (!running.Valid() || !ImageFacts(running.Get(), &runningFacts) || runningFacts.st_ino != record.inode ||
        runningFacts.st_dev != record.device) {
        // Ended already (a short program), or running something else since (that exec has a
        // record of its own): its start is told with what the kernel said of it, unless the
        // feed asked about its image.
        if (asked) return;
        ProcessCreation creation;
        creation.process.processId = processId;
        creation.process.parentId = record.parentId;
        creation.process.creationTime = Platform::StartTicksToFileTime(startTicks);
        creation.process.imageName = Strings::FileNameToWide(record.filename);
        creation.creatorProcessId = record.parentId;
        creation.creatorThreadId = processId;
        creation.commandLine = creation.process.imageName;
        creation.askedAt = kernel_.SystemTime();
        creation.ended = true;
        creation.reportOnly = options_.reportOutside;
        (void)kernel_.RaiseProcessCreation(creation);
        return;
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
    // binary format's handler runs it (a blocked program in a memfd, say, run by a handler).
    Platform::Descriptor named;
    struct stat imageFacts = runningFacts;
    int image = running.Get();
    if (record.interpreted) {
        bool namedServed = false;
        const int located = OpenNamedImage(processId, record.filename, (1ull << 63) | record.mountNamespace);
        if (located < 0 && errno == ETIMEDOUT)
            kernel_.DebugPrint("exec feed: process " + std::to_string(processId) + " named " + record.filename +
                               ", which was not reached in time (a filesystem on its way does not answer)");
        named.Reset(OpenImage(located, processId, &namedServed));
        if (named.Valid() && ImageFacts(named.Get(), &imageFacts) && S_ISREG(imageFacts.st_mode)) {
            image = named.Get();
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
    } else if (image < 0 && !asked) {
        blocked = refusedStart(CreationOf(processId, running.Get(), 0));
    }
    // What runs in the image's place, where the marks are meant to cover it and did not.
    if (!blocked && record.interpreted && !record.finalHeld && record.window) {
        ProcessCreation creation = CreationOf(processId, running.Get(), 0);
        creation.interpreter = true;
        blocked = refusedStart(creation);
    }
    if (!blocked) return;
    if (options_.reportOutside) {
        kernel_.DebugPrint("exec feed: process " + std::to_string(processId) + " (" +
                           DescriptorPath(image >= 0 ? image : running.Get()) +
                           ") started where no mark held it and must not run: left running (starts outside "
                           "the marks are only reported)");
        return;
    }
    // It runs already: no mark held it. It is ended instead.
    const bool ended = ::syscall(SYS_pidfd_send_signal, process.Get(), SIGKILL, nullptr, 0) == 0;
    kernel_.DebugPrint(
        "exec feed: process " + std::to_string(processId) + " (" +
        DescriptorPath(image >= 0 ? image : running.Get()) +
        ") started where no mark held it and must not run: " +
        (ended ? std::string("ended") : std::string("cannot end it: ") + std::strerror(errno)));
}

}  // namespace gardelin::driver::kernel
