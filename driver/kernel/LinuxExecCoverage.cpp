#include "driver/kernel/LinuxExecCoverage.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "driver/kernel/ProcessStartReader.h"
#include "platform/BpfSupport.h"
#include "platform/Descriptor.h"
#include "platform/ByteReader.h"
#include "platform/GatherPace.h"
#include "foundation/Strings.h"
#include "platform/NamedThread.h"
#include "platform/ProcFs.h"

#if GARDELIN_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "ExecGuard.skel.h"
#endif

namespace gardelin::driver::kernel {

namespace {

// A value of the program's table of held starts (struct gardelin_hold).
struct HeldStart {
    uint64_t startTime = 0;
    uint32_t broken = 0;
    uint32_t reserved = 0;
};

constexpr int kPollMs = 100;
// The reader's pause while records keep coming (platform/GatherPace.h), as on the rest of a
// start's road: the records that no start waits on (the arguments of an exec, the end of an
// awaited one) wake nobody meanwhile (ExecGuard.bpf.c, `gathering`) and are taken at its end,
// so a storm of execs costs one wake of the reader a pause. A start outside the marks still
// wakes it at once. The agent waits for a start's arguments several times longer.
constexpr int kGatherMs = static_cast<int>(Platform::kGatherPeriodMs);
constexpr uint32_t kStartFlagWindow = 1;
constexpr uint32_t kStartFlagFinalHeld = 2;
constexpr uint32_t kStartFlagInterpreted = 4;
constexpr uint32_t kStartFlagHeld = 8;
constexpr size_t kFilenameRoom = 256;
constexpr uint32_t kArgumentsKind = 16;
// The starts kept for StartOf, and for how long.
constexpr size_t kRecentStarts = 1024;
constexpr auto kRecentStartAge = std::chrono::seconds(5);
constexpr uint32_t kArgumentsFlagCut = 1;

// The filesystem types whose local filesystems the marks are meant to cover, by the magic
// number the kernel gives their superblocks: memory, disk and image filesystems. Network,
// user-space and pseudo filesystems are never marked, and an overlay runs its files from
// their real files' filesystems.
constexpr uint64_t kCoverableMagic[] = {
    0x01021994,  // tmpfs
    0x858458f6,  // ramfs
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0xF2F52010,  // f2fs
    0x73717368,  // squashfs
    0xE0F5E1E2,  // erofs
    0x4d44,      // vfat, msdos
    0x2011BAB0,  // exfat
    0x7366746e,  // ntfs3
    0x9660,      // iso9660
    0x15013346,  // udf
    0x2fc12fc1,  // zfs
    0xca451a4e,  // bcachefs
    0x3153464a,  // jfs
    0x482b,      // hfsplus
    0x3434,      // nilfs2
};

// The kernel's own encoding of a device number (major << 20 | minor).
uint32_t KernelDevice(dev_t device) {
    return (static_cast<uint32_t>(major(device)) << 20) | (static_cast<uint32_t>(minor(device)) & 0xFFFFF);
}

}  // namespace

std::optional<ExecRecord> ParseExecRecord(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    uint32_t kind = 0, processId = 0, device = 0, flags = 0;
    ExecRecord record;
    reader.ReadU32(&kind);
    reader.ReadU32(&processId);
    reader.ReadU64(&record.startNanoseconds);
    reader.ReadU64(&record.mountNamespace);
    reader.ReadU64(&record.inode);
    reader.ReadU32(&device);
    reader.ReadU32(&flags);
    reader.ReadU32(&record.parentId);
    reader.ReadU32(&record.user);
    std::span<const uint8_t> filename;
    reader.ReadSpan(kFilenameRoom, &filename);
    if (!reader.Ok() || bytes.size() != kExecRecordSize || processId == 0) return std::nullopt;
    if (kind != static_cast<uint32_t>(ExecRecord::Kind::Start) &&
        kind != static_cast<uint32_t>(ExecRecord::Kind::Namespace) &&
        kind != static_cast<uint32_t>(ExecRecord::Kind::Executed))
        return std::nullopt;
    record.kind = static_cast<ExecRecord::Kind>(kind);
    record.processId = processId;
    record.device = makedev(device >> 20, device & 0xFFFFF);
    record.window = (flags & kStartFlagWindow) != 0;
    record.finalHeld = (flags & kStartFlagFinalHeld) != 0;
    record.interpreted = (flags & kStartFlagInterpreted) != 0;
    record.held = (flags & kStartFlagHeld) != 0;
    // Up to its NUL; a name that fills the room without one was cut, and names no file.
    size_t length = 0;
    while (length < filename.size() && filename[length] != 0) ++length;
    if (length < filename.size())
        record.filename.assign(reinterpret_cast<const char*>(filename.data()), length);
    return record;
}

std::optional<ExecArguments> ParseArgumentsRecord(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    uint32_t kind = 0, flags = 0, length = 0;
    ExecArguments arguments;
    reader.ReadU32(&kind);
    reader.ReadU32(&arguments.processId);
    reader.ReadU64(&arguments.startNanoseconds);
    reader.ReadU64(&arguments.execNanoseconds);
    reader.ReadU32(&arguments.parentId);
    reader.ReadU32(&flags);
    reader.ReadU32(&arguments.totalBytes);
    reader.ReadU32(&length);
    std::span<const uint8_t> filename;
    reader.ReadSpan(kFilenameRoom, &filename);
    std::span<const uint8_t> area;
    if (reader.Ok() && length < kArgumentsRoom) reader.ReadSpan(length, &area);
    if (!reader.Ok() || kind != kArgumentsKind || arguments.processId == 0 || length >= kArgumentsRoom ||
        bytes.size() != kArgumentsRecordHead + length || (length == 0 && arguments.totalBytes != 0))
        return std::nullopt;
    arguments.cut = (flags & kArgumentsFlagCut) != 0;
    size_t named = 0;
    while (named < filename.size() && filename[named] != 0) ++named;
    if (named < filename.size()) arguments.filename.assign(reinterpret_cast<const char*>(filename.data()), named);
    Platform::SplitArgumentArea(
        std::string_view(reinterpret_cast<const char*>(area.data()), area.size()), &arguments.arguments);
    return arguments;
}

#if GARDELIN_HAVE_BPF
struct LinuxExecCoverage::Programs {
    ExecGuard* skeleton = nullptr;
    ring_buffer* ring = nullptr;

