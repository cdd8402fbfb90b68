#include "foundation/Processes.h"

#include <algorithm>

#include "foundation/Logging.h"
#include "foundation/ProcessPaths.h"
#include "foundation/Strings.h"
#include "foundation/SystemStatus.h"
#include "platform/LastError.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "Processes";

// Stores the system status the platform call left behind and yields `status`, for the
// caller to log with it.
Status KeepLastError(Status status) {
    SystemStatus::Set(Platform::GetLastError());
    return status;
}

}  // namespace

namespace Processes {

Status GetImagePath(uint32_t pid, std::u16string* path) {
    ProcessHandle process;
    if (!Platform::OpenProcess(pid, &process)) {
        return GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
    }
    return GetImagePathFromHandle(&process, path);
}

Status GetImagePathFromHandle(const ProcessHandle* process, std::u16string* path) {
    if (process == nullptr || !process->open || path == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string native;
    if (!Platform::ReadExePath(process->pid, &native) || !Platform::StillSame(*process)) {
        return GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
    }
    std::u16string wide;
    const Status converted = Strings::Utf8ToWide(native, &wide);
    if (converted != Status::Success) return GLOG_FAIL(Status::ExternalFailure);
    *path = NativeToDosPathOrKeep(wide);
    return Status::Success;
}

Status GetParentPid(uint32_t pid, uint32_t* parentPid) {
    ProcessHandle process;
    if (!Platform::OpenProcess(pid, &process)) {
        return GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
    }
    return GetParentPidFromHandle(&process, parentPid);
}

Status GetParentPidFromHandle(const ProcessHandle* process, uint32_t* parentPid) {
    if (process == nullptr || !process->open || parentPid == nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    Platform::ProcStat stat;
    if (!Platform::ReadStat(process->pid, &stat) || stat.startTicks != process->startTicks) {
        if (Platform::GetLastError() == 0) Platform::SetLastError(Platform::kErrorInvalidParameter);
        return GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
    }
    *parentPid = stat.parentPid;
    return Status::Success;
}

Status GetProtectionSigner(uint32_t pid, uint32_t* signer) {
    if (signer == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    ProcessHandle process;
    if (!Platform::OpenProcess(pid, &process)) {
        return GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
    }
    // No process on this system runs protected: as on a Windows that does not know the
    // information class, the signer is 0.
    *signer = 0;
    return Status::Success;
}

Status GetMappedFileName(const ProcessHandle* process, uint64_t address, std::u16string* path) {
    if (process == nullptr || !process->open || path == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::vector<Platform::MapRegion> regions;
    if (!Platform::ReadMaps(process->pid, &regions) || !Platform::StillSame(*process)) {
        return GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
    }
    for (const auto& region : regions) {
        if (address < region.start || address >= region.end) continue;
        // Only a mapping of a file has a file name; anonymous memory and "[stack]" do not.
        if (region.inode == 0 || region.path.empty() || region.path[0] != '/') break;
        std::u16string wide;
        if (Strings::Utf8ToWide(region.path, &wide) != Status::Success) {
            return GLOG_FAIL(Status::ExternalFailure);
        }
        *path = NativeToDosPathOrKeep(wide);
        return Status::Success;
    }
    Platform::SetLastError(487u);  // ERROR_INVALID_ADDRESS
    return GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
}

Status ReadRemoteMemory(const ProcessHandle* process, uint64_t address, std::vector<uint8_t>* out,
                        size_t size, bool fill, uint8_t fillByte) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    try {
        out->resize(size);
    } catch (const std::exception&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    if (process == nullptr || !process->open) {
        out->clear();
        return GLOG_FAIL(Status::InvalidParameter);
    }
    std::vector<Platform::MapRegion> regions;
    if (!Platform::ReadMaps(process->pid, &regions) || !Platform::StillSame(*process)) {
        // Like a failing first VirtualQueryEx: nothing obtained.
        out->clear();
        return Status::Success;
    }
    size_t obtained = 0;
    uint64_t current = address;
    while (obtained < size) {
        // The region holding the current address, or the gap before the next region.
        auto next = std::find_if(regions.begin(), regions.end(),
                                 [&](const Platform::MapRegion& r) { return r.end > current; });
        const bool inside = next != regions.end() && next->start <= current;
        const size_t remaining = size - obtained;
        if (inside && next->read) {
            const size_t chunk = static_cast<size_t>(std::min<uint64_t>(next->end - current, remaining));
            const int64_t read =
                Platform::ReadProcessMemory(process->pid, current, out->data() + obtained, chunk);
            if (read <= 0) break;
            obtained += static_cast<size_t>(read);
            if (static_cast<size_t>(read) < chunk) break;
            current += chunk;
            continue;
        }
        if (!fill) break;
        // Unreadable region or free gap: its extent, or the rest when nothing follows.
        uint64_t extent = remaining;
        if (inside) {
            extent = next->end - current;
        } else if (next != regions.end()) {
            extent = next->start - current;
        }
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(extent, remaining));
        std::fill_n(out->begin() + static_cast<ptrdiff_t>(obtained), chunk, fillByte);
        obtained += chunk;
        current += chunk;
    }
    out->resize(obtained);
    return Status::Success;
}

}  // namespace Processes

}  // namespace gardelin
