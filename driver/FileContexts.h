// What the minifilter knows about volumes, files and handles: the instance context (one
// per attached volume), the stream context (one per open file, shared by its handles),
// the stream-handle context (one per handle) and the create context (from pre-create to
// post-create). The kernel's FilterManager holds them as shared pointers to these types.
//
// Threads: a stream context's state, clean-verdict time and last writer change only under
// its lock; its flags and type bits and the handle flags with atomic operations; a handle
// context's saved name and opener under its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "driver/kernel/FilterManager.h"

namespace gardelin::driver {

// Stream states.
inline constexpr uint32_t kStreamNothingPending = 0;
inline constexpr uint32_t kStreamWritten = 1;
inline constexpr uint32_t kStreamReported = 2;
// Stream flags.
inline constexpr uint32_t kStreamCreated = 1;
inline constexpr uint32_t kStreamOverwritten = 2;
inline constexpr uint32_t kStreamTracked = 4;
// File-type bits (records and the stream context).
inline constexpr uint32_t kTypeAlways = 1;
inline constexpr uint32_t kTypeExecutable = 2;
inline constexpr uint32_t kTypeDocument = 4;
inline constexpr uint32_t kTypeOfficeDocument = 8;
inline constexpr uint32_t kTypeWatched = 0x10;
// Handle states.
inline constexpr uint32_t kHandleNone = 0;
inline constexpr uint32_t kHandleReported = 2;
inline constexpr uint32_t kHandleRenamed = 3;
// Handle flags.
inline constexpr uint32_t kHandleDeleteOnClose = 1;
inline constexpr uint32_t kHandleCreated = 2;
inline constexpr uint32_t kHandleReadNotShared = 4;
inline constexpr uint32_t kHandleRereadHeader = 8;
inline constexpr uint32_t kHandleOverwritten = 0x10;
inline constexpr uint32_t kHandleOplock = 0x20;
inline constexpr uint32_t kHandleHeaderUnreadable = 0x40;

struct InstanceContext {
    std::u16string deviceName;   // the volume's real device name
    std::u16string driveLetter;  // "C:", empty when none
    bool skip = false;           // no disk device, no drive letter or no descriptor
    bool hasDriveLetter = false;
    uint32_t fileSystemType = 0; // kernel::kFileSystemRaw for the raw first disk
    std::u16string vendorId;     // at most 259 characters each
    std::u16string productId;
    std::u16string serialNumber;
    uint32_t busType = 0;
    kernel::Instance* instance = nullptr;

    bool IsRawFirstDisk() const { return fileSystemType == kernel::kFileSystemRaw; }
};

struct StreamContext {
    std::mutex lock;  // state, cleanVerdictTime, lastWriter
    uint32_t state = kStreamNothingPending;
    uint64_t cleanVerdictTime = 0;  // tick count of the last clean verdict, 0 none
    uint32_t lastWriter = 0;
    std::atomic<uint32_t> flags{0};
    std::atomic<uint32_t> typeBits{kTypeAlways};
    // Counts every change that voids a clean verdict (write, size change, deletion), under
    // `lock`: a verdict asked for before a change never lands after it.
    uint64_t changes = 0;
};

struct StreamHandleContext {
    std::mutex lock;  // savedName, opener
    std::optional<kernel::FileNameInformation> savedName;  // the name before a rename
    uint32_t opener = 0;
    uint32_t openerThread = 0;
    std::atomic<uint32_t> state{kHandleNone};
    std::atomic<uint32_t> flags{0};
    uint32_t desiredAccess = 0;
    uint32_t shareAccess = 0;
    uint32_t createOptions = 0;  // low 24 bits
    uint32_t createDisposition = 0;
    uint32_t fileAttributes = 0;
    uint32_t createInformation = 0;
};

// Passed from pre-create to post-create.
struct CreateContext {
    kernel::FileNameInformation name;
    uint32_t typeBits = kTypeAlways;  // for opens that deny read sharing, else 1
    bool imageCheckWanted = false;
    bool readNotShared = false;
    bool deletionReported = false;
    uint32_t handleFlags = 0;  // kHandleOplock, kHandleHeaderUnreadable
    bool classMatched = false;
};

}  // namespace gardelin::driver