    ~Programs() {
        if (ring != nullptr) ring_buffer__free(ring);
        // Detaches the program: nothing stays attached.
        if (skeleton != nullptr) ExecGuard__destroy(skeleton);
    }
};
#else
struct LinuxExecCoverage::Programs {};
#endif

LinuxExecCoverage::LinuxExecCoverage(Kernel& kernel, LinuxExecCoverageOptions options)
    : kernel_(kernel), options_(std::move(options)) {}

LinuxExecCoverage::~LinuxExecCoverage() {
    Stop();
}

bool LinuxExecCoverage::Start(std::string* error) {
    if (running_) return true;
#if !GARDELIN_HAVE_BPF
    *error = "this build has no eBPF programs";
    return false;
#else
    if (!Platform::Bpf::Ready(error)) return false;
    auto programs = std::make_unique<Programs>();
    const auto fail = [&](const std::string& what, int code) {
        *error = what + ": " + std::strerror(code);
        return false;
    };
    uint64_t scope = 0;
    uint32_t level = 0;
    if (!options_.scopeCgroup.empty()) {
        // A cgroup v2 directory's inode number is its id; its depth below the hierarchy's
        // root is the level its processes' ancestors are compared at.
        struct stat facts {};
        if (::stat(options_.scopeCgroup.c_str(), &facts) != 0)
            return fail("the cgroup " + options_.scopeCgroup, errno);
        scope = facts.st_ino;
        for (std::string path = options_.scopeCgroup;;) {
            const size_t slash = path.find_last_of('/');
            if (slash == std::string::npos || slash == 0) break;
            path.resize(slash);
            if (::access((path + "/cgroup.controllers").c_str(), F_OK) != 0) break;
            ++level;
        }
    }
    programs->skeleton = ExecGuard__open();
    if (programs->skeleton == nullptr) return fail("the exec program did not open", errno);
    ExecGuard* skeleton = programs->skeleton;
    skeleton->rodata->scope_cgroup = scope;
    skeleton->rodata->scope_level = level;
    skeleton->rodata->driver_pid = static_cast<uint32_t>(::getpid());
    skeleton->rodata->hold_starts = options_.holdStarts ? 1 : 0;
    if (const int loaded = ExecGuard__load(skeleton); loaded != 0) {
        return fail("the kernel refused the exec program", -loaded);
    }
    const uint8_t one = 1;
    for (const uint64_t magic : kCoverableMagic) {
        if (bpf_map_update_elem(bpf_map__fd(skeleton->maps.coverable), &magic, &one, BPF_ANY) != 0)
            return fail("the exec program's filesystem types", errno);
    }
    skeleton->bss->cover_all = options_.coverAll ? 1 : 0;
    skeleton->bss->agent_pid = options_.agentProcessId ? options_.agentProcessId() : 0;
    // The guard first: no start is held before a continue from another is answered.
    skeleton->links.gardelin_hold_guard = bpf_program__attach(skeleton->progs.gardelin_hold_guard);
    if (skeleton->links.gardelin_hold_guard == nullptr) return fail("cannot attach to the signal tracepoint", errno);
    skeleton->links.gardelin_exec = bpf_program__attach(skeleton->progs.gardelin_exec);
    if (skeleton->links.gardelin_exec == nullptr) return fail("cannot attach to the exec tracepoint", errno);
    auto take = [](void* context, void* data, size_t size) {
        auto* coverage = static_cast<LinuxExecCoverage*>(context);
        const auto record =
            ParseExecRecord(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
        // Dated by its own record, whenever its arguments come.
        if (record && record->kind == ExecRecord::Kind::Start)
            coverage->RememberStart(record->processId, record->startNanoseconds);
        if (record && coverage->options_.handler) coverage->options_.handler(*record);
        return 0;
    };
    programs->ring = ring_buffer__new(bpf_map__fd(skeleton->maps.records), take, this, nullptr);
    if (programs->ring == nullptr) return fail("cannot read the exec ring buffer", errno);
    // The arguments of each exec, read by a program of their own on the same tracepoint.
    skeleton->links.gardelin_exec_arguments = bpf_program__attach(skeleton->progs.gardelin_exec_arguments);
    if (skeleton->links.gardelin_exec_arguments == nullptr)
        return fail("cannot attach the arguments program to the exec tracepoint", errno);
    auto takeArguments = [](void* context, void* data, size_t size) {
        auto* coverage = static_cast<LinuxExecCoverage*>(context);
        const auto arguments =
            ParseArgumentsRecord(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
        if (arguments) coverage->TellArguments(*arguments);
        return 0;
    };
    if (ring_buffer__add(programs->ring, bpf_map__fd(skeleton->maps.exec_arguments), takeArguments, this) != 0)
        return fail("cannot read the exec arguments' ring buffer", errno);
    nanosecondsPerTick_ = 1000000000ull / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));

    programs_ = std::move(programs);
    droppedSeen_ = 0;
    argumentsDroppedSeen_ = 0;
    stopping_.store(false);
    reader_ = Platform::StartNamedThread("ExecCoverage", [this] { ReadLoop(); });
    running_ = true;
    return true;
#endif
}

void LinuxExecCoverage::Stop() {
    if (!running_) return;
    stopping_.store(true);
    Platform::JoinIfStarted(reader_);
#if GARDELIN_HAVE_BPF
    // No start stays stopped for a verdict nobody will give: the exec program goes first, so
    // none is held after the table was read.
    bpf_link__destroy(programs_->skeleton->links.gardelin_exec);
    programs_->skeleton->links.gardelin_exec = nullptr;
    ContinueHeld();
#endif
    programs_.reset();
    running_ = false;
}

uint32_t LinuxExecCoverage::Unhold(uint32_t processId) {
#if GARDELIN_HAVE_BPF
    if (!programs_) return 0;
    const int table = bpf_map__fd(programs_->skeleton->maps.held);
    HeldStart hold{};
    if (bpf_map_lookup_and_delete_elem(table, &processId, &hold) != 0) return 0;
    return hold.broken;
#else
    (void)processId;
    return 0;
#endif
}

bool LinuxExecCoverage::Await(uint32_t processId) {
#if GARDELIN_HAVE_BPF
    if (!programs_) return false;
    const uint8_t one = 1;
    return bpf_map_update_elem(bpf_map__fd(programs_->skeleton->maps.awaited), &processId, &one, BPF_ANY) == 0;
#else
    (void)processId;
    return false;
#endif
}

void LinuxExecCoverage::ContinueHeld() {
#if GARDELIN_HAVE_BPF
    const int table = bpf_map__fd(programs_->skeleton->maps.held);
    const uint64_t tick = 1000000000ull / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    uint32_t key = 0;
    while (bpf_map_get_next_key(table, nullptr, &key) == 0) {
        HeldStart hold{};
        if (bpf_map_lookup_and_delete_elem(table, &key, &hold) != 0) continue;
        // Only the process that was held: an id taken again since is another's.
        const Platform::Descriptor process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(key), 0)));
        ProcessStart start;
        if (process.Valid() && ReadProcessStart(key, &start) && start.startTicks == hold.startTime / tick)
            (void)::syscall(SYS_pidfd_send_signal, process.Get(), SIGCONT, nullptr, 0);
    }
