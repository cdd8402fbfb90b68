#include "driver/kernel/FileSystemSimulation.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "driver/kernel/FileSystemModel.h"
#include "driver/wire/NtStatus.h"

namespace gardelin::driver::kernel {

namespace {

// Create results of a target-directory open (FILE_EXISTS, FILE_DOES_NOT_EXIST).
constexpr uint64_t kFileExists = 4;
constexpr uint64_t kFileDoesNotExist = 5;
// The byte offset that means "at the end of the file" (FILE_WRITE_TO_END_OF_FILE).
constexpr uint64_t kWriteToEndOfFile = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kSectorSize = 512;
constexpr size_t kClosedKept = 256;
constexpr uint32_t kReadAccess = kFileReadData | kFileExecute;
constexpr uint32_t kWriteAccess = kFileWriteData | kFileAppendData;

using State = FileSystemState;

// Runs one operation as the Filter Manager does: the pre-operation, the model's work
// unless the pre-operation completed it, the post-operation when it was asked for. The
// final status (the callbacks' last word).
template <typename Work>
int32_t RunOperation(State& state, CallbackData& data, Work&& work) {
    const auto callbacks = state.BeginCallbacks(data.instance);
    PreOperationStatus pre = PreOperationStatus::SuccessNoCallback;
    std::shared_ptr<void> completion;
    if (callbacks && callbacks->preOperation) pre = callbacks->preOperation(data.major, &data, &completion);
    if (pre == PreOperationStatus::Complete) {
        if (callbacks) state.EndCallbacks();
        return data.status;
    }
    work(data);
    const bool post =
        pre == PreOperationStatus::SuccessWithCallback || pre == PreOperationStatus::Synchronize;
    if (callbacks && callbacks->postOperation && post)
        callbacks->postOperation(data.major, &data, std::move(completion));
    if (callbacks) state.EndCallbacks();
    return data.status;
}

// An operation's callback data as the I/O manager starts it.
CallbackData Operation(MajorFunction major, const Requestor& requestor) {
    CallbackData data;
    data.major = major;
    data.requestor = requestor;
    return data;
}

// IoCheckShareAccess against the opens of the file not yet cleaned up.
bool SharingAllows(const State& state, const ModelFile* file, const CreateParameters& wanted) {
    const uint32_t access = wanted.desiredAccess;
    const bool read = (access & kReadAccess) != 0;
    const bool write = (access & kWriteAccess) != 0;
    const bool remove = (access & kDelete) != 0;
    // Opens for attributes only take part in no sharing.
    if (!read && !write && !remove) return true;
    for (const auto& [handle, open] : state.opens) {
        if (open->file.get() != file || open->cleanedUp) continue;
        const CreateParameters& held = open->create;
        const bool heldRead = (held.desiredAccess & kReadAccess) != 0;
        const bool heldWrite = (held.desiredAccess & kWriteAccess) != 0;
        const bool heldRemove = (held.desiredAccess & kDelete) != 0;
        if (!heldRead && !heldWrite && !heldRemove) continue;
        if ((read && !(held.shareAccess & kFileShareRead)) ||
            (write && !(held.shareAccess & kFileShareWrite)) ||
            (remove && !(held.shareAccess & kFileShareDelete)) ||
            (heldRead && !(wanted.shareAccess & kFileShareRead)) ||
            (heldWrite && !(wanted.shareAccess & kFileShareWrite)) ||
            (heldRemove && !(wanted.shareAccess & kFileShareDelete))) {
            return false;
        }
    }
    return true;
}

void Truncate(ModelFile& file, uint64_t size) {
    if (file.bytes.size() > size) file.bytes.resize(static_cast<size_t>(size));
    file.size = size;
}

// The model's part of a create. Lock held. True when the open now holds a file.
bool CreateWork(State& state, FileObject& object, CallbackData& data) {
    auto volume = state.volumes.find(object.volumeId);
    if (volume == state.volumes.end() || !volume->second->mounted) {
        data.status = NtStatus::STATUS_VOLUME_DISMOUNTED;
        return false;
    }
    ModelVolume& model = *volume->second;
    const CreateParameters& wanted = object.create;
    data.information = 0;
    if (wanted.volumeOpen) {
        data.status = NtStatus::STATUS_SUCCESS;
        data.information = kFileOpened;
        return false;
    }
    if (object.path.empty() || object.path.front() != u'\\') {
        data.status = NtStatus::STATUS_INVALID_PARAMETER;
        return false;
    }
    auto found = model.files.find(FoldCase(object.path));
    std::shared_ptr<ModelFile> existing = found == model.files.end() ? nullptr : found->second;
    if (object.targetDirectory) {
        data.status = NtStatus::STATUS_SUCCESS;
        data.information = existing ? kFileExists : kFileDoesNotExist;
        return false;
    }
    if (wanted.disposition > kFileOverwriteIf) {
        data.status = NtStatus::STATUS_INVALID_PARAMETER;
        return false;
    }
    const bool wantsDirectory = (wanted.createOptions & kFileDirectoryFile) != 0;
    std::shared_ptr<ModelFile> file = existing;
    if (existing) {
        const bool overwrite = wanted.disposition == kFileSupersede || wanted.disposition == kFileOverwrite ||
                               wanted.disposition == kFileOverwriteIf;
        int32_t status = NtStatus::STATUS_SUCCESS;
        if (wanted.disposition == kFileCreate) {
            status = NtStatus::STATUS_OBJECT_NAME_COLLISION;
        } else if (existing->deletePending) {
            status = NtStatus::STATUS_DELETE_PENDING;
        } else if (wantsDirectory && !existing->directory) {
            status = NtStatus::STATUS_NOT_A_DIRECTORY;
        } else if (existing->directory &&
                   ((wanted.createOptions & kFileNonDirectoryFile) != 0 || overwrite)) {
            status = NtStatus::STATUS_FILE_IS_A_DIRECTORY;
        } else if (!SharingAllows(state, existing.get(), wanted)) {
            status = NtStatus::STATUS_SHARING_VIOLATION;
        }
        if (status != NtStatus::STATUS_SUCCESS) {
            data.status = status;
            return false;
        }
        if (overwrite) {
            Truncate(*existing, 0);
            data.information = wanted.disposition == kFileSupersede ? kFileSuperseded : kFileOverwritten;
        } else {
            data.information = kFileOpened;
        }
    } else {
        if (wanted.disposition == kFileOpen || wanted.disposition == kFileOverwrite) {
            data.status = NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
            return false;
        }
        file = std::make_shared<ModelFile>();
        file->volumeId = model.id;
        file->path = object.path;
        file->directory = wantsDirectory;
        model.files.emplace(FoldCase(object.path), file);
        data.information = kFileCreated;
    }
    object.file = std::move(file);
    ++object.file->opens;
    ++object.file->handles;
    data.status = NtStatus::STATUS_SUCCESS;
    return true;
}

void WriteWork(State& state, FileObject& object, const WriteParameters& write, CallbackData& data) {
    data.information = 0;
    auto volume = state.volumes.find(object.volumeId);
    if (volume == state.volumes.end() || !volume->second->mounted) {
        data.status = NtStatus::STATUS_VOLUME_DISMOUNTED;
        return;
    }
    const uint64_t length = write.data.size();
    std::vector<uint8_t>* bytes = nullptr;
    uint64_t offset = write.byteOffset;
    if (object.create.volumeOpen) {
        // The disk takes whole sectors only.
        if (offset == kWriteToEndOfFile || offset % kSectorSize != 0 || length % kSectorSize != 0) {
            data.status = NtStatus::STATUS_INVALID_PARAMETER;
            return;
        }
        bytes = &volume->second->raw;
    } else {
        if (!object.file || object.targetDirectory || object.file->directory) {
            data.status = NtStatus::STATUS_INVALID_DEVICE_REQUEST;
            return;
        }
        if (!write.nocacheSynchronousPaging && (object.create.desiredAccess & kWriteAccess) == 0) {
            data.status = NtStatus::STATUS_ACCESS_DENIED;
            return;
        }
        if (offset == kWriteToEndOfFile) offset = object.file->size;
        bytes = &object.file->bytes;
    }
    if (offset > kMaxModelBytes || length > kMaxModelBytes - offset) {
        data.status = NtStatus::STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    const uint64_t end = offset + length;
    if (bytes->size() < end) bytes->resize(static_cast<size_t>(end), 0);
    std::copy(write.data.begin(), write.data.end(), bytes->begin() + static_cast<std::ptrdiff_t>(offset));
    if (!object.create.volumeOpen) object.file->size = std::max(object.file->size, end);
    data.status = NtStatus::STATUS_SUCCESS;
    data.information = length;
}

int32_t RenameWork(State& state, FileObject& object, const SetInformationParameters& info) {
    auto volume = state.volumes.find(object.volumeId);
    ModelVolume& model = *volume->second;
    std::u16string target;
    if (const int32_t status = ResolveTarget(model.spec.deviceName, info.renameTarget, &target);
        status != NtStatus::STATUS_SUCCESS) {
        return status;
    }
    ModelFile& source = *object.file;
    if (!source.inNamespace) return NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
    if (source.deletePending) return NtStatus::STATUS_DELETE_PENDING;
    const std::u16string oldKey = FoldCase(source.path);
    const std::u16string newKey = FoldCase(target);
    if (oldKey == u"\\") return NtStatus::STATUS_ACCESS_DENIED;
    if (newKey != oldKey) {
        auto existing = model.files.find(newKey);
        if (existing != model.files.end()) {
            if (!info.replaceIfExists) return NtStatus::STATUS_OBJECT_NAME_COLLISION;
            if (existing->second->handles > 0 || existing->second->directory)
                return NtStatus::STATUS_ACCESS_DENIED;
            existing->second->inNamespace = false;
            model.files.erase(existing);
        }
        auto moving = model.files.find(oldKey);
        std::shared_ptr<ModelFile> file = moving->second;
        model.files.erase(moving);
        model.files.emplace(newKey, std::move(file));
    }
    source.path = target;
    return NtStatus::STATUS_SUCCESS;
}

void SetInformationWork(State& state, FileObject& object, const SetInformationParameters& info,
                        CallbackData& data) {
    data.information = 0;
    auto volume = state.volumes.find(object.volumeId);
    if (volume == state.volumes.end() || !volume->second->mounted) {
        data.status = NtStatus::STATUS_VOLUME_DISMOUNTED;
        return;
    }
    if (!object.file || object.targetDirectory) {
        data.status = NtStatus::STATUS_INVALID_PARAMETER;
        return;
    }
    const uint32_t access = object.create.desiredAccess;
    ModelFile& file = *object.file;
    int32_t status = NtStatus::STATUS_SUCCESS;
    switch (info.infoClass) {
        case FileInformationClass::Rename:
        case FileInformationClass::RenameEx:
            status =
                (access & kDelete) == 0 ? NtStatus::STATUS_ACCESS_DENIED : RenameWork(state, object, info);
            break;
        case FileInformationClass::Disposition:
            if ((access & kDelete) == 0) {
                status = NtStatus::STATUS_ACCESS_DENIED;
            } else if (file.path == u"\\") {
                status = NtStatus::STATUS_ACCESS_DENIED;  // the root directory stays
            } else {
                file.deletePending = info.deleteFile;
                object.flags =
                    info.deleteFile ? (object.flags | kFoDeletePending) : (object.flags & ~kFoDeletePending);
            }
            break;
        case FileInformationClass::EndOfFile:
        case FileInformationClass::Allocation:
        case FileInformationClass::ValidDataLength:
            if ((access & kFileWriteData) == 0) {
                status = NtStatus::STATUS_ACCESS_DENIED;
            } else if (file.directory) {
                status = NtStatus::STATUS_INVALID_PARAMETER;
            } else if (info.infoClass == FileInformationClass::EndOfFile) {
                Truncate(file, info.newSize);
            } else if (info.infoClass == FileInformationClass::Allocation) {
                // Less room than the data cuts the file; more leaves its end where it is.
                if (info.newSize < file.size) Truncate(file, info.newSize);
            } else if (info.newSize > file.size) {
                status = NtStatus::STATUS_INVALID_PARAMETER;
            }
            break;
        case FileInformationClass::Other: break;
    }
    data.status = status;
}

// The model's part of a cleanup: delete-on-close takes effect, and a delete-pending file
// leaves the namespace with its last handle. Lock held.
void CleanupWork(State& state, FileObject& object, CallbackData& data) {
    if (ModelFile* file = object.file.get(); file != nullptr && !object.targetDirectory) {
        if ((object.create.createOptions & kFileDeleteOnClose) != 0 && file->path != u"\\") {
            file->deletePending = true;
            object.flags |= kFoDeletePending;
        }
        if (file->handles > 0) --file->handles;
        if (file->handles == 0 && file->deletePending && file->inNamespace) {
            file->inNamespace = false;
            if (auto volume = state.volumes.find(object.volumeId); volume != state.volumes.end()) {
                volume->second->files.erase(FoldCase(file->path));
            }
        }
    }
    object.cleanedUp = true;
    object.flags |= kFoCleanupComplete;
    data.status = NtStatus::STATUS_SUCCESS;
    data.information = 0;
}

}  // namespace

FileSystemSimulation::FileSystemSimulation(Kernel& /*kernel*/, FilterManager& filters) : filters_(filters) {}

FileSystemSimulation::~FileSystemSimulation() = default;

uint32_t FileSystemSimulation::Mount(const VolumeSpec& volume) {
    State& state = *filters_.state_;
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> held(state.lock);
        id = state.nextVolumeId++;
        auto model = std::make_shared<ModelVolume>();
        model->id = id;
        model->spec = volume;
        auto root = std::make_shared<ModelFile>();
        root->volumeId = id;
        root->path = std::u16string(1, u'\\');
        root->directory = true;
        model->files.emplace(u"\\", std::move(root));
        state.volumes.emplace(id, std::move(model));
    }
    state.Attach(id);
    return id;
}

void FileSystemSimulation::Dismount(uint32_t volumeId) {
    State& state = *filters_.state_;
    {
        std::lock_guard<std::mutex> held(state.lock);
        auto it = state.volumes.find(volumeId);
        if (it == state.volumes.end() || !it->second->mounted) return;
        it->second->mounted = false;
    }
    const auto callbacks = state.BeginInstanceCallbacks();
    state.Detach(volumeId, callbacks);
    if (callbacks) state.EndCallbacks();
}

bool FileSystemSimulation::Attached(uint32_t volumeId) const {
    return InstanceOf(volumeId) != nullptr;
}

Instance* FileSystemSimulation::InstanceOf(uint32_t volumeId) const {
    State& state = *filters_.state_;
    std::lock_guard<std::mutex> held(state.lock);
    auto it = state.volumes.find(volumeId);
    if (it == state.volumes.end() || it->second->instance == nullptr || !it->second->instance->attached)
        return nullptr;
    return it->second->instance;
}

void FileSystemSimulation::PutFile(uint32_t volumeId, const std::u16string& path,
                                   std::vector<uint8_t> bytes) {
    State& state = *filters_.state_;
    std::lock_guard<std::mutex> held(state.lock);
    auto it = state.volumes.find(volumeId);
    if (it == state.volumes.end()) return;
    ModelVolume& model = *it->second;
    if (path.empty()) {
        model.raw = std::move(bytes);
        return;
    }
    std::shared_ptr<ModelFile>& file = model.files[FoldCase(path)];
    if (!file) {
        file = std::make_shared<ModelFile>();
        file->volumeId = volumeId;
        file->path = path;
    }
    file->size = bytes.size();
    file->bytes = std::move(bytes);
}

std::optional<std::vector<uint8_t>> FileSystemSimulation::FileBytes(uint32_t volumeId,
                                                                    const std::u16string& path) const {
    State& state = *filters_.state_;
    std::lock_guard<std::mutex> held(state.lock);
    auto it = state.volumes.find(volumeId);
    if (it == state.volumes.end()) return std::nullopt;
    if (path.empty()) return it->second->raw;
    auto found = it->second->files.find(FoldCase(path));
    if (found == it->second->files.end() || found->second->directory) return std::nullopt;
    std::vector<uint8_t> bytes = found->second->bytes;
    bytes.resize(static_cast<size_t>(std::min(found->second->size, kMaxModelBytes)), 0);
    return bytes;
}

CreateResult FileSystemSimulation::InjectCreate(uint32_t volumeId, const std::u16string& path,
                                                const Requestor& requestor,
                                                const CreateParameters& parameters) {
    State& state = *filters_.state_;
    auto object = std::make_shared<FileObject>();
    CallbackData data = Operation(MajorFunction::Create, requestor);
    data.create = parameters;
    data.create.createOptions &= 0xFFFFFF;
    {
        std::lock_guard<std::mutex> held(state.lock);
        auto it = state.volumes.find(volumeId);
        if (it == state.volumes.end()) return CreateResult{NtStatus::STATUS_INVALID_PARAMETER, 0, 0};
        if (!it->second->mounted) return CreateResult{NtStatus::STATUS_VOLUME_DISMOUNTED, 0, 0};
        object->handle = state.nextHandle;
        state.nextHandle += 4;
        object->volumeId = volumeId;
        object->path = path;
        object->create = data.create;
        object->targetDirectory = parameters.openTargetDirectory;
        if (parameters.volumeOpen) object->flags |= kFoVolumeOpen;
        if (parameters.pagingFile) object->flags |= kFoPagingFile;
        data.instance = it->second->instance;
    }
    data.fileObject = object.get();

    bool opened = false;
    bool reachedFileSystem = false;
    const int32_t status = RunOperation(state, data, [&](CallbackData& work) {
        std::lock_guard<std::mutex> held(state.lock);
        reachedFileSystem = true;
        opened = CreateWork(state, *object, work);
    });

    CreateResult result{status, 0, data.information};
    std::lock_guard<std::mutex> held(state.lock);
    if (!NtStatus::IsSuccess(status)) {
        // Refused before the file system saw it, failed there, or cancelled by the
        // post-operation: no handle. A cancelled open leaves what it created.
        if (opened) state.Close(object.get());
        result.information = 0;
        return result;
    }
    if (!reachedFileSystem) return result;  // completed by the pre-operation: nothing was opened
    result.handle = object->handle;
    state.opens.emplace(result.handle, std::move(object));
    return result;
}

namespace {

// The open behind a handle with the instance its callbacks run on. A closed handle is
// found only for a paging write; an open of a dismounted volume only for its cleanup
// (which runs without callbacks, so the handle can still go). Lock held.
int32_t FindOpen(State& state, uint64_t handle, bool paging, std::shared_ptr<FileObject>* object,
                 Instance** instance, bool cleanup = false) {
    std::shared_ptr<FileObject> found;
    if (auto it = state.opens.find(handle); it != state.opens.end()) {
        found = it->second;
    } else if (paging) {
        for (const auto& closed : state.closed) {
            if (closed->handle == handle) found = closed;
        }
    }
    if (found == nullptr) return NtStatus::STATUS_INVALID_HANDLE;
    auto volume = state.volumes.find(found->volumeId);
    const bool mounted = volume != state.volumes.end() && volume->second->mounted;
    if (!mounted && !cleanup) return NtStatus::STATUS_VOLUME_DISMOUNTED;
    *object = std::move(found);
    *instance = mounted ? volume->second->instance : nullptr;
    return NtStatus::STATUS_SUCCESS;
}

}  // namespace

int32_t FileSystemSimulation::RunOnOpen(uint64_t handle, OpenLookup lookup, CallbackData& data,
                                        const std::function<void(State&, FileObject&, CallbackData&)>& work) {
    State& state = *filters_.state_;
    std::shared_ptr<FileObject> object;
    {
        std::lock_guard<std::mutex> held(state.lock);
        if (const int32_t status = FindOpen(state, handle, lookup == OpenLookup::Paging, &object,
                                            &data.instance, lookup == OpenLookup::Cleanup);
            status != NtStatus::STATUS_SUCCESS) {
            return status;
        }
    }
    data.fileObject = object.get();
    // The model's work runs under the lock; the callbacks around it do not.
    return RunOperation(state, data, [&](CallbackData& running) {
        std::lock_guard<std::mutex> held(state.lock);
        work(state, *object, running);
    });
}

int32_t FileSystemSimulation::InjectWrite(uint64_t handle, const Requestor& requestor,
                                          const WriteParameters& write) {
    CallbackData data = Operation(MajorFunction::Write, requestor);
    data.write = write;
    return RunOnOpen(
        handle, write.nocacheSynchronousPaging ? OpenLookup::Paging : OpenLookup::Open, data,
        [&](State& state, FileObject& object, CallbackData& work) { WriteWork(state, object, write, work); });
}

int32_t FileSystemSimulation::InjectSetInformation(uint64_t handle, const Requestor& requestor,
                                                   const SetInformationParameters& info) {
    CallbackData data = Operation(MajorFunction::SetInformation, requestor);
    data.setInformation = info;
    return RunOnOpen(handle, OpenLookup::Open, data,
                     [&](State& state, FileObject& object, CallbackData& work) {
                         SetInformationWork(state, object, info, work);
                     });
}

int32_t FileSystemSimulation::InjectFileSystemControl(uint64_t handle, const Requestor& requestor,
                                                      uint32_t controlCode) {
    CallbackData data = Operation(MajorFunction::FileSystemControl, requestor);
    data.controlCode = controlCode;
    return RunOnOpen(handle, OpenLookup::Open, data, [](State&, FileObject&, CallbackData& work) {
        work.status = NtStatus::STATUS_SUCCESS;
        work.information = 0;
    });
}

int32_t FileSystemSimulation::InjectCleanup(uint64_t handle, const Requestor& requestor) {
    CallbackData data = Operation(MajorFunction::Cleanup, requestor);
    const int32_t status = RunOnOpen(handle, OpenLookup::Cleanup, data, CleanupWork);

    State& state = *filters_.state_;
    // The close follows the cleanup (a cleanup the pre-operation failed closes as well:
    // the handle is gone either way).
    std::lock_guard<std::mutex> held(state.lock);
    auto it = state.opens.find(handle);
    if (it == state.opens.end()) return status;
    state.Close(it->second.get());
    it->second->cleanedUp = true;
    state.closed.push_back(std::move(it->second));
    state.opens.erase(it);
    while (state.closed.size() > kClosedKept) state.closed.pop_front();
    return status;
}

}  // namespace gardelin::driver::kernel
