// The machine's volumes (log source "SystemLib"): the metadata document's disk list, the
// places for quarantine directories.
//
// On this platform a volume is a mounted file system holding data (platform/Volumes.h):
// its mount point is the volume's root path and its mount source the device behind it.
// Every listed volume has a mount point, so no record has an empty root path.
//
// Threads: no state; any thread may call. A query of a network volume waits as long as
// the file system makes it wait.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Status.h"

namespace gardelin {

struct VolumeInfo {
    std::string mountPath;        // root path of the volume; empty when not kept
    std::string devicePath;       // device behind the volume; empty when unknown
    std::string fileSystemName;   // "ext4", "xfs", ...; empty when it could not be queried
    uint64_t freeBytes = 0;       // all free bytes of the volume
    uint64_t otherFreeBytes = 0;  // a second free count some platforms report; always 0 here
    uint64_t totalBytes = 0;
};

namespace SystemLib {

// Appends one record per volume, in the order of the mount table. -2 (InvalidParameter) for a
// missing out; -5 (ExternalFailure, with the system status) when the mount table cannot be
// read.
Status GetVolumes(std::vector<VolumeInfo>* out);

// Fills one record for the volume reachable at the path and appends it: the path only
// with keepPath, then the device, the file-system name and the sizes; a query that fails
// leaves its fields empty or zero. -2 (InvalidParameter) for a missing out.
Status AddVolume(const std::string& path, const std::string& devicePath, bool keepPath,
                 std::vector<VolumeInfo>* out);

}  // namespace SystemLib
}  // namespace gardelin