#endif
}

void LinuxExecCoverage::SetUnmarked(dev_t device) {
#if GARDELIN_HAVE_BPF
    if (!programs_) return;
    const uint32_t key = KernelDevice(device);
    const uint8_t one = 1;
    (void)bpf_map_update_elem(bpf_map__fd(programs_->skeleton->maps.unmarked), &key, &one, BPF_ANY);
#else
    (void)device;
#endif
}

void LinuxExecCoverage::TellArguments(const ExecArguments& arguments) {
    ProcessCreation creation;
    creation.argumentsOnly = true;
    creation.process.processId = arguments.processId;
    creation.process.parentId = arguments.parentId;
    // The start time as /proc gives it (clock ticks), so that both programs date the start
    // alike.
    creation.process.creationTime = Platform::StartTicksToFileTime(arguments.startNanoseconds / nanosecondsPerTick_);
    creation.process.imageName = Strings::FileNameToWide(arguments.filename);
    creation.commandLine = Strings::ArgumentsToCommandLine(arguments.arguments);
    creation.commandLineCut = arguments.cut;
    creation.askedAt = kernel_.SystemTime();
    RememberStart(arguments.processId, arguments.startNanoseconds);
    (void)kernel_.RaiseProcessCreation(creation);
}

void LinuxExecCoverage::TakeWaiting() {
#if GARDELIN_HAVE_BPF
    if (!running_ || stopping_.load()) return;
    std::lock_guard guard(takingLock_);
    (void)ring_buffer__consume(programs_->ring);
#endif
}

