#include "foundation/ProcessInfo.h"

#include <unistd.h>

#include <bit>
#include <cstring>
#include <exception>
#include <unordered_set>

#include "foundation/Logging.h"
#include "foundation/Processes.h"
#include "foundation/Strings.h"
#include "foundation/Users.h"
#include "foundation/Utils.h"
#include "platform/LastError.h"
#include "platform/ProcFs.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "Processes";

constexpr size_t kMaxRegions = 25000;
constexpr uint32_t kRidMedium = 0x2000;
constexpr uint32_t kRidSystem = 0x4000;
constexpr uint64_t kSystemLuid = 0x3e7;

// Windows page protections of a mapping's permissions.
constexpr uint32_t kPageNoAccess = 0x01, kPageReadOnly = 0x02, kPageReadWrite = 0x04, kPageWriteCopy = 0x08,
                   kPageExecute = 0x10, kPageExecuteRead = 0x20, kPageExecuteReadWrite = 0x40,
                   kPageExecuteWriteCopy = 0x80;

std::string Narrow(const std::u16string& text) {
    std::string narrow;
    if (Strings::WideToUtf8(text, &narrow) != Status::Success) return std::string(1, '?');
    return narrow;
}

uint32_t ProtectionOf(const Platform::MapRegion& region) {
    if (!region.read && !region.write && !region.execute) return kPageNoAccess;
    const bool copy = region.write && !region.shared;
    if (region.execute) {
        if (region.write) return copy ? kPageExecuteWriteCopy : kPageExecuteReadWrite;
        return region.read ? kPageExecuteRead : kPageExecute;
    }
    if (region.write) return copy ? kPageWriteCopy : kPageReadWrite;
    return kPageReadOnly;
}

template <typename T>
void Put(TokenStatistics& record, size_t offset, T value) {
    std::memcpy(record.data() + offset, &value, sizeof(value));
}

}  // namespace

bool ProcessInfo::operator<(const ProcessInfo& other) const {
    if (creationTime != other.creationTime) return creationTime < other.creationTime;
    if (pid != other.pid) return static_cast<int64_t>(pid) < static_cast<int64_t>(other.pid);
    return this < &other;
}

