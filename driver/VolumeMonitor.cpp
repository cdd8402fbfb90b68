#include "driver/VolumeMonitor.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "driver/wire/KernelMessage.h"
#include "driver/wire/Layout.h"
#include "driver/wire/NtStatus.h"

namespace gardelin::driver {

namespace {

// Volumes arrive and leave on the mount manager's threads, which belong to the System
// process: the "current process" of every volume record the simulation causes.
constexpr uint32_t kSystemProcessId = 4;
constexpr uint32_t kBusTypeUsb = 7;
constexpr uint32_t kBusType1394 = 4;

bool IsAsciiAlphanumeric(uint32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "C:" and "c:..." have the form; "\??\Volume{...}" and a folder mount point do not.
bool HasDriveLetterForm(const std::u16string& name) {
    if (name.size() < 2 || name[1] != u':') return false;
    return (name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z');
}

// The agent's removable-device events: 1 USB, 2 IEEE 1394, 0 anything else.
uint32_t BusKind(uint32_t busType) {
    if (busType == kBusTypeUsb) return 1;
    if (busType == kBusType1394) return 2;
    return 0;
}

}  // namespace

std::u16string qvCleanDescriptorString(std::span<const uint8_t> bytes) {
    size_t at = 0;
    while (at < bytes.size() && bytes[at] != 0 && !IsAsciiAlphanumeric(bytes[at])) ++at;
    std::u16string text;
    while (at < bytes.size() && bytes[at] != 0 && text.size() < kDescriptorStringLimit) {
        text.push_back(static_cast<char16_t>(bytes[at++]));
    }
    while (!text.empty() && !IsAsciiAlphanumeric(text.back())) text.pop_back();
    return text;
}

VolumeMonitor::VolumeMonitor(kernel::Kernel& kernel, kernel::FilterManager& filters, DriverSettings& settings,
                             Messaging& messaging)
    : kernel_(kernel), filters_(filters), settings_(settings), messaging_(messaging) {}

bool VolumeMonitor::qvIsBootDiskVolume(kernel::Instance* instance) const {
    // The name goes into a pool block first; without one the volume is not the boot disk.
    if (kernel_.Check(kernel::Call::AllocatePool) != NtStatus::STATUS_SUCCESS) return false;
    return filters_.VolumeDeviceName(instance) == kBootDiskVolumeName;
}

int32_t VolumeMonitor::qvQueryStorageProperty(kernel::Instance* instance, InstanceContext* context) {
    namespace sd = kernel::storage_descriptor;
    if (kernel_.Check(kernel::Call::AllocatePool) != NtStatus::STATUS_SUCCESS) {
        return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    }
    std::vector<uint8_t> returned;
    const int32_t status = filters_.QueryStorageDescriptor(instance, &returned);
    if (!NtStatus::IsSuccess(status)) return status;

    // The answer lands in a zeroed buffer of the query's size: header fields the device did
    // not return read as 0. The strings are read no further than the smaller of the size the
    // descriptor claims and the bytes the device really returned.
    std::vector<uint8_t> buffer(sd::kBufferSize, 0);
    const size_t length = std::min(returned.size(), buffer.size());
    std::copy_n(returned.begin(), length, buffer.begin());
    layout::FieldReader reader(buffer);
    const uint32_t claimed = reader.Get(sd::kSize);
    const uint32_t vendorOffset = reader.Get(sd::kVendorIdOffset);
    const uint32_t productOffset = reader.Get(sd::kProductIdOffset);
    const uint32_t serialOffset = reader.Get(sd::kSerialNumberOffset);
    const uint32_t busType = reader.Get(sd::kBusType);
    if (!reader.Ok()) return NtStatus::STATUS_UNSUCCESSFUL;
    const size_t limit = std::min<size_t>(claimed, length);
    auto text = [&](uint32_t offset) -> std::u16string {
        if (offset == 0 || offset >= limit) return {};
        return qvCleanDescriptorString(std::span<const uint8_t>(buffer).subspan(offset, limit - offset));
    };

    // The serial number is always written; vendor and product only when there is one (the
    // slots start empty, so either way an empty string reads as none).
    context->serialNumber = text(serialOffset);
    if (std::u16string vendor = text(vendorOffset); !vendor.empty()) context->vendorId = std::move(vendor);
    if (std::u16string product = text(productOffset); !product.empty())
        context->productId = std::move(product);
    context->busType = busType;
    return NtStatus::STATUS_SUCCESS;
}

int32_t VolumeMonitor::qvInstanceSetup(kernel::Instance* instance, uint32_t fileSystemType) {
    // Of the raw volumes only the first disk matters: its boot sector is guarded.
    if (fileSystemType == kernel::kFileSystemRaw && !qvIsBootDiskVolume(instance)) {
        return NtStatus::STATUS_FLT_DO_NOT_ATTACH;
    }
    if (kernel_.Check(kernel::Call::AllocatePool) != NtStatus::STATUS_SUCCESS) {
        return NtStatus::STATUS_FLT_DO_NOT_ATTACH;
    }
    auto context = std::make_shared<InstanceContext>();
    context->deviceName = filters_.VolumeDeviceName(instance);

    bool known = filters_.HasDiskDevice(instance);
    std::u16string dosName;
    if (known) known = NtStatus::IsSuccess(filters_.VolumeDosName(instance, &dosName));
    if (known) known = NtStatus::IsSuccess(qvQueryStorageProperty(instance, context.get()));
    if (known) {
        context->driveLetter = std::move(dosName);
        if (HasDriveLetterForm(context->driveLetter)) {
            context->hasDriveLetter = true;
            ReportVolume(*context, 0);
        }
        context->skip = false;
    } else {
        // The file monitors ignore a volume they cannot name or place.
        context->skip = true;
    }
    context->instance = instance;
    context->fileSystemType = fileSystemType;
    filters_.SetInstanceContext(instance, std::move(context));
    return NtStatus::STATUS_SUCCESS;
}

void VolumeMonitor::qvInstanceTeardownStart(kernel::Instance* instance) {
    const auto context = std::static_pointer_cast<InstanceContext>(filters_.GetInstanceContext(instance));
    if (context && context->hasDriveLetter) ReportVolume(*context, 1);
}

void VolumeMonitor::ReportVolume(const InstanceContext& context, uint32_t dismounted) {
    VolumeRecord record;
    record.time = kernel_.SystemTime();
    record.processId = kSystemProcessId;
    record.dismounted = dismounted;
    // Each name is cut to its record field by the layout.
    record.driveLetter = context.driveLetter;
    record.deviceName = context.deviceName;
    record.vendorId = context.vendorId;
    record.productId = context.productId;
    record.serialNumber = context.serialNumber;
    record.busKind = BusKind(context.busType);
    (void)messaging_.Report(record, settings_.volumeEvents.load() != 0);
}

}  // namespace gardelin::driver