void LinuxExecCoverage::RememberStart(uint32_t processId, uint64_t startNanoseconds) {
    const uint64_t creationTime = Platform::StartTicksToFileTime(startNanoseconds / nanosecondsPerTick_);
    std::lock_guard guard(recentLock_);
    if (recent_.size() >= kRecentStarts) recent_.pop_front();
    recent_.push_back(RecentStart{processId, creationTime, std::chrono::steady_clock::now()});
}

std::optional<uint64_t> LinuxExecCoverage::StartOf(uint32_t processId) const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(recentLock_);
    for (auto entry = recent_.rbegin(); entry != recent_.rend(); ++entry) {
        if (now - entry->seen > kRecentStartAge) break;
        if (entry->processId == processId) return entry->creationTime;
    }
    return std::nullopt;
}

void LinuxExecCoverage::ReadLoop() {
#if GARDELIN_HAVE_BPF
    Platform::GatherPace pace(kGatherMs);
    bool gathering = false;
    uint32_t* const quiet = &programs_->skeleton->bss->gathering;
    while (!stopping_.load()) {
        // The agent's execs are its own: the program learns who the agent is as it connects.
        const uint32_t agent = options_.agentProcessId ? options_.agentProcessId() : 0;
        if (programs_->skeleton->bss->agent_pid != agent) programs_->skeleton->bss->agent_pid = agent;
        // While gathering, only a record someone waits on ends the pause early. Waited for
        // without the lock, taken under it: TakeWaiting may take them meanwhile.
        if (gathering) __atomic_store_n(quiet, 1u, __ATOMIC_SEQ_CST);
        epoll_event ready{};
        int taken = ::epoll_wait(ring_buffer__epoll_fd(programs_->ring), &ready, 1, gathering ? kGatherMs : kPollMs);
        if (taken < 0) taken = -errno;
        // What came quietly meanwhile is taken too: every record from here on wakes the reader
        // again.
        if (gathering) __atomic_store_n(quiet, 0u, __ATOMIC_SEQ_CST);
        if (taken > 0 || (gathering && (taken >= 0 || taken == -EINTR))) {
            std::lock_guard guard(takingLock_);
            taken = ring_buffer__consume(programs_->ring);
        }
        if (taken < 0 && taken != -EINTR) {
            kernel_.DebugPrint(std::string("exec feed: the exec records cannot be read: ") +
                               std::strerror(-taken));
            return;
        }
        if (gathering) pace.Ended(taken > 0);
        gathering = pace.PauseNow();
        const uint64_t dropped = __atomic_load_n(&programs_->skeleton->bss->dropped, __ATOMIC_RELAXED);
        if (dropped != droppedSeen_) {
            kernel_.DebugPrint("exec feed: " + std::to_string(dropped - droppedSeen_) +
                               " starts outside the marks were not told (the kernel's buffer was full)");
            droppedSeen_ = dropped;
        }
        const uint64_t argumentsDropped =
            __atomic_load_n(&programs_->skeleton->bss->arguments_dropped, __ATOMIC_RELAXED);
        if (argumentsDropped != argumentsDroppedSeen_) {
            kernel_.DebugPrint("exec feed: the arguments of " + std::to_string(argumentsDropped - argumentsDroppedSeen_) +
                               " execs were not told (the kernel's buffer was full)");
            argumentsDroppedSeen_ = argumentsDropped;
        }
    }
#endif
}

}  // namespace gardelin::driver::kernel
