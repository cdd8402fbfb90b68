// Volumes and disk identity: the instance setup that learns a volume's drive letter and
// its disk's vendor, product, serial number and bus, reports mounts and dismounts of
// volumes with a drive letter, and tells the file monitors which volumes to ignore and
// which instance is the raw first disk.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "driver/DriverSettings.h"
#include "driver/FileContexts.h"
#include "driver/Messaging.h"
#include "driver/kernel/FilterManager.h"
#include "driver/kernel/Kernel.h"

namespace gardelin::driver {

inline constexpr char16_t kBootDiskVolumeName[] = u"\\Device\\Harddisk0\\DR0";
inline constexpr size_t kDescriptorStringLimit = 259;

// qvCleanDescriptorString: leading characters other than ASCII letters and digits
// skipped, at most 259 characters kept, trailing ones other than letters and digits
// removed. Bounded by the bytes given (a string without a terminator ends there); bytes
// above 0x7F become the code points of the same value.
std::u16string qvCleanDescriptorString(std::span<const uint8_t> bytes);

class VolumeMonitor {
public:
    VolumeMonitor(kernel::Kernel& kernel, kernel::FilterManager& filters, DriverSettings& settings,
                  Messaging& messaging);

    // Mounted and dismounted records name the System process (4): volumes come and go on
    // the mount manager's threads. Pool blocks (kernel Call::AllocatePool): the boot-disk
    // name (raw volumes), the instance context, the descriptor buffer, in that order.
    int32_t qvInstanceSetup(kernel::Instance* instance, uint32_t fileSystemType);
    void qvInstanceTeardownStart(kernel::Instance* instance);
    bool qvIsBootDiskVolume(kernel::Instance* instance) const;
    // The descriptor's strings and bus type into the context.
    int32_t qvQueryStorageProperty(kernel::Instance* instance, InstanceContext* context);

private:
    // AsyncMsgVolume (0 mounted, 1 dismounted) when volumeEvents is on.
    void ReportVolume(const InstanceContext& context, uint32_t dismounted);

    kernel::Kernel& kernel_;
    kernel::FilterManager& filters_;
    DriverSettings& settings_;
    Messaging& messaging_;
};

}  // namespace gardelin::driver