Status ProcessInfo::Collect(uint32_t flags, SharedHandle<ProcessSnapshot> snapshot) {
    using namespace ProcessInfoFlags;
    if ((flags & UserStatistics) != 0) flags |= User;
    if (snapshot.IsEmpty()) {
        snapshot = MakeShared<ProcessSnapshot>();
        if (snapshot.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    }
    const uint32_t pid32 = static_cast<uint32_t>(pid);
    const ProcessTableEntry* entry = nullptr;
    if ((flags & (ParentAndStart | ImageAndCommandLine)) != 0) {
        (void)snapshot->Load(flags, pid32);  // a missing entry is found below
        entry = snapshot->CurrentEntry();
        if (entry == nullptr || entry->pid != pid) {
            snapshot->ResetCursor();
            while ((entry = snapshot->NextEntry()) != nullptr && entry->pid != pid) {
            }
            if (entry == nullptr) {
                return GLOG_FAIL(snapshot->ProcessTableLoaded() ? Status::NotFound
                                                                : Status::UnexpectedFailure);
            }
        } else {
            snapshot->NextEntry();
        }
    } else {
        (void)snapshot->Load(flags, 0);  // each step below copes with what did not load
    }

    // A process that cannot be opened (ended, or another user's without the right to look)
    // still gets its table facts; the steps that need it are skipped.
    Platform::ProcessRef process;
    const bool open =
        (flags & (ImageAndCommandLine | User | Integrity)) != 0 && Platform::OpenProcess(pid32, &process);

    if ((flags & ParentAndStart) != 0) {
        parentPid = entry->parentPid;
        creationTime = entry->createTime;
    }
    if ((flags & ImageAndCommandLine) != 0) {
        imageName = pid == 0 ? std::u16string(u"System Idle Process") : entry->imageName;
        imagePath.clear();
        commandLine.clear();
        if (open) {
            if (Processes::GetImagePathFromHandle(&process, &imagePath) != Status::Success) imagePath.clear();
            const Status status = ProcessUtils::GetCommandLine(pid32, &commandLine);
            if (status != Status::Success) {
                commandLine.clear();
                GLOG(Logging::Info,
                     "Failed to get command-line string for [%s]; internal error=%d system error=0x%x",
                     Narrow(imageName).c_str(), static_cast<int>(status),
                     static_cast<unsigned>(Platform::GetLastError().Value()));
            }
        }
    }
    if ((flags & (Modules | ModuleFiles)) != 0) {
        modules.clear();
        const Status status = CollectModules(flags, *snapshot);
        if (status != Status::Success) {
            GLOG(Logging::Error,
                 "Failed to attach module info for [%s] pid (%d); internal error=%d system error=0x%x",
                 Narrow(imageName).c_str(), static_cast<int>(pid32), static_cast<int>(status),
                 static_cast<unsigned>(Platform::GetLastError().Value()));
        }
    }
    if ((flags & Threads) != 0) {
        threads.clear();
        const Status status = CollectThreads(*snapshot);
        if (status != Status::Success) {
            GLOG(Logging::Error,
                 "Failed to attach thread info for %s pid (%d); ; internal error=%d system error=0x%x",
                 Narrow(imageName).c_str(), static_cast<int>(pid32), static_cast<int>(status),
                 static_cast<unsigned>(Platform::GetLastError().Value()));
        }
    }
    if ((flags & MemoryRegions) != 0) {
        memory = ProcessMemoryInfo();
        const Status status = CollectMemory();
        if (status != Status::Success) {
            GLOG(Logging::Error,
                 "Failed to attach memory info for %s pid (%d); internal error=%d system error=0x%x",
                 Narrow(imageName).c_str(), static_cast<int>(pid32), static_cast<int>(status),
                 static_cast<unsigned>(Platform::GetLastError().Value()));
        }
    }
    if ((flags & User) != 0) {
        user = ProcessUserInfo();
        if (open) CollectUser(process, (flags & UserStatistics) != 0);
    }
    if ((flags & ProcessInfoFlags::Handles) != 0) {
        handles.clear();
        const Status status = CollectHandles(snapshot);
        if (status != Status::Success) {
            GLOG(Logging::Error,
                 "Failed to attach handle info for %s pid (%d); internal error=%d system error=0x%x",
                 Narrow(imageName).c_str(), static_cast<int>(pid32), static_cast<int>(status),
                 static_cast<unsigned>(Platform::GetLastError().Value()));
        }
    }
    if ((flags & Integrity) != 0 && open) {
        const Status status = CollectIntegrity(process);
        if (status != Status::Success) return status;
    }
    collected |= flags;
    return Status::Success;
}

void ProcessInfo::CollectUserOf(const Platform::ProcessRef& process) {
    pid = process.pid;
    user = ProcessUserInfo();
    CollectUser(process, false);
    collected |= ProcessInfoFlags::User;
}

void ProcessInfo::CollectUserFromStatus(uint32_t processId, const Platform::ProcStatus& status) {
    CollectUserFromUid(processId, status.effectiveUid);
}

void ProcessInfo::CollectUserFromUid(uint32_t processId, uint32_t effectiveUid) {
    pid = processId;
    user = ProcessUserInfo();
    FillUser(effectiveUid);
    collected |= ProcessInfoFlags::User;
}

void ProcessInfo::FillUser(uint32_t effectiveUid) {
    user.id = Users::IdForUid(effectiveUid);
    if (Users::LookupAccount(user.id, &user.userName, &user.domain) != Status::Success) {
        user.userName.clear();
        user.domain.clear();
    }
}

Status ProcessInfo::CollectModules(uint32_t flags, ProcessSnapshot& snapshot) {
    using namespace ProcessInfoFlags;
    const uint32_t pid32 = static_cast<uint32_t>(pid);
    Platform::ProcessRef process;
    std::vector<Platform::MapRegion> regions;
    if (!Platform::OpenProcess(pid32, &process) || !Platform::ReadMaps(pid32, &regions) ||
        !Platform::StillSame(process)) {
        GLOG(Logging::Error, "Invalid handle for pid=%d name=%s", static_cast<int>(pid32),
             Narrow(imageName).c_str());
        return Status::ExternalFailure;
    }
    // A module is a mapped file; its base is its lowest mapping, and modules are listed in
    // the order of their bases.
    std::unordered_set<std::string> seen;
    for (const auto& region : regions) {
        if (region.inode == 0 || region.path.empty() || region.path[0] != '/') continue;
        if (!seen.insert(region.path).second) continue;
        auto file = MakeShared<ModuleFile>();
        auto module = MakeShared<ModuleInfo>();
        if (file.IsEmpty() || module.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
        if (Strings::Utf8ToWide(region.path, &file->path) != Status::Success) continue;
        // Paths of the system's own form name the system directory symbolically.
        const size_t systemRoot = file->path.find(u"\\SystemRoot\\");
        if (systemRoot != std::u16string::npos) {
            std::u16string expanded;
            std::u16string symbolic = file->path;
            symbolic.replace(systemRoot, 11, u"%SYSTEMROOT%");
            if (Strings::ExpandEnvironment(symbolic, &expanded) == Status::Success) file->path = expanded;
        }
        if ((flags & ModuleHashes) != 0) (void)file->ComputeHashes();  // unreadable: listed without hashes
        if ((flags & ModuleFiles) != 0) {
            SharedHandle<ModuleFile> cached = snapshot.FindModuleFile(file->path);
            if (!cached.IsEmpty()) {
                if ((flags & ModuleHashes) != 0 && cached->hashes.sha256.empty())
                    cached->hashes = file->hashes;
                file = cached;
            } else {
                (void)AnalyseModuleFile(file.Get());
                // Whatever the analysis said is kept: a file that is not an executable of
                // this kind (every ELF module) is not read again for the next process.
                snapshot.AddModuleFile(file->path, file);
            }
        }
        module->baseAddress = region.start;
        module->file = file;
        module->path = file->path;
        if ((flags & ModuleHashes) != 0) {
            module->md5 = file->hashes.md5;
            module->sha1 = file->hashes.sha1;
            module->sha256 = file->hashes.sha256;
        }
        modules.push_back(std::move(module));
    }
    return Status::Success;
}

Status ProcessInfo::CollectThreads(ProcessSnapshot& snapshot) {
    const uint32_t pid32 = static_cast<uint32_t>(pid);
    if (const auto* recorded = snapshot.ThreadsOf(pid32)) {
        for (const auto& thread : *recorded) threads.push_back(ThreadInfo{thread.ownerPid, thread.threadId});
        return Status::Success;
    }
    if (pid32 == 0) {
        // The idle process's threads all carry id 0: each is named by its index.
        const long processors = sysconf(_SC_NPROCESSORS_ONLN);
        for (uint32_t index = 0; index < static_cast<uint32_t>(processors > 0 ? processors : 1); ++index) {
            threads.push_back(ThreadInfo{0, index});
        }
        return Status::Success;
    }
    std::vector<uint32_t> ids;
    if (!Platform::ListThreadIds(pid32, &ids)) return GLOG_FAIL(Status::ExternalFailure);
    for (uint32_t id : ids) threads.push_back(ThreadInfo{pid32, id});
    return Status::Success;
}

Status ProcessInfo::CollectMemory() {
    // The region layout is that of 32-bit processes; elsewhere nothing is collected.
    if (!Utils::Is32BitOs()) return Status::Success;
    const uint32_t pid32 = static_cast<uint32_t>(pid);
    Platform::ProcessRef process;
    std::vector<Platform::MapRegion> maps;
    if (!Platform::OpenProcess(pid32, &process) || !Platform::ReadMaps(pid32, &maps)) {
        return GLOG_FAIL(Status::ExternalFailure);
    }
    for (const auto& map : maps) {
        const uint32_t protection = ProtectionOf(map);
        const uint32_t size = static_cast<uint32_t>(map.end - map.start);
        MemoryRegion region{static_cast<uint32_t>(map.start), size, protection, false, false};
        if (protection == kPageExecuteReadWrite) {
            ++memory.readWriteExecuteCount;
            memory.readWriteExecuteBytes += size;
            region.readWriteExecute = true;
        }
        const bool executable = (protection & (kPageExecute | kPageExecuteRead | kPageExecuteReadWrite |
                                               kPageExecuteWriteCopy)) != 0;
        if (executable && map.inode == 0) {
            ++memory.executableOutsideImageCount;
            memory.executableOutsideImageBytes += size;
            region.executableOutsideImage = true;
        }
        if (!executable && (protection & (kPageReadOnly | kPageReadWrite | kPageWriteCopy)) == 0) continue;
        memory.regions.push_back(region);
        if (memory.regions.size() > kMaxRegions) break;
    }
    MarkCollected(ProcessInfoFlags::MemoryRegions);
    return Status::Success;
}

Status ProcessInfo::CollectHandles(const SharedHandle<ProcessSnapshot>& snapshot) {
    // Handle collection reports under the handle code's own log source.
    constexpr char kLogSource[] = "Handle";
    if (snapshot.IsEmpty() || !snapshot->TreatAs32Bit()) return GLOG_FAIL(Status::InvalidOperation);
    if (!snapshot->HandleTableLoaded() || !snapshot->HandleRoutinesResolved())
        return GLOG_FAIL(Status::UnexpectedFailure);
    Platform::ProcessRef process;
    if (!Platform::OpenProcess(static_cast<uint32_t>(pid), &process))
        return GLOG_FAIL(Status::ExternalFailure);
    const auto* entries = snapshot->HandlesOf(static_cast<uint32_t>(pid));
    if (entries == nullptr) return GLOG_FAIL(Status::NotFound);
    handles.clear();
    const std::string directory = "/proc/" + std::to_string(process.pid) + "/fd/";
    for (const auto& entry : *entries) {
        // Only the type is asked, never a name that a slow object might have to produce.
        std::string typeName;
        char target[4096];
        const std::string link = directory + std::to_string(entry.handle);
        const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        if (length > 0)
            typeName = SystemHandles::TypeNameOfTarget(std::string(target, static_cast<size_t>(length)));
        try {
            handles.insert(HandleInfo{typeName, entry.handle});
        } catch (const std::exception&) {
            return GLOG_FAIL(Status::OutOfMemory);
        }
    }
    // Handles that belonged to a process now gone say nothing about it.
    if (!Platform::StillSame(process)) handles.clear();
    return Status::Success;
}

void ProcessInfo::CollectUser(const Platform::ProcessRef& process, bool statistics) {
    Platform::ProcStatus status;
    if (!Platform::ReadStatus(process.pid, &status) || !Platform::StillSame(process)) {
        GLOG_STATUS(Status::ExternalFailure);
        return;
    }
    FillUser(status.effectiveUid);
    if (!statistics) return;
    TokenStatistics& record = user.statistics;
    record.fill(0);
    Put<uint64_t>(record, 0, process.pid);                                         // token id
    Put<uint64_t>(record, 8, status.realUid == 0 ? kSystemLuid : status.realUid);  // logon session
    Put<int64_t>(record, 16, INT64_MAX);                                           // never expires
    Put<uint32_t>(record, 24, 1);                                                  // primary token
    Put<uint32_t>(record, 40, status.groupCount + 1);                              // primary group too
    Put<uint32_t>(record, 44, static_cast<uint32_t>(std::popcount(status.capPermitted)));
    Put<uint64_t>(record, 48, process.startTicks);  // modified id
    user.haveStatistics = true;
}

Status ProcessInfo::CollectIntegrity(const Platform::ProcessRef& process) {
    Platform::ProcStatus status;
    if (!Platform::ReadStatus(process.pid, &status)) {
        // Gone since it was opened: like a token that cannot be queried, nothing to say.
        GLOG_STATUS(Status::ExternalFailure);
        return Status::Success;
    }
    const bool administrator = status.effectiveUid == 0;
    token.integrityLevel = Processes::IntegrityLevelName(administrator ? kRidSystem : kRidMedium);
    token.elevated = administrator;
    (void)Processes::ElevationTypeName(administrator ? 2u : 1u, &token.elevationType);  // 1 and 2 are named
    return Status::Success;
}

namespace Processes {

Unicode IntegrityLevelName(uint32_t rid) {
    if (rid >= 0x5000) return Unicode("protected");
    if (rid >= 0x4000) return Unicode("system");
    if (rid >= 0x3000) return Unicode("high");
    if (rid >= 0x2000) return Unicode("medium");
    if (rid >= 0x1000) return Unicode("low");
    return Unicode("untrusted");
}

Status ElevationTypeName(uint32_t type, Unicode* name) {
    if (name == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    switch (type) {
        case 1: *name = Unicode("default"); return Status::Success;
        case 2: *name = Unicode("full"); return Status::Success;
        case 3: *name = Unicode("limited"); return Status::Success;
        default: return GLOG_FAIL(Status::ExternalFailure);
    }
}

Status EnumerateProcesses(std::vector<ProcessInfo>* out, uint32_t flags,
                          SharedHandle<ProcessSnapshot> snapshot) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (snapshot.IsEmpty()) {
        snapshot = MakeShared<ProcessSnapshot>();
        if (snapshot.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    }
    (void)snapshot->Load(flags | ProcessInfoFlags::ParentAndStart, 0);  // ProcessTableLoaded below tells
    if (!snapshot->ProcessTableLoaded()) return GLOG_FAIL(Status::UnexpectedFailure);
    snapshot->ResetCursor();
    try {
        while (const ProcessTableEntry* entry = snapshot->CurrentEntry()) {
            ProcessInfo info;
            info.pid = entry->pid;
            // Collecting finds the entry under the cursor and steps past it.
            (void)info.Collect(flags, snapshot);  // a process gone since the snapshot keeps its table facts
            if (snapshot->CurrentEntry() == entry) snapshot->NextEntry();
            out->push_back(std::move(info));
        }
    } catch (const std::exception&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

Status FindProcessIdsByName(std::vector<uint32_t>* out, const std::u16string& name) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::vector<ProcessInfo> processes;
    const Status status = EnumerateProcesses(&processes, ProcessInfoFlags::ImageAndCommandLine, nullptr);
    if (status != Status::Success) return GLOG_FAIL(status);
    for (const auto& process : processes) {
        if (Utils::EqualsIgnoreCase(process.imageName, name))
            out->push_back(static_cast<uint32_t>(process.pid));
    }
    return Status::Success;
}

bool IsPrivilegedProcess(uint32_t pid) {
    // Root by every uid of every thread. An effective uid of 0 alone is what a setuid-root
    // program run by anyone has, and a capability in the permitted set says nothing about who
    // started the process; either would let an unprivileged user's process pass for the system.
    Platform::ProcessRef process;
    std::vector<uint32_t> threads;
    if (!Platform::OpenProcess(pid, &process) || !Platform::ListThreadIds(pid, &threads) || threads.empty()) {
        GLOG_STATUS(Status::ExternalFailure);
        return false;
    }
    size_t read = 0;
    for (const uint32_t tid : threads) {
        Platform::ProcStatus status;
        // A thread that ended meanwhile holds nothing any more.
        if (!Platform::ReadTaskStatus(pid, tid, &status)) continue;
        ++read;
        if (status.realUid != 0 || status.effectiveUid != 0 || status.savedUid != 0 || status.filesystemUid != 0)
            return false;
    }
    return read > 0 && Platform::StillSame(process);
}

}  // namespace Processes

}  // namespace gardelin
