// DiskDeviceNameMap: the native device behind each drive letter, for turning the native
// paths of the kernel ("\Device\HarddiskVolume3\Windows\x.dll") into the DOS paths every
// document uses ("C:\Windows\x.dll"). Log source "DiskDeviceNameMap".
//
// The device names come from the platform's DOS device namespace (platform/DosDevices.h).
// Linux has no drive letters: there the namespace is empty, a refresh succeeds with an
// empty map, and native Linux paths ("/usr/bin/ls") pass through every conversion unchanged.
//
// The process-wide instance: the driver link creates it (CreateInstance) and refreshes it
// each time it connects, and drops it (ResetInstance) when it disconnects. Every conversion
// of a native path goes through ConvertToDos: with an instance it asks the map, without one
// it asks the system each time (Processes::NtPathToDosPath). Instance() hands out a shared
// handle, so a map in use by a converting thread is never freed under it.
//
// Threads: any thread may convert at any time. A refresh builds the new table and map aside
// and swaps them in under the exclusive locks, so a lookup sees the old contents or the new,
// never an empty or half-filled map.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

class DiskDeviceNameMap {
public:
    DiskDeviceNameMap();
    virtual ~DiskDeviceNameMap();
    DiskDeviceNameMap(const DiskDeviceNameMap&) = delete;
    DiskDeviceNameMap& operator=(const DiskDeviceNameMap&) = delete;

    // Asks the device of every drive letter A: to Z: and replaces the table and the map.
    // The first drive of a device keeps it. -6 (OutOfMemory) without memory;
    // -5 (ExternalFailure) when the system has drive letters but none of them answered (the
    // old contents are kept then).
    Status Refresh();

    // "\Device\<name>\rest" (the prefix in any case) -> drive + "\rest": -7 (NotFound) when
    // the device is unknown. "\??\path" and "\\?\path" -> path. A native Linux path (leading
    // "/") is handed out unchanged. Anything else: "Failed to convert DOS path [%s]" and
    // -2 (InvalidParameter). `in` and `out` may be the same string; on failure *out is left
    // alone. Null out: -2 (InvalidParameter).
    Status ToDosPath(const std::u16string& in, std::u16string* out) const;

    // The device of a drive letter ('A'..'Z'), empty when it has none.
    std::u16string DeviceOf(char letter) const;

    // The process-wide instance (empty handle when there is none).
    static SharedHandle<DiskDeviceNameMap> Instance();
    // Creates the process-wide instance when there is none (-6 (OutOfMemory) without memory)
    // and refreshes it; the refresh's failure is returned.
    static Status CreateInstance();
    // Drops the process-wide instance; threads still converting keep theirs until done.
    static void ResetInstance();

    // The process-wide rule: the instance's ToDosPath when there is one, else
    // Processes::NtPathToDosPath.
    static Status ConvertToDos(const std::u16string& in, std::u16string* out);

private:
    mutable ReadWriteMutex tableLock_;
    std::vector<std::u16string> table_;  // 26 entries, A: to Z:, once refreshed
    mutable ReadWriteMutex mapLock_;
    std::map<std::u16string, std::u16string> map_;  // device -> "C:"
};

}  // namespace gardelin
