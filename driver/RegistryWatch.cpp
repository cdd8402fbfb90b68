#include "driver/RegistryWatch.h"

#include <algorithm>

#include "driver/wire/ControlDevice.h"
#include "driver/wire/NtStatus.h"

namespace gardelin::driver {
namespace {

constexpr char kRegistrationName[] = "registry-callback";
// Each altitude already taken by another driver moves the callback to the next one.
constexpr int kAltitudeAttempts = 3;  // "360000", "360100", "360200"

}  // namespace

RegistryWatch::RegistryWatch(kernel::Kernel& kernel) : kernel_(kernel) {}

RegistryWatch::~RegistryWatch() {
    // A removal that failed at unload is tried once more: the registration must not
    // outlive the object it calls into.
    std::lock_guard lock(lock_);
    if (registered_) (void)kernel_.Unregister(kRegistrationName, kernel::Call::UnregisterRegistryCallback);
    releaseValue_.fill(0);
}

int32_t RegistryWatch::qvInitRegistryCallback() {
    const kernel::KernelOptions& options = kernel_.Options();
    if (options.registryCallbackMajor != 1 && options.registryCallbackMinor != 1) {
        return NtStatus::STATUS_UNSUCCESSFUL;
    }
    std::lock_guard lock(lock_);
    if (registered_) return NtStatus::STATUS_ALREADY_REGISTERED;
    paths_.clear();
    guardArmed_ = false;
    setUp_ = true;
    int32_t status = NtStatus::STATUS_FLT_INSTANCE_ALTITUDE_COLLISION;
    for (int attempt = 0;
         attempt < kAltitudeAttempts && status == NtStatus::STATUS_FLT_INSTANCE_ALTITUDE_COLLISION;
         ++attempt) {
        status = kernel_.Register(kernel::Call::RegisterRegistryCallback, kRegistrationName);
    }
    if (!NtStatus::IsSuccess(status)) {
        // Without the callback the watched paths would guard nothing: the list goes, and
        // the watched-registry control code answers that it is not supported.
        setUp_ = false;
        return status;
    }
    registered_ = true;
    return NtStatus::STATUS_SUCCESS;
}

int32_t RegistryWatch::Unregister() {
    std::lock_guard lock(lock_);
    if (registered_) {
        const int32_t status =
            kernel_.Unregister(kRegistrationName, kernel::Call::UnregisterRegistryCallback);
        // Still registered: the callback can run and read the list, so nothing is freed.
        if (!NtStatus::IsSuccess(status)) return status;
    }
    paths_.clear();
    paths_.shrink_to_fit();
    releaseValue_.fill(0);
    guardArmed_ = false;
    setUp_ = false;
    registered_ = false;
    return NtStatus::STATUS_SUCCESS;
}

bool RegistryWatch::IsSetUp() const {
    std::lock_guard lock(lock_);
    return setUp_;
}

int32_t RegistryWatch::AddWatchedPath(std::u16string path, bool wildcard) {
    if (path.empty()) return NtStatus::STATUS_INVALID_PARAMETER;
    // The request's decoder already stops at 255 characters; a longer path from any other
    // caller is cut the same way rather than kept whole.
    if (path.size() > watch::kMaxPathChars) path.resize(watch::kMaxPathChars);
    std::lock_guard lock(lock_);
    if (!setUp_) return NtStatus::STATUS_NOT_SUPPORTED;
    if (kernel_.Check(kernel::Call::AllocatePool) != NtStatus::STATUS_SUCCESS) {
        return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    }
    paths_.push_back(WatchedRegistryPath{std::move(path), wildcard});
    return NtStatus::STATUS_SUCCESS;
}

void RegistryWatch::ClearWatchedPaths() {
    std::lock_guard lock(lock_);
    paths_.clear();
}

void RegistryWatch::ArmGuard(std::span<const uint8_t, 64> releaseValue) {
    std::lock_guard lock(lock_);
    std::copy(releaseValue.begin(), releaseValue.end(), releaseValue_.begin());
    guardArmed_ = true;
}

std::vector<WatchedRegistryPath> RegistryWatch::WatchedPaths() const {
    std::lock_guard lock(lock_);
    return paths_;
}

bool RegistryWatch::GuardArmed() const {
    std::lock_guard lock(lock_);
    return guardArmed_;
}

}  // namespace gardelin::driver
