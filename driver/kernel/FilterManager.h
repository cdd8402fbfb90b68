// The Filter Manager as the minifilter sees it: registration with its operation
// callbacks, instances (one per volume), the three kinds of context, name queries, and
// reading a file through an instance, all over a small file-system model.
//
// The model (volumes with their disk identity, files with bytes, opens) is driven by the
// simulation's Inject calls (driver/kernel/FileSystemSimulation.h): each operation runs
// the filter's pre-operation callback, then the model's own work, then the
// post-operation callback when the pre-operation asked for one, and returns the final
// status, as the I/O manager would.
//
// Contexts are objects of the driver's own types, held here as shared pointers; Set
// keeps an existing context unless told to replace it, as FltSetStreamContext does with
// FLT_SET_CONTEXT_KEEP_IF_EXISTS, and answers the one in force.
//
// Threads: operations may run on many threads at once; callbacks run on the injecting
// thread without the manager's lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/kernel/Kernel.h"
#include "driver/wire/Layout.h"

namespace gardelin::driver::kernel {

// Create dispositions (FILE_SUPERSEDE .. FILE_OVERWRITE_IF) and results.
enum : uint32_t {
    kFileSupersede = 0,
    kFileOpen = 1,
    kFileCreate = 2,
    kFileOpenIf = 3,
    kFileOverwrite = 4,
    kFileOverwriteIf = 5,
};
enum : uint64_t { kFileSuperseded = 0, kFileOpened = 1, kFileCreated = 2, kFileOverwritten = 3 };
// Create options the driver reads.
inline constexpr uint32_t kFileDirectoryFile = 0x1;
inline constexpr uint32_t kFileNonDirectoryFile = 0x40;
inline constexpr uint32_t kFileCompleteIfOplocked = 0x100;
inline constexpr uint32_t kFileDeleteOnClose = 0x1000;
inline constexpr uint32_t kFileOpenByFileId = 0x2000;
inline constexpr uint32_t kFileOpenRequiringOplock = 0x10000;
// Access rights the driver reads.
inline constexpr uint32_t kFileReadData = 0x1;
inline constexpr uint32_t kFileWriteData = 0x2;
inline constexpr uint32_t kFileAppendData = 0x4;
inline constexpr uint32_t kFileReadEa = 0x8;
inline constexpr uint32_t kFileExecute = 0x20;
inline constexpr uint32_t kDelete = 0x10000;
inline constexpr uint32_t kFileShareRead = 0x1;
inline constexpr uint32_t kFileShareWrite = 0x2;
inline constexpr uint32_t kFileShareDelete = 0x4;

enum class FileInformationClass : uint32_t {
    Rename = 10,
    Disposition = 13,
    Allocation = 19,
    EndOfFile = 20,
    ValidDataLength = 39,
    RenameEx = 65,
    Other = 0xFFFF,
};

enum class MajorFunction : uint32_t { Create, Write, SetInformation, FileSystemControl, Cleanup };

enum class PreOperationStatus : uint32_t {
    SuccessWithCallback,  // run the post-operation
    SuccessNoCallback,
    Complete,     // the pre-operation completed the operation with data.status
    Synchronize,  // run the post-operation after the model's work, on this thread
};

// File-system types given at instance setup.
inline constexpr uint32_t kFileSystemRaw = 1;
inline constexpr uint32_t kFileSystemNtfs = 2;

// The disk behind a volume, as the storage stack's device-descriptor query sees it.
struct DiskIdentity {
    bool present = true;      // a disk device exists
    bool queryFails = false;  // the descriptor query fails
    std::string vendor;       // raw descriptor strings (ASCII, as the device gives them)
    std::string product;
    std::string serial;
    uint32_t busType = 0;  // 7 USB, 4 IEEE 1394, others
    // What the device answers instead of a descriptor built from the fields above: a
    // device's answer is outside input (short, lying sizes, strings without an end).
    std::optional<std::vector<uint8_t>> rawDescriptor;
};

// The storage device descriptor a disk answers to the standard device-property query
// (IOCTL_STORAGE_QUERY_PROPERTY): a 40-byte header, then the NUL-terminated ASCII strings
// its offsets point at (an offset of 0: no such string).
namespace storage_descriptor {
inline constexpr layout::U32 kVersion{0};  // the header's size
inline constexpr layout::U32 kSize{4};     // header and strings
inline constexpr layout::Field kDeviceType{8, 1};
inline constexpr layout::Field kDeviceTypeModifier{9, 1};
inline constexpr layout::Field kRemovableMedia{10, 1};
inline constexpr layout::Field kCommandQueueing{11, 1};
inline constexpr layout::U32 kVendorIdOffset{12};
inline constexpr layout::U32 kProductIdOffset{16};
inline constexpr layout::U32 kProductRevisionOffset{20};
inline constexpr layout::U32 kSerialNumberOffset{24};
inline constexpr layout::U32 kBusType{28};
inline constexpr layout::U32 kRawPropertiesLength{32};
inline constexpr uint32_t kHeaderSize = 40;
// The answer never holds more than the querying driver's buffer.
inline constexpr uint32_t kBufferSize = 4096;
static_assert(layout::Ordered({kVersion.AsField(), kSize.AsField(), kDeviceType, kDeviceTypeModifier,
                               kRemovableMedia, kCommandQueueing, kVendorIdOffset.AsField(),
                               kProductIdOffset.AsField(), kProductRevisionOffset.AsField(),
                               kSerialNumberOffset.AsField(), kBusType.AsField(),
                               kRawPropertiesLength.AsField()},
                              kHeaderSize));
}  // namespace storage_descriptor

struct VolumeSpec {
    // "\Device\HarddiskVolume3", or "\Device\Harddisk0\DR0" for the raw first disk.
    std::u16string deviceName;
    std::u16string driveLetter;  // "C:", empty when none
    uint32_t fileSystemType = kFileSystemNtfs;
    DiskIdentity disk;
};

struct Instance;    // one attached volume
struct FileObject;  // one open
struct FileSystemState;

struct Requestor {
    uint32_t processId = 0;
    uint32_t threadId = 0xFFFFFFFF;  // 0xFFFFFFFF when there is none
    uint32_t sessionId = 0;
    bool kernelMode = false;  // the previous mode
};

struct CreateParameters {
    uint32_t desiredAccess = 0;
    uint32_t shareAccess = kFileShareRead | kFileShareWrite | kFileShareDelete;
    uint32_t createOptions = 0;  // low 24 bits
    uint32_t disposition = kFileOpen;
    uint32_t fileAttributes = 0x80;
    bool openTargetDirectory = false;
    bool pagingFile = false;
    bool volumeOpen = false;  // a direct open of the volume or disk (FO_VOLUME_OPEN)
};

struct WriteParameters {
    uint64_t byteOffset = 0;
    std::vector<uint8_t> data;
    bool mappable = true;                   // false: the data cannot be mapped
    bool nocacheSynchronousPaging = false;  // IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO
};

struct SetInformationParameters {
    FileInformationClass infoClass = FileInformationClass::Other;
    std::u16string renameTarget;  // full path on the same volume (renames)
    bool replaceIfExists = false;
    uint64_t newSize = 0;          // size changes
    bool deleteFile = false;       // Disposition
    std::u16string tunnelledName;  // what the file system reports as a tunnelled name, if any
};

// What an operation's callbacks see. The pre-operation may set status (with Complete) and
// lower nothing else; the post-operation sees the model's status and information.
struct CallbackData {
    MajorFunction major = MajorFunction::Create;
    Requestor requestor;
    Instance* instance = nullptr;
    FileObject* fileObject = nullptr;
    CreateParameters create;
    WriteParameters write;
    SetInformationParameters setInformation;
    uint32_t controlCode = 0;  // file-system control
    int32_t status = 0;        // IoStatus.Status
    uint64_t information = 0;  // IoStatus.Information
};

// The filter's registration (FLT_REGISTRATION): every routine optional.
struct FilterRegistration {
    std::function<int32_t(Instance* instance, uint32_t fileSystemType)> instanceSetup;
    std::function<void(Instance* instance)> instanceTeardownStart;
    std::function<int32_t(bool mandatory)> filterUnload;
    // Pre-operations answer their status and may leave a completion context for the post.
    std::function<PreOperationStatus(MajorFunction major, CallbackData* data,
                                     std::shared_ptr<void>* completion)>
        preOperation;
    std::function<void(MajorFunction major, CallbackData* data, std::shared_ptr<void> completion)>
        postOperation;
};

// A file's normalized name, parsed (FltGetFileNameInformation + FltParseFileNameInformation).
struct FileNameInformation {
    std::u16string name;    // "\Device\HarddiskVolume3\Users\a.txt"
    std::u16string volume;  // "\Device\HarddiskVolume3"
    std::u16string finalComponent;
    std::u16string extension;  // without the dot; empty when none
};

class FilterManager {
public:
    explicit FilterManager(Kernel& kernel);
    ~FilterManager();
    FilterManager(const FilterManager&) = delete;
    FilterManager& operator=(const FilterManager&) = delete;

