#include "driver/kernel/FilterManager.h"

#include <algorithm>
#include <utility>

#include "driver/kernel/FileSystemModel.h"
#include "driver/wire/NtStatus.h"

namespace gardelin::driver::kernel {

namespace {

// The name of a file object's file: where it is now when the open found or made one
// (renames move it), else what the open asked for.
std::u16string ModelPath(const FileObject& file) {
    if (file.file && !file.targetDirectory) return file.file->path;
    return file.path;
}

bool StartsWithFolded(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && FoldCase(text.substr(0, prefix.size())) == FoldCase(prefix);
}

}  // namespace

std::u16string FoldCase(std::u16string_view text) {
    std::u16string folded(text);
    for (char16_t& c : folded) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return folded;
}

int32_t ResolveTarget(std::u16string_view deviceName, std::u16string_view target, std::u16string* path) {
    if (StartsWithFolded(target, deviceName) && target.size() > deviceName.size() &&
        target[deviceName.size()] == u'\\') {
        target.remove_prefix(deviceName.size());
    } else if (StartsWithFolded(target, u"\\Device\\")) {
        return NtStatus::STATUS_NOT_SAME_DEVICE;
    }
    if (target.empty() || target.front() != u'\\') return NtStatus::STATUS_INVALID_PARAMETER;
    *path = std::u16string(target);
    return NtStatus::STATUS_SUCCESS;
}

// --- State ---------------------------------------------------------------------------

std::shared_ptr<const FilterRegistration> FileSystemState::BeginCallbacks(Instance* instance) {
    std::lock_guard<std::mutex> held(lock);
    if (!registration || !started || instance == nullptr || !instance->attached) return nullptr;
    ++inFlight;
    return registration;
}

std::shared_ptr<const FilterRegistration> FileSystemState::BeginInstanceCallbacks() {
    std::lock_guard<std::mutex> held(lock);
    if (!registration || !started) return nullptr;
    ++inFlight;
    return registration;
}

void FileSystemState::EndCallbacks() {
    std::lock_guard<std::mutex> held(lock);
    if (--inFlight == 0) idle.notify_all();
}

void FileSystemState::Attach(uint32_t volumeId) {
    Instance* instance = nullptr;
    std::shared_ptr<const FilterRegistration> callbacks;
    uint32_t fileSystemType = 0;
    {
        std::lock_guard<std::mutex> held(lock);
        auto it = volumes.find(volumeId);
        if (it == volumes.end() || !it->second->mounted || it->second->instance != nullptr) return;
        if (!registration || !started) return;
        instances.push_back(std::make_unique<Instance>());
        instance = instances.back().get();
        instance->volumeId = volumeId;
        instance->deviceName = it->second->spec.deviceName;
        fileSystemType = it->second->spec.fileSystemType;
        // Claimed and counted in flight together: a second start attaches no second
        // instance, and an unregistration waits for this setup before it tears down.
        it->second->instance = instance;
        callbacks = registration;
        ++inFlight;
    }
    const int32_t status = callbacks->instanceSetup ? callbacks->instanceSetup(instance, fileSystemType)
                                                    : NtStatus::STATUS_SUCCESS;
    std::shared_ptr<void> refused;
    std::lock_guard<std::mutex> held(lock);
    auto it = volumes.find(volumeId);
    // A volume dismounted while its setup ran keeps no instance.
    if (NtStatus::IsSuccess(status) && it != volumes.end() && it->second->mounted) {
        instance->attached = true;
    } else {
        refused = std::move(instance->context);
        if (it != volumes.end() && it->second->instance == instance) it->second->instance = nullptr;
    }
    if (--inFlight == 0) idle.notify_all();
}

void FileSystemState::Detach(uint32_t volumeId, const std::shared_ptr<const FilterRegistration>& callbacks) {
    Instance* instance = nullptr;
    {
        std::lock_guard<std::mutex> held(lock);
        auto it = volumes.find(volumeId);
        if (it == volumes.end() || it->second->instance == nullptr || !it->second->instance->attached) return;
        instance = it->second->instance;
        it->second->instance = nullptr;
        // No new operation runs callbacks on it from here; teardown still reads its context.
        instance->attached = false;
    }
    if (callbacks && callbacks->instanceTeardownStart) callbacks->instanceTeardownStart(instance);
    std::shared_ptr<void> context;
    std::lock_guard<std::mutex> held(lock);
    context = std::move(instance->context);
}

void FileSystemState::Close(FileObject* file) {
    file->handleContext.reset();
    if (!file->file) return;
    if (!file->cleanedUp && file->file->handles > 0) --file->file->handles;
    if (file->file->opens > 0 && --file->file->opens == 0) file->file->streamContext.reset();
}

// --- FilterManager -------------------------------------------------------------------

FilterManager::FilterManager(Kernel& kernel) : kernel_(kernel), state_(std::make_unique<FileSystemState>()) {}

FilterManager::~FilterManager() = default;

int32_t FilterManager::RegisterFilter(FilterRegistration registration) {
    if (const int32_t injected = kernel_.Check(Call::RegisterFilter); injected != 0) return injected;
    std::lock_guard<std::mutex> held(state_->lock);
    if (state_->registration) return NtStatus::STATUS_ALREADY_REGISTERED;
    state_->registration = std::make_shared<const FilterRegistration>(std::move(registration));
    state_->started = false;
    return NtStatus::STATUS_SUCCESS;
}

int32_t FilterManager::StartFiltering() {
    if (const int32_t injected = kernel_.Check(Call::StartFiltering); injected != 0) return injected;
    std::vector<uint32_t> mounted;
    {
        std::lock_guard<std::mutex> held(state_->lock);
        if (!state_->registration) return NtStatus::STATUS_INVALID_PARAMETER;
        if (state_->started) return NtStatus::STATUS_SUCCESS;
        state_->started = true;
        for (const auto& [id, volume] : state_->volumes) {
            if (volume->mounted && volume->instance == nullptr) mounted.push_back(id);
        }
    }
    for (uint32_t id : mounted) state_->Attach(id);
    return NtStatus::STATUS_SUCCESS;
}

void FilterManager::UnregisterFilter() {
    std::shared_ptr<const FilterRegistration> registration;
    std::vector<uint32_t> attached;
    {
        std::unique_lock<std::mutex> held(state_->lock);
        if (!state_->registration) return;
        registration = std::move(state_->registration);
        state_->registration.reset();
        state_->started = false;
        // Callbacks already running finish before their routines go away.
        state_->idle.wait(held, [&] { return state_->inFlight == 0; });
        for (const auto& [id, volume] : state_->volumes) {
            if (volume->instance != nullptr && volume->instance->attached) attached.push_back(id);
        }
    }
    for (uint32_t id : attached) state_->Detach(id, registration);

    // The contexts are released outside the lock: their destructors are the driver's.
    std::vector<std::shared_ptr<void>> released;
    std::lock_guard<std::mutex> held(state_->lock);
    for (const auto& [id, volume] : state_->volumes) {
        for (const auto& [key, file] : volume->files) released.push_back(std::move(file->streamContext));
    }
    for (const auto& [handle, file] : state_->opens) {
        released.push_back(std::move(file->handleContext));
        if (file->file) released.push_back(std::move(file->file->streamContext));
    }
    for (const auto& file : state_->closed) {
        if (file->file) released.push_back(std::move(file->file->streamContext));
    }
}

bool FilterManager::IsRegistered() const {
    std::lock_guard<std::mutex> held(state_->lock);
    return state_->registration != nullptr;
}

// --- Contexts ------------------------------------------------------------------------

std::shared_ptr<void> FilterManager::GetInstanceContext(Instance* instance) const {
    if (instance == nullptr) return nullptr;
    std::lock_guard<std::mutex> held(state_->lock);
    return instance->context;
}

void FilterManager::SetInstanceContext(Instance* instance, std::shared_ptr<void> context) {
    if (instance == nullptr) return;
    std::shared_ptr<void> replaced;
    {
        std::lock_guard<std::mutex> held(state_->lock);
        replaced = std::exchange(instance->context, std::move(context));
    }
    // The replaced context is released outside the lock: its destructor is the driver's.
}

std::shared_ptr<void> FilterManager::GetStreamContext(FileObject* file) const {
    if (file == nullptr) return nullptr;
    std::lock_guard<std::mutex> held(state_->lock);
    return file->file ? file->file->streamContext : nullptr;
}

std::shared_ptr<void> FilterManager::SetStreamContext(FileObject* file, std::shared_ptr<void> context) {
    if (file == nullptr) return nullptr;
    std::lock_guard<std::mutex> held(state_->lock);
    // No stream before the open found or made the file (pre-create) and none for a volume.
    if (!file->file) return nullptr;
    if (!file->file->streamContext) file->file->streamContext = std::move(context);
    return file->file->streamContext;
}

std::shared_ptr<void> FilterManager::GetStreamHandleContext(FileObject* file) const {
    if (file == nullptr) return nullptr;
    std::lock_guard<std::mutex> held(state_->lock);
    return file->handleContext;
}

std::shared_ptr<void> FilterManager::SetStreamHandleContext(FileObject* file, std::shared_ptr<void> context,
                                                            bool replace) {
    if (file == nullptr) return nullptr;
    std::shared_ptr<void> replaced;
    std::lock_guard<std::mutex> held(state_->lock);
    if (replace || !file->handleContext) replaced = std::exchange(file->handleContext, std::move(context));
    return file->handleContext;
}

// --- Names ---------------------------------------------------------------------------

int32_t FilterManager::GetFileName(FileObject* file, FileNameInformation* out) {
    if (const int32_t injected = kernel_.Check(Call::QueryFileName); injected != 0) return injected;
    if (file == nullptr || out == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    std::u16string device;
    std::u16string path;
    {
        std::lock_guard<std::mutex> held(state_->lock);
        auto it = state_->volumes.find(file->volumeId);
        if (it == state_->volumes.end()) return NtStatus::STATUS_INVALID_PARAMETER;
        if (!it->second->mounted) return NtStatus::STATUS_VOLUME_DISMOUNTED;
        device = it->second->spec.deviceName;
        path = ModelPath(*file);
        // A normalized name spells an existing file as the volume stores it.
        if (!file->file && !file->targetDirectory) {
            auto found = it->second->files.find(FoldCase(path));
            if (found != it->second->files.end()) path = found->second->path;
        }
    }
    *out = ParseFileName(device + path, device);
    return NtStatus::STATUS_SUCCESS;
}

int32_t FilterManager::GetDestinationFileName(FileObject* file, std::u16string_view target,
                                              FileNameInformation* out) {
    if (const int32_t injected = kernel_.Check(Call::QueryFileName); injected != 0) return injected;
    if (file == nullptr || out == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    std::u16string device;
    {
        std::lock_guard<std::mutex> held(state_->lock);
        auto it = state_->volumes.find(file->volumeId);
        if (it == state_->volumes.end()) return NtStatus::STATUS_INVALID_PARAMETER;
        device = it->second->spec.deviceName;
    }
    std::u16string path;
    if (const int32_t status = ResolveTarget(device, target, &path); status != NtStatus::STATUS_SUCCESS) {
        return status;
    }
    *out = ParseFileName(device + path, device);
    return NtStatus::STATUS_SUCCESS;
}

FileNameInformation FilterManager::ParseFileName(std::u16string_view name, std::u16string_view volume) {
    FileNameInformation out;
    out.name = std::u16string(name);
    std::u16string_view rest = name;
    if (!volume.empty() && name.substr(0, volume.size()) == volume &&
        (name.size() == volume.size() || name[volume.size()] == u'\\')) {
        out.volume = std::u16string(volume);
        rest = name.substr(volume.size());
    }
    const size_t slash = rest.rfind(u'\\');
    std::u16string_view final = slash == std::u16string_view::npos ? rest : rest.substr(slash + 1);
    out.finalComponent = std::u16string(final);
    const std::u16string_view base = final.substr(0, std::min(final.find(u':'), final.size()));
    const size_t dot = base.rfind(u'.');
    if (dot != std::u16string_view::npos) out.extension = std::u16string(base.substr(dot + 1));
    return out;
}

// --- Volume facts --------------------------------------------------------------------

std::u16string FilterManager::VolumeDeviceName(Instance* instance) const {
    if (instance == nullptr) return {};
    std::lock_guard<std::mutex> held(state_->lock);
    return instance->deviceName;
}

int32_t FilterManager::VolumeDosName(Instance* instance, std::u16string* out) const {
    if (instance == nullptr || out == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> held(state_->lock);
    auto it = state_->volumes.find(instance->volumeId);
    if (it == state_->volumes.end() || it->second->spec.driveLetter.empty()) {
        return NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *out = it->second->spec.driveLetter;
    return NtStatus::STATUS_SUCCESS;
}

int32_t FilterManager::QueryStorageDescriptor(Instance* instance, std::vector<uint8_t>* descriptor) const {
    if (instance == nullptr || descriptor == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    DiskIdentity disk;
    {
        std::lock_guard<std::mutex> held(state_->lock);
        auto it = state_->volumes.find(instance->volumeId);
        if (it == state_->volumes.end()) return NtStatus::STATUS_INVALID_PARAMETER;
        disk = it->second->spec.disk;
    }
    if (!disk.present) return NtStatus::STATUS_NOT_FOUND;
    if (disk.queryFails) return NtStatus::STATUS_UNSUCCESSFUL;
    if (disk.rawDescriptor) {
        const auto& raw = *disk.rawDescriptor;
        descriptor->assign(raw.begin(),
                           raw.begin() + std::min<size_t>(raw.size(), storage_descriptor::kBufferSize));
        return NtStatus::STATUS_SUCCESS;
    }

    namespace sd = storage_descriptor;
    std::vector<uint8_t> strings;
    auto place = [&](const std::string& text) -> uint32_t {
        if (text.empty()) return 0;
        const uint32_t offset = sd::kHeaderSize + static_cast<uint32_t>(strings.size());
        strings.insert(strings.end(), text.begin(), text.end());
        strings.push_back(0);
        return offset;
    };
    const uint32_t vendor = place(disk.vendor);
    const uint32_t product = place(disk.product);
    const uint32_t serial = place(disk.serial);
    const size_t total = std::min<size_t>(sd::kHeaderSize + strings.size(), sd::kBufferSize);
    descriptor->assign(total, 0);
    layout::FieldWriter writer(std::span<uint8_t>(descriptor->data(), sd::kHeaderSize));
    writer.Put(sd::kVersion, sd::kHeaderSize);
    writer.Put(sd::kSize, static_cast<uint32_t>(total));
    const uint8_t removable = disk.busType == 7 ? 1 : 0;  // USB sticks are removable media
    writer.Bytes(sd::kRemovableMedia, &removable, 1);
    writer.Put(sd::kVendorIdOffset, vendor);
    writer.Put(sd::kProductIdOffset, product);
    writer.Put(sd::kSerialNumberOffset, serial);
    writer.Put(sd::kBusType, disk.busType);
    if (!writer.Ok()) return NtStatus::STATUS_UNSUCCESSFUL;
    std::copy_n(strings.begin(), total - sd::kHeaderSize, descriptor->begin() + sd::kHeaderSize);
    return NtStatus::STATUS_SUCCESS;
}

bool FilterManager::HasDiskDevice(Instance* instance) const {
    if (instance == nullptr) return false;
    std::lock_guard<std::mutex> held(state_->lock);
    auto it = state_->volumes.find(instance->volumeId);
    return it != state_->volumes.end() && it->second->spec.disk.present;
}

// --- The open's facts ----------------------------------------------------------------

uint32_t FilterManager::FileObjectFlags(FileObject* file) const {
    if (file == nullptr) return 0;
    std::lock_guard<std::mutex> held(state_->lock);
    return file->flags;
}

bool FilterManager::IsDirectory(FileObject* file) const {
    if (file == nullptr) return false;
    std::lock_guard<std::mutex> held(state_->lock);
    if (file->targetDirectory) return true;
    if (file->file) return file->file->directory;
    if (file->create.volumeOpen) return false;
    // Before the open has found its file (pre-create): what the name is now, or what the
    // open asks to make.
    auto it = state_->volumes.find(file->volumeId);
    if (it != state_->volumes.end()) {
        auto found = it->second->files.find(FoldCase(file->path));
        if (found != it->second->files.end()) return found->second->directory;
    }
    return (file->create.createOptions & kFileDirectoryFile) != 0;
}

bool FilterManager::HasFileName(FileObject* file) const {
    if (file == nullptr) return false;
    std::lock_guard<std::mutex> held(state_->lock);
    return !file->path.empty();
}

int32_t FilterManager::ReadFile(Instance* instance, FileObject* file, uint64_t offset, std::span<uint8_t> out,
                                uint32_t* read, uint64_t* size) {
    // Nothing read, whatever fails below.
    if (read != nullptr) *read = 0;
    if (const int32_t injected = kernel_.Check(Call::ReadFile); injected != 0) return injected;
    if (instance == nullptr || file == nullptr || read == nullptr || size == nullptr) {
        return NtStatus::STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> held(state_->lock);
    if (!instance->attached || instance->volumeId != file->volumeId)
        return NtStatus::STATUS_INVALID_PARAMETER;
    auto volume = state_->volumes.find(file->volumeId);
    if (volume == state_->volumes.end() || !volume->second->mounted)
        return NtStatus::STATUS_VOLUME_DISMOUNTED;
    // The read opens the file again by its name, as the filter's own open would: a file
    // deleted since is gone, one being deleted cannot be opened.
    std::shared_ptr<ModelFile> target;
    const std::u16string path = ModelPath(*file);
    if (file->file && !file->targetDirectory) {
        if (file->file->inNamespace) target = file->file;
    } else {
        auto found = volume->second->files.find(FoldCase(path));
        if (found != volume->second->files.end()) target = found->second;
    }
    if (file->create.volumeOpen) return NtStatus::STATUS_INVALID_DEVICE_REQUEST;
    if (!target) return NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
    if (target->deletePending) return NtStatus::STATUS_DELETE_PENDING;
    if (target->directory) return NtStatus::STATUS_FILE_IS_A_DIRECTORY;
    *size = target->size;
    if (out.empty()) return NtStatus::STATUS_SUCCESS;
    if (offset >= target->size) return NtStatus::STATUS_END_OF_FILE;
    const uint64_t count = std::min<uint64_t>(out.size(), target->size - offset);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = offset + i;
        out[i] = at < target->bytes.size() ? target->bytes[at] : 0;
    }
    *read = static_cast<uint32_t>(count);
    return NtStatus::STATUS_SUCCESS;
}

}  // namespace gardelin::driver::kernel
