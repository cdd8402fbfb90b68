#include "foundation/ProcessSnapshot.h"

#include <unistd.h>

#include <exception>

#include "foundation/Logging.h"
#include "foundation/ProcessInfo.h"
#include "foundation/Processes.h"
#include "foundation/Strings.h"
#include "foundation/Utils.h"
#include "platform/ProcFs.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "Processes";

// The smallest table the system can give: one process entry and one thread entry.
constexpr unsigned kMinimumTableBytes = 248;
constexpr size_t kInitialBuckets = 8;

std::u16string Wide(const std::string& text) {
    std::u16string wide;
    if (Strings::Utf8ToWide(text, &wide) != Status::Success) {
        for (unsigned char byte : text) wide += static_cast<char16_t>(byte);
    }
    return wide;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ProcessSnapshot::ProcessSnapshot(ProcessSnapshotOptions options) : options_(std::move(options)) {
    threads_.max_load_factor(1.0f);
    threads_.rehash(kInitialBuckets);
    moduleFiles_.max_load_factor(1.0f);
    moduleFiles_.rehash(kInitialBuckets);
    handles_.max_load_factor(1.0f);
    handles_.rehash(kInitialBuckets);
    GLOG(Logging::Trace, "Setting SeDebug");
    // Without it other users' processes only give their table facts; that is not an error.
    (void)ProcessUtils::EnableDebugPrivilege();
}

Status ProcessSnapshot::Load(uint32_t flags, uint32_t pid) {
    if ((flags & (ProcessInfoFlags::ParentAndStart | ProcessInfoFlags::ImageAndCommandLine |
                  ProcessInfoFlags::Threads)) != 0 &&
        !processTableLoaded_) {
        if (pid == 0 || (flags & ProcessInfoFlags::Threads) != 0) {
            LoadNativeTable();
        } else {
            LoadSingleProcess(pid);
        }
        processTableLoaded_ = true;
    }
    if ((flags & ProcessInfoFlags::Threads) != 0 && !threadTableBuilt_) {
        BuildThreadTable();
        threadTableBuilt_ = true;
    }
    if ((flags & (ProcessInfoFlags::Modules | ProcessInfoFlags::ModuleFiles)) != 0 &&
        !moduleCacheInitialised_) {
        moduleFiles_.clear();
        moduleCacheInitialised_ = true;
    }
    if ((flags & ProcessInfoFlags::Handles) != 0) {
        if (!handleTableLoaded_) {
            (void)BuildHandleTable();  // a process whose handles cannot be read lists none
            handleTableLoaded_ = true;
        }
        // The system queries the handle collection uses are always present here.
        handleRoutinesResolved_ = true;
    }
    return Status::Success;
}

void ProcessSnapshot::LoadNativeTable() {
    fullTableTried_ = true;
    entries_.clear();
    cursor_ = 0;
    haveTable_ = false;
    std::vector<uint32_t> pids;
    if (!Platform::ListProcessIds(&pids)) {
        GLOG(Logging::Error, "Failed to query system for processes: %d",
             static_cast<int>(Platform::GetLastError().Value()));
        GLOG_STATUS(Status::ExternalFailure);
        return;
    }
    try {
        entries_.reserve(pids.size() + 1);
        for (uint32_t pid : pids) {
            Platform::ProcStat stat;
            // A process that ended since the directory was listed is not in the table.
            if (!Platform::ReadStat(pid, &stat)) continue;
            ProcessTableEntry entry;
            entry.pid = pid;
            entry.parentPid = stat.parentPid;
            entry.createTime = Platform::StartTicksToFileTime(stat.startTicks);
            std::string exe;
            const bool haveExe = Platform::ReadExePath(pid, &exe) && !exe.empty() && exe[0] == '/';
            entry.imageName = Wide(haveExe ? BaseName(exe) : stat.comm);
            // A process that ends meanwhile is listed without its threads, as it was seen.
            (void)Platform::ListThreadIds(pid, &entry.threadIds);
            entries_.push_back(std::move(entry));
        }
        if (entries_.empty()) {
            GLOG(Logging::Error, "Impossibly small system process info (%u < %u)", 0u, kMinimumTableBytes);
            GLOG_STATUS(Status::ExternalFailure);
            return;
        }
        // The system's idle process heads the table as it does on Windows: pid 0, one
        // thread per processor, all with id 0.
        ProcessTableEntry idle;
        const long processors = sysconf(_SC_NPROCESSORS_ONLN);
        idle.threadIds.assign(processors > 0 ? static_cast<size_t>(processors) : 1u, 0u);
        entries_.insert(entries_.begin(), std::move(idle));
    } catch (const std::exception&) {
        entries_.clear();
        GLOG_STATUS(Status::OutOfMemory);
        return;
    }
    haveTable_ = true;
}

void ProcessSnapshot::LoadSingleProcess(uint32_t pid) {
    entries_.clear();
    cursor_ = 0;
    haveTable_ = false;
    Platform::ProcessRef process;
    if (!Platform::OpenProcess(pid, &process)) {
        GLOG_STATUS(Status::ExternalFailure);
        return;
    }
    ProcessTableEntry entry;
    entry.pid = pid;
    uint32_t parent = 0;
    Platform::ProcStat stat;
    // A process that cannot give these facts leaves the table empty: the first access then
    // reads the full table instead.
    if (Processes::GetImagePathFromHandle(&process, &entry.imageName) != Status::Success ||
        Processes::GetParentPidFromHandle(&process, &parent) != Status::Success ||
        !Platform::ReadStat(pid, &stat) || stat.startTicks != process.startTicks) {
        GLOG_STATUS(Status::ExternalFailure);
        return;
    }
    entry.parentPid = parent;
    entry.createTime = Platform::StartTicksToFileTime(stat.startTicks);
    entries_.push_back(std::move(entry));
    haveTable_ = true;
}

const ProcessTableEntry* ProcessSnapshot::CurrentEntry() {
    if (!haveTable_ && entries_.empty() && !fullTableTried_) {
        fullTableTried_ = true;
        LoadNativeTable();
        processTableLoaded_ = true;
    }
    return cursor_ < entries_.size() ? &entries_[cursor_] : nullptr;
}

const ProcessTableEntry* ProcessSnapshot::NextEntry() {
    const ProcessTableEntry* entry = CurrentEntry();
    if (entry != nullptr) ++cursor_;
    return entry;
}

void ProcessSnapshot::BuildThreadTable() {
    threads_.clear();
    for (const auto& entry : entries_) {
        // A one-process table knows no threads: such a process is left to the per-process
        // walk rather than recorded with none.
        if (entry.pid == 0 || entry.threadIds.empty()) continue;
        auto& list = threads_[static_cast<uint32_t>(entry.pid)];
        for (uint32_t thread : entry.threadIds)
            list.push_back(ThreadEntry{thread, static_cast<uint32_t>(entry.pid)});
    }
}

const std::vector<ThreadEntry>* ProcessSnapshot::ThreadsOf(uint32_t pid) const {
    const auto found = threads_.find(pid);
    return found == threads_.end() ? nullptr : &found->second;
}

SharedHandle<ModuleFile> ProcessSnapshot::FindModuleFile(const std::u16string& path) const {
    const auto found = moduleFiles_.find(path);
    return found == moduleFiles_.end() ? SharedHandle<ModuleFile>() : found->second;
}

void ProcessSnapshot::AddModuleFile(const std::u16string& path, const SharedHandle<ModuleFile>& file) {
    try {
        moduleFiles_[path] = file;
    } catch (const std::exception&) {
        GLOG_STATUS(Status::OutOfMemory);
    }
}

const std::vector<SystemHandleEntry>* ProcessSnapshot::HandlesOf(uint32_t pid) const {
    const auto found = handles_.find(pid);
    return found == handles_.end() ? nullptr : &found->second;
}

bool ProcessSnapshot::TreatAs32Bit() const {
    return options_.treatAs32Bit || Utils::Is32BitOs();
}

Status ProcessSnapshot::BuildHandleTable() {
    // The handle table reports under the handle code's own log source.
    constexpr char kLogSource[] = "Handle";
    size_t grouped = 0;
    Status status = Status::Success;
    if (!TreatAs32Bit()) {
        status = GLOG_FAIL(Status::InvalidOperation);
    } else {
        std::vector<uint8_t> buffer;
        const SystemHandles::TableQuery query =
            options_.handleQuery ? options_.handleQuery
                                 : SystemHandles::TableQuery(SystemHandles::QuerySystemHandles);
        status = SystemHandles::ReadSystemTable(query, &buffer);
        if (status == Status::Success) {
            try {
                grouped = SystemHandles::ForEachSystemEntry(buffer, [this](const SystemHandleEntry& entry) {
                    handles_[entry.ownerPid].push_back(entry);
                });
            } catch (const std::exception&) {
                status = GLOG_FAIL(Status::OutOfMemory);
            }
        }
    }
    GLOG(Logging::Debug, "Found [%d] handles", static_cast<int>(grouped));
    return status;
}

}  // namespace gardelin