    // FltRegisterFilter (Check(RegisterFilter); a second registration is
    // STATUS_ALREADY_REGISTERED) / FltStartFiltering (Check(StartFiltering); without a
    // registration STATUS_INVALID_PARAMETER, a second start changes nothing): starting
    // attaches an instance to every mounted volume (instanceSetup decides). Neither writes
    // the kernel's journal: the driver's own registration names do.
    int32_t RegisterFilter(FilterRegistration registration);
    int32_t StartFiltering();
    // FltUnregisterFilter: waits for the operations whose callbacks are running, tears
    // every instance down (teardown-start runs) and forgets the registration and all
    // contexts. Never call it from inside a callback.
    void UnregisterFilter();
    bool IsRegistered() const;

    // Contexts.
    std::shared_ptr<void> GetInstanceContext(Instance* instance) const;
    void SetInstanceContext(Instance* instance, std::shared_ptr<void> context);  // replaces
    std::shared_ptr<void> GetStreamContext(FileObject* file) const;
    // Keeps an existing one; answers the context in force.
    std::shared_ptr<void> SetStreamContext(FileObject* file, std::shared_ptr<void> context);
    std::shared_ptr<void> GetStreamHandleContext(FileObject* file) const;
    std::shared_ptr<void> SetStreamHandleContext(FileObject* file, std::shared_ptr<void> context,
                                                 bool replace);

