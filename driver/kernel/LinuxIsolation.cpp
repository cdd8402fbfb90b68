#include "driver/kernel/LinuxIsolation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "driver/wire/NtStatus.h"
#include "foundation/Logging.h"
#include "platform/BpfSupport.h"
#include "platform/Descriptor.h"
#include "platform/Volumes.h"

#if GARDELIN_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "Isolation.skel.h"
#endif

namespace gardelin::driver::kernel {

namespace {

constexpr char kLogSource[] = "LinuxIsolation";
constexpr size_t kOwnProcessSlots = 8;

}  // namespace

#if GARDELIN_HAVE_BPF

struct LinuxIsolation::Programs {
    Isolation* skeleton = nullptr;
    std::vector<bpf_link*> links;

    ~Programs() {
        for (bpf_link* link : links) bpf_link__destroy(link);
        Isolation__destroy(skeleton);
    }
};

namespace {

// The socket a process holds as descriptor `fd`, as a descriptor of this process.
Platform::Descriptor BorrowSocket(int pidfd, int fd) {
    return Platform::Descriptor(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0)));
}

bool IsSocketLink(const char* path) {
    char target[64];
    const ssize_t length = ::readlink(path, target, sizeof(target) - 1);
    return length > 0 && std::string_view(target, static_cast<size_t>(length)).starts_with("socket:[");
}

}  // namespace

int32_t LinuxIsolation::Start(const IsolationState& state) {
    if (programs_) return NtStatus::STATUS_SUCCESS;
    std::string missing;
    if (!Platform::Bpf::Check(&missing)) {
        GLOG(Logging::Warning, "Network isolation disabled: %s", missing.c_str());
        return NtStatus::STATUS_NOT_SUPPORTED;
    }
    std::string path = cgroupPath_;
    if (path.empty() && Platform::FindCgroup2Mount(&path) != 0) {
        GLOG(Logging::Warning, "Network isolation disabled: no cgroup v2 hierarchy is mounted");
        return NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const Platform::Descriptor cgroup(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cgroup.Valid()) {
        GLOG(Logging::Warning, "Network isolation disabled: cgroup %s: %s", path.c_str(), std::strerror(errno));
        return NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto programs = std::make_unique<Programs>();
    programs->skeleton = Isolation__open();
    int error = programs->skeleton == nullptr ? errno : Isolation__load(programs->skeleton);
    if (error != 0) {
        GLOG(Logging::Warning, "Network isolation disabled: the kernel refused its programs: %s",
             std::strerror(error < 0 ? -error : error));
        return NtStatus::STATUS_UNSUCCESSFUL;
    }
    bpf_program* all[] = {
        programs->skeleton->progs.gardelin_isolation_bind4,    programs->skeleton->progs.gardelin_isolation_bind6,
        programs->skeleton->progs.gardelin_isolation_connect4, programs->skeleton->progs.gardelin_isolation_connect6,
        programs->skeleton->progs.gardelin_isolation_sendmsg4, programs->skeleton->progs.gardelin_isolation_sendmsg6,
        programs->skeleton->progs.gardelin_isolation_egress,   programs->skeleton->progs.gardelin_isolation_ingress,
        programs->skeleton->progs.gardelin_isolation_socket,
    };
    // The state is in place before the first program runs.
    programs_ = std::move(programs);
    Update(state);
    for (bpf_program* program : all) {
        bpf_link* link = bpf_program__attach_cgroup(program, cgroup.Get());
        if (link == nullptr) {
            error = errno;
            GLOG(Logging::Warning, "Network isolation disabled: %s could not be attached to %s: %s",
                 bpf_program__name(program), path.c_str(), std::strerror(error));
            programs_.reset();
            marked_.clear();
            return NtStatus::STATUS_UNSUCCESSFUL;
        }
        programs_->links.push_back(link);
    }
    attachedTo_ = path;
    GLOG(Logging::Info, "Network isolation programs attached to %s", path.c_str());
    return NtStatus::STATUS_SUCCESS;
}

void LinuxIsolation::Update(const IsolationState& state) {
    if (!programs_) return;
    auto* bss = programs_->skeleton->bss;

    std::vector<uint32_t> own{static_cast<uint32_t>(::getpid())};
    if (state.agentProcessId != 0 && state.agentProcessId != own.front()) own.push_back(state.agentProcessId);
    for (size_t slot = 0; slot < kOwnProcessSlots; ++slot) bss->own_pids[slot] = slot < own.size() ? own[slot] : 0;
    // Sockets opened before the programs saw their owner: found once per process.
    std::erase_if(marked_, [&](uint32_t pid) { return std::find(own.begin(), own.end(), pid) == own.end(); });
    for (uint32_t pid : own) {
        if (std::find(marked_.begin(), marked_.end(), pid) != marked_.end()) continue;
        MarkOwnSockets(pid);
        marked_.push_back(pid);
    }

    // The half not in use is filled, then made the active one.
    const uint32_t half = (bss->active_half & 1) ^ 1;
    size_t count = state.exclusions.size();
    // The driver refuses entries beyond the programs' room; this only keeps the copy in bounds.
    count = std::min(count, kMaxIsolationExclusions);
    for (size_t i = 0; i < count; ++i) {
        bss->exclusion_address[half][i] = state.exclusions[i].address & state.exclusions[i].mask;
        bss->exclusion_mask[half][i] = state.exclusions[i].mask;
    }
    bss->exclusion_count[half] = static_cast<uint32_t>(count);
    // The filled half is complete before the programs may read it.
    __atomic_store_n(&bss->active_half, half, __ATOMIC_RELEASE);
    bss->isolate = state.isolate ? 1 : 0;
}

void LinuxIsolation::MarkOwnSockets(uint32_t processId) {
    const Platform::Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0)));
    if (!pidfd.Valid()) return;  // gone already
    const std::string directory = "/proc/" + std::to_string(processId) + "/fd";
    DIR* fds = ::opendir(directory.c_str());
    if (fds == nullptr) return;
    const int map = bpf_map__fd(programs_->skeleton->maps.own_sockets);
    const uint32_t mark = 1;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = directory + "/" + entry->d_name;
        if (!IsSocketLink(path.c_str())) continue;
        const Platform::Descriptor socket = BorrowSocket(pidfd.Get(), std::atoi(entry->d_name));
        if (!socket.Valid()) continue;  // closed meanwhile
        const int fd = socket.Get();
        // Sockets of other families than the programs see are refused here: nothing to mark.
        (void)bpf_map_update_elem(map, &fd, &mark, BPF_ANY);
    }
    ::closedir(fds);
}

void LinuxIsolation::Stop() {
    if (!programs_) return;
    programs_.reset();
    marked_.clear();
    GLOG(Logging::Info, "Network isolation programs detached from %s", attachedTo_.c_str());
}

#else

struct LinuxIsolation::Programs {};

int32_t LinuxIsolation::Start(const IsolationState&) {
    std::string missing;
    (void)Platform::Bpf::Check(&missing);
    GLOG(Logging::Warning, "Network isolation disabled: %s", missing.c_str());
    return NtStatus::STATUS_NOT_SUPPORTED;
}

void LinuxIsolation::Update(const IsolationState&) {}
void LinuxIsolation::MarkOwnSockets(uint32_t) {}
void LinuxIsolation::Stop() {}

#endif

LinuxIsolation::LinuxIsolation(std::string cgroupPath) : cgroupPath_(std::move(cgroupPath)) {}

LinuxIsolation::~LinuxIsolation() {
    Stop();
}

bool LinuxIsolation::Running() const {
    return programs_ != nullptr;
}

}  // namespace gardelin::driver::kernel
