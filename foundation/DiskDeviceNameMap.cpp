#include "foundation/DiskDeviceNameMap.h"

#include <mutex>
#include <new>

#include "foundation/DevicePaths.h"
#include "foundation/Logging.h"
#include "foundation/Unicode.h"
#include "platform/DosDevices.h"
#include "platform/LastError.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "DiskDeviceNameMap";

constexpr size_t kDriveCount = 26;
constexpr uint32_t kInitialUnits = 260;  // 520 bytes
constexpr int kMaxShortages = 4;         // doublings allowed per refresh before a letter is skipped

std::mutex g_instanceLock;
SharedHandle<DiskDeviceNameMap> g_instance;

}  // namespace

DiskDeviceNameMap::DiskDeviceNameMap() = default;
DiskDeviceNameMap::~DiskDeviceNameMap() = default;

Status DiskDeviceNameMap::Refresh() {
    std::vector<std::u16string> table;
    std::map<std::u16string, std::u16string> map;
    std::u16string buffer;
    try {
        table.resize(kDriveCount);
        buffer.assign(kInitialUnits, u'\0');
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }

    int shortages = 0;
    for (size_t letter = 0; letter < kDriveCount;) {
        const std::u16string drive{static_cast<char16_t>(u'A' + letter), u':'};
        Platform::ErrorCode error;
        const uint32_t written =
            Platform::DosDevices::Query(drive, buffer.data(), static_cast<uint32_t>(buffer.size()), &error);
        if (written == 0 && error == Platform::kErrorInsufficientBuffer) {
            // The count runs over the whole refresh: a namespace that keeps asking for more
            // cannot make us grow the buffer without end.
            try {
                if (++shortages > kMaxShortages) {
                    shortages = 0;
                    buffer.assign(kInitialUnits, u'\0');
                    ++letter;
                } else {
                    buffer.assign(buffer.size() * 2, u'\0');
                }
            } catch (const std::bad_alloc&) {
                return GLOG_FAIL(Status::OutOfMemory);
            }
            continue;
        }
        if (written != 0) {
            // The first string of the answer is the device in use.
            std::u16string device(buffer.data());
            if (!device.empty()) {
                try {
                    table[letter] = device;
                    map.emplace(std::move(device), drive);
                } catch (const std::bad_alloc&) {
                    return GLOG_FAIL(Status::OutOfMemory);
                }
            }
        }
        ++letter;
    }

    if (map.empty() && Platform::DosDevices::HasDriveLetters()) return GLOG_FAIL(Status::ExternalFailure);
    {
        ExclusiveLockGuard guard(tableLock_);
        table_.swap(table);
    }
    {
        ExclusiveLockGuard guard(mapLock_);
        map_.swap(map);
    }
    return Status::Success;
}

Status DiskDeviceNameMap::ToDosPath(const std::u16string& in, std::u16string* out) const {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    try {
        if (!in.empty() && in[0] == u'/') {
            if (out != &in) *out = in;
            return Status::Success;
        }
        if (Processes::StartsWithNoCase(in, "\\device\\")) {
            const size_t slash = in.find(u'\\', 8);
            const std::u16string device = in.substr(0, slash);
            std::u16string drive;
            {
                SharedLockGuard guard(mapLock_);
                const auto found = map_.find(device);
                if (found == map_.end()) return GLOG_FAIL(Status::NotFound);
                drive = found->second;
            }
            std::u16string result = drive;
            if (slash != std::u16string::npos) result.append(in, slash, std::u16string::npos);
            *out = std::move(result);
            return Status::Success;
        }
        if (in.compare(0, 4, u"\\??\\") == 0 || in.compare(0, 4, u"\\\\?\\") == 0) {
            *out = in.substr(4);
            return Status::Success;
        }
        GLOG(Logging::Trace, "Failed to convert DOS path [%s]", Unicode(in).GetUtf8(true).c_str());
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return GLOG_FAIL(Status::InvalidParameter);
}

std::u16string DiskDeviceNameMap::DeviceOf(char letter) const {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    if (letter < 'A' || letter > 'Z') return {};
    SharedLockGuard guard(tableLock_);
    const size_t index = static_cast<size_t>(letter - 'A');
    return index < table_.size() ? table_[index] : std::u16string();
}

SharedHandle<DiskDeviceNameMap> DiskDeviceNameMap::Instance() {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    return g_instance;
}

Status DiskDeviceNameMap::CreateInstance() {
    SharedHandle<DiskDeviceNameMap> map = Instance();
    if (map) {
        // Refreshed in place: lookups see the old contents until the new ones are swapped in.
        const Status status = map->Refresh();
        if (status != Status::Success) return GLOG_FAIL(status);
        return Status::Success;
    }
    // A new map is filled before it is published, so no reader ever meets it empty.
    map = SharedHandle<DiskDeviceNameMap>(new (std::nothrow) DiskDeviceNameMap());
    if (!map) return GLOG_FAIL(Status::OutOfMemory);
    const Status status = map->Refresh();
    if (status != Status::Success) return GLOG_FAIL(status);
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (!g_instance) g_instance = std::move(map);
    return Status::Success;
}

void DiskDeviceNameMap::ResetInstance() {
    SharedHandle<DiskDeviceNameMap> old;
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        old.Swap(g_instance);
    }
    // `old` goes here, outside the lock; a converting thread's own handle keeps the map alive.
}

Status DiskDeviceNameMap::ConvertToDos(const std::u16string& in, std::u16string* out) {
    const SharedHandle<DiskDeviceNameMap> map = Instance();
    if (map) return map->ToDosPath(in, out);
    return Processes::NtPathToDosPath(in, out);
}

}  // namespace gardelin
