// The file-system model behind the Filter Manager and the simulation's Inject calls:
// volumes, files, opens, instances and where each context is kept. Only
// driver/kernel/FilterManager.cpp and driver/kernel/FileSystemSimulation.cpp include it;
// the driver sees Instance and FileObject as opaque pointers.
//
// Everything here is guarded by FileSystemState::lock. Instances are never freed
// while the manager lives: a driver may keep an Instance* in its instance context past
// the teardown, and a stale pointer then still names a detached instance instead of freed
// memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "driver/kernel/FilterManager.h"

namespace gardelin::driver::kernel {

// How many bytes of one file (or raw volume) the model keeps in memory; a size set beyond
// the bytes written reads as zeros, so a test can still have a file of 5 GiB.
inline constexpr uint64_t kMaxModelBytes = 64ull * 1024 * 1024;

struct ModelFile {
    uint32_t volumeId = 0;
    std::u16string path;  // volume-relative, case as created or renamed
    bool directory = false;
    std::vector<uint8_t> bytes;  // the first bytes; the rest up to size are zeros
    uint64_t size = 0;
    bool inNamespace = true;  // false once deleted or replaced by a rename
    bool deletePending = false;
    uint32_t opens = 0;    // file objects not yet closed
    uint32_t handles = 0;  // file objects not yet cleaned up
    std::shared_ptr<void> streamContext;
};

struct ModelVolume {
    uint32_t id = 0;
    VolumeSpec spec;
    bool mounted = true;
    // Keyed by the case-folded path: NTFS matches names without regard to case.
    std::map<std::u16string, std::shared_ptr<ModelFile>> files;
    std::vector<uint8_t> raw;      // the volume's own sectors (what volume opens write)
    Instance* instance = nullptr;  // the attached instance, if any
};

struct Instance {
    uint32_t volumeId = 0;
    std::u16string deviceName;
    bool attached = false;
    std::shared_ptr<void> context;
};

struct FileObject {
    uint64_t handle = 0;
    uint32_t volumeId = 0;
    std::u16string path;  // as the open named it
    CreateParameters create;
    std::shared_ptr<ModelFile> file;  // from a successful open on; none for volume opens
    uint32_t flags = 0;               // kFo*
    bool targetDirectory = false;
    bool cleanedUp = false;
    std::shared_ptr<void> handleContext;
};

// ASCII letters folded to upper case (the up-case table's part that matters here).
std::u16string FoldCase(std::u16string_view text);

// A rename target as the volume-relative path it names: given relative ("\\a.txt") or with
// the volume's device name in front. STATUS_NOT_SAME_DEVICE for another device's name,
// STATUS_INVALID_PARAMETER for anything not starting with a separator.
int32_t ResolveTarget(std::u16string_view deviceName, std::u16string_view target, std::u16string* path);

struct FileSystemState {
    std::mutex lock;
    std::condition_variable idle;  // inFlight reached 0
    std::shared_ptr<const FilterRegistration> registration;
    bool started = false;
    uint32_t inFlight = 0;  // operations and instance callbacks running
    uint32_t nextVolumeId = 1;
    uint64_t nextHandle = 0x100;
    std::map<uint32_t, std::shared_ptr<ModelVolume>> volumes;
    std::vector<std::unique_ptr<Instance>> instances;
    std::map<uint64_t, std::shared_ptr<FileObject>> opens;
    // Closed file objects, kept for the paging writes that flush a file after its last
    // handle went (the memory manager holds the file object that long). Bounded; an
    // operation holds its own reference, so dropping the oldest cannot pull one from under
    // it.
    std::deque<std::shared_ptr<FileObject>> closed;

    // The registration when callbacks should run for an operation on `instance`
    // (registered, started, attached); counted in flight until EndCallbacks. Lock not held.
    std::shared_ptr<const FilterRegistration> BeginCallbacks(Instance* instance);
    // Same, for instance setup and teardown (no attachment needed).
    std::shared_ptr<const FilterRegistration> BeginInstanceCallbacks();
    void EndCallbacks();
    // Attaches an instance to the volume when filtering has started: runs instanceSetup
    // without the lock. Lock not held.
    void Attach(uint32_t volumeId);
    // Detaches the volume's instance: teardown-start runs, then its context goes. Lock not
    // held.
    void Detach(uint32_t volumeId, const std::shared_ptr<const FilterRegistration>& registration);
    // Ends an open (with the lock held): its handle context goes, and the stream context
    // with the last open of the file.
    void Close(FileObject* file);
};

}  // namespace gardelin::driver::kernel
