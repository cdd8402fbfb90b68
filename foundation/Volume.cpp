#include "foundation/Volume.h"

#include "foundation/Logging.h"
#include "platform/Volumes.h"

namespace gardelin::SystemLib {

namespace {

constexpr char kLogSource[] = "SystemLib";

}  // namespace

Status GetVolumes(std::vector<VolumeInfo>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::vector<Platform::VolumeEntry> volumes;
    const Platform::ErrorCode code = Platform::ListVolumes(&volumes);
    if (code != 0) {
        SystemStatus::Set(code);
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    for (const Platform::VolumeEntry& volume : volumes) {
        (void)AddVolume(volume.mountPath, volume.devicePath, true, out);  // fails only for a null list
    }
    return Status::Success;
}

Status AddVolume(const std::string& path, const std::string& devicePath, bool keepPath,
                 std::vector<VolumeInfo>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    VolumeInfo info;
    // Neither query's failure is an error: a volume that cannot answer (an unreachable
    // network share) is still listed, with what is known of it.
    std::string fileSystem;
    if (Platform::GetVolumeFileSystem(path, &fileSystem) == 0) info.fileSystemName = std::move(fileSystem);
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    if (Platform::GetDiskFreeSpace(path, &freeBytes, &totalBytes) == 0) {
        info.freeBytes = freeBytes;
        info.totalBytes = totalBytes;
    }
    if (keepPath) info.mountPath = path;
    info.devicePath = devicePath;
    out->push_back(std::move(info));
    return Status::Success;
}

}  // namespace gardelin::SystemLib