    // Names (Check(QueryFileName) may fail them): the normalized name of the open's file
    // (for a target-directory open, of the file named).
    int32_t GetFileName(FileObject* file, FileNameInformation* out);
    // Parses a full name ("\Device\HarddiskVolume3\a\b.txt") against the mounted volumes.
    // A stream name (":s" after the final component) is not part of the extension.
    static FileNameInformation ParseFileName(std::u16string_view name, std::u16string_view volume);
    // FltGetDestinationFileNameInformation (Check(QueryFileName)): the normalized name of
    // a rename's target, given volume-relative ("\a\b.txt") or with the volume's device
    // name in front; a target on another device is STATUS_NOT_SAME_DEVICE.
    int32_t GetDestinationFileName(FileObject* file, std::u16string_view target, FileNameInformation* out);

    // Volume facts the instance setup asks for.
    std::u16string VolumeDeviceName(Instance* instance) const;
    // IoVolumeDeviceToDosName: the drive-letter name; failure when the volume has none.
    int32_t VolumeDosName(Instance* instance, std::u16string* out) const;
    // The disk device's descriptor (IOCTL_STORAGE_QUERY_PROPERTY): the bytes the device
    // returned (see storage_descriptor, at most kBufferSize) or a failure:
    // STATUS_UNSUCCESSFUL when the query fails, STATUS_NOT_FOUND without a disk device.
    int32_t QueryStorageDescriptor(Instance* instance, std::vector<uint8_t>* descriptor) const;
    bool HasDiskDevice(Instance* instance) const;

    // The open's facts.
    uint32_t FileObjectFlags(FileObject* file) const;  // see kFo* below
    bool IsDirectory(FileObject* file) const;
    bool HasFileName(FileObject* file) const;
    // Reads up to `length` bytes at `offset` of the open's file through the instance (the
    // read the driver's own create path does not see): Check(ReadFile) first; the file's
    // size in *size.
    int32_t ReadFile(Instance* instance, FileObject* file, uint64_t offset, std::span<uint8_t> out,
                     uint32_t* read, uint64_t* size);

private:
    friend class FileSystemSimulation;
    Kernel& kernel_;
    // The file-system model (driver/kernel/FileSystemModel.h), shared with the simulation.
    std::unique_ptr<FileSystemState> state_;
};

// File-object flags.
inline constexpr uint32_t kFoVolumeOpen = 0x400000;
inline constexpr uint32_t kFoCleanupComplete = 0x4000;
inline constexpr uint32_t kFoDeletePending = 0x1;  // the model's own mark for delete-pending
inline constexpr uint32_t kFoPagingFile = 0x2;     // likewise

}  // namespace gardelin::driver::kernel
