// The simulation's file system: volumes with their disks, files with bytes, and opens,
// driven by Inject calls that run the filter's callbacks around the model's own work and
// return the final status, as the I/O manager would.
//
// Paths are volume-relative with "\" separators ("\Users\a.txt"), matched without regard
// to the case of ASCII letters as NTFS does; the full name a filter sees is the volume's
// device name followed by that path. Directories are implicit ("\x\new.txt" needs no
// "\x"); the path "" names the volume's own sectors (what volume opens write; PutFile
// and FileBytes take it too). A handle is what InjectCreate returned; InjectCleanup runs
// the cleanup and closes the handle.
//
// What the model checks, as the file system would:
// - create: the disposition against the file's presence (FILE_CREATE on an existing file
//   STATUS_OBJECT_NAME_COLLISION, FILE_OPEN or FILE_OVERWRITE of a missing one
//   STATUS_OBJECT_NAME_NOT_FOUND, the overwriting ones truncate), a file being deleted
//   (STATUS_DELETE_PENDING), the sharing of the opens still not cleaned up
//   (STATUS_SHARING_VIOLATION), directory options (STATUS_NOT_A_DIRECTORY,
//   STATUS_FILE_IS_A_DIRECTORY). A target-directory open answers 4 (the file exists) or
//   5 (it does not) and names the file for the filter.
// - write: needs FILE_WRITE_DATA or FILE_APPEND_DATA on the open (paging writes do not);
//   an offset of all ones appends; volume opens write whole 512-byte sectors.
// - set-information: renames and deletion need DELETE, size changes FILE_WRITE_DATA;
//   a rename onto an existing file needs replaceIfExists (else
//   STATUS_OBJECT_NAME_COLLISION) and a target no one has open (else
//   STATUS_ACCESS_DENIED). The file keeps its stream (and its context) under the new name.
// - cleanup: delete-on-close marks the file delete-pending; a delete-pending file goes
//   when its last handle is cleaned up. Then the close: the handle context goes, and the
//   stream context with the file's last open. A closed handle still takes paging writes
//   (nocacheSynchronousPaging), as a flush after the last handle would come; any other
//   operation on it is STATUS_INVALID_HANDLE.
// - file-system control: every code succeeds.
// A pre-operation answering Complete ends the operation with data.status, the model doing
// nothing; a post-create that leaves a failure status cancels the open (the file stays
// created). Operations on a dismounted volume are STATUS_VOLUME_DISMOUNTED.
//
// Threads: safe from any thread; operations on one handle belong to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/kernel/FilterManager.h"
#include "driver/kernel/Kernel.h"

namespace gardelin::driver::kernel {

struct CreateResult {
    int32_t status = 0;
    uint64_t handle = 0;       // 0 when the open failed
    uint64_t information = 0;  // kFileCreated, kFileOpened, ...
};

class FileSystemSimulation {
public:
    FileSystemSimulation(Kernel& kernel, FilterManager& filters);
    ~FileSystemSimulation();
    FileSystemSimulation(const FileSystemSimulation&) = delete;
    FileSystemSimulation& operator=(const FileSystemSimulation&) = delete;

    // Mounts a volume (instance setup runs when filtering has started; volumes mounted
    // before filtering starts are attached then). The volume's id.
    uint32_t Mount(const VolumeSpec& volume);
    // Dismounts it (teardown-start runs for an attached instance).
    void Dismount(uint32_t volumeId);
    // Whether the filter attached an instance to the volume.
    bool Attached(uint32_t volumeId) const;
    // The volume's attached instance, or null.
    Instance* InstanceOf(uint32_t volumeId) const;

    // Files present before the test's operations.
    void PutFile(uint32_t volumeId, const std::u16string& path, std::vector<uint8_t> bytes);
    // The file's bytes (at most the model's 64 MiB); nullopt when there is no such file.
    std::optional<std::vector<uint8_t>> FileBytes(uint32_t volumeId, const std::u16string& path) const;

    // The operations. Each returns the final status (a refusal by the filter included).
    CreateResult InjectCreate(uint32_t volumeId, const std::u16string& path, const Requestor& requestor,
                              const CreateParameters& parameters);
    int32_t InjectWrite(uint64_t handle, const Requestor& requestor, const WriteParameters& write);
    int32_t InjectSetInformation(uint64_t handle, const Requestor& requestor,
                                 const SetInformationParameters& info);
    int32_t InjectFileSystemControl(uint64_t handle, const Requestor& requestor, uint32_t controlCode);
    // Cleanup (last user handle of the file object) and close.
    int32_t InjectCleanup(uint64_t handle, const Requestor& requestor);

private:
    // Which opens a handle may name: only those not yet closed; also recently closed ones
    // (the paging writes that follow the last handle); also those of a dismounted volume
    // (their cleanup, run without callbacks, so the handle can still go).
    enum class OpenLookup { Open, Paging, Cleanup };
    // Finds the open behind `handle` and runs the operation in `data` on it: the filter's
    // callbacks around `work`, the model's part, which runs with the model locked. The
    // lookup's failure status, or the operation's final status.
    int32_t RunOnOpen(
        uint64_t handle, OpenLookup lookup, CallbackData& data,
        const std::function<void(FileSystemState& state, FileObject& object, CallbackData& data)>& work);

    FilterManager& filters_;
};

}  // namespace gardelin::driver::kernel
