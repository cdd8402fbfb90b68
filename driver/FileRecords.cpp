#include "driver/FileRecords.h"

#include <algorithm>
#include <array>
#include <limits>

#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"

namespace gardelin::driver {

namespace {

// The most a record's name region holds: 2,046 bytes, the region less its terminator.
constexpr size_t kRecordNameChars = (kPathRegionSize - 2) / sizeof(char16_t);

// Names come from the file system, so their length is outside input: a length that does
// not fit the record's 32-bit field is held at the largest value it can carry.
uint32_t ByteLength(std::u16string_view name) {
    const size_t bytes = name.size() > std::numeric_limits<uint32_t>::max() / sizeof(char16_t)
                             ? std::numeric_limits<uint32_t>::max()
                             : name.size() * sizeof(char16_t);
    return static_cast<uint32_t>(bytes);
}

// Whether a record may leave at all: the switch is on and an agent is connected. Checked
// before a sequence number is taken, so the agent sees no gaps for records that were never
// built. Messaging checks the same again (the connection may end in between).
bool MaySend(const DriverSettings& settings, bool enabled) {
    return enabled && settings.clientConnected.load() != 0;
}

}  // namespace

std::u16string DriveLetterName(std::u16string_view name, const InstanceContext* instance) {
    if (instance == nullptr || !instance->hasDriveLetter || instance->driveLetter.empty()) {
        return std::u16string(name);
    }
    const std::u16string_view device = instance->deviceName;
    // The device name must end at a path boundary: "\Device\HarddiskVolume3" is not the
    // volume of "\Device\HarddiskVolume30\a.txt".
    if (device.empty() || name.size() < device.size() || name.substr(0, device.size()) != device ||
        (name.size() > device.size() && name[device.size()] != u'\\')) {
        return std::u16string(name);
    }
    std::u16string out;
    out.reserve(instance->driveLetter.size() + (name.size() - device.size()));
    out.append(instance->driveLetter);
    out.append(name.substr(device.size()));
    return out;
}

void SetRecordName(std::u16string_view name, std::u16string* field, uint32_t* cut, uint32_t* length) {
    const bool tooLong = name.size() > kRecordNameChars;
    if (field != nullptr) field->assign(name.substr(0, std::min(name.size(), kRecordNameChars)));
    if (cut != nullptr) *cut = tooLong ? 1 : 0;
    if (length != nullptr) *length = ByteLength(name);
}

int32_t SendFileModified(Messaging& messaging, const DriverSettings& settings, kernel::Kernel& kernel,
                         FileModifiedRecord record, const InstanceContext* instance, bool synchronous) {
    const bool enabled = settings.fileWriteEvents.load() != 0;
    if (!MaySend(settings, enabled)) {
        return enabled ? NtStatus::STATUS_PORT_NOT_SET : NtStatus::STATUS_SERVER_DISABLED;
    }
    record.type = synchronous ? KernelMessageType::SyncMsgFileModified : KernelMessageType::AsyncMsgFileModified;
    record.time = kernel.SystemTime();
    record.replayMark = 0;
    // Both names in drive-letter form: the agent matches paths as the user sees them, the
    // old name of a rename as much as the new one.
    const std::u16string name = DriveLetterName(record.name, instance);
    SetRecordName(name, &record.name, &record.nameCut, &record.nameLength);
    if (record.secondName.empty()) {
        record.secondNameCut = 0;
        record.secondNameLength = 0;
    } else {
        const std::u16string second = DriveLetterName(record.secondName, instance);
        SetRecordName(second, &record.secondName, &record.secondNameCut, &record.secondNameLength);
    }
    record.sequence = messaging.NextFileSequence();
    if (!synchronous) return messaging.Report(record, enabled);
    // The verdict of a file change is not consulted: the question only holds the cleanup
    // until the agent has looked at the file.
    std::array<uint8_t, kVerdictReplyBodySize> reply{};
    return messaging.Ask(record, enabled, reply);
}

int32_t SendFileOpen(Messaging& messaging, kernel::Kernel& kernel, FileOpenRecord record, bool enabled,
                     bool synchronous, uint32_t* verdict, int file) {
    if (verdict != nullptr) *verdict = 0;
    record.type = synchronous ? KernelMessageType::SyncMsgFileOpen : KernelMessageType::AsyncMsgFileOpen;
    record.time = kernel.SystemTime();
    const std::u16string name = std::move(record.name);
    SetRecordName(name, &record.name, &record.nameCut, &record.nameLength);
    if (!synchronous) return messaging.Report(record, enabled);
    std::array<uint8_t, kVerdictReplyBodySize> reply{};
    const int32_t status = messaging.Ask(record, enabled, reply, file);
    if (verdict != nullptr) *verdict = DecodeVerdictReplyBody(reply);
    return status;
}

}  // namespace gardelin::driver
