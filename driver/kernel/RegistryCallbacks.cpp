#include "driver/kernel/RegistryCallbacks.h"

#include <algorithm>
#include <utility>

#include "driver/wire/NtStatus.h"

namespace gardelin::driver::kernel {

RegistryCallbacks::RegistryCallbacks(Kernel& kernel) : kernel_(kernel) {}

RegistryCallbacks::~RegistryCallbacks() {
    if (routine_.Remove()) (void)kernel_.Unregister(kRegistryCallbackName, Call::UnregisterRegistryCallback);
}

void RegistryCallbacks::Version(uint32_t* major, uint32_t* minor) const {
    if (major != nullptr) *major = kernel_.Options().registryCallbackMajor;
    if (minor != nullptr) *minor = kernel_.Options().registryCallbackMinor;
}

void RegistryCallbacks::ReserveAltitude(std::string altitude) {
    std::lock_guard held(lock_);
    reservedAltitudes_.push_back(std::move(altitude));
}

int32_t RegistryCallbacks::Register(std::string_view altitude, RegistryRoutine routine) {
    if (altitude.empty() || !routine) return NtStatus::STATUS_INVALID_PARAMETER;
    std::lock_guard held(lock_);
    if (routine_.Installed()) return NtStatus::STATUS_INVALID_PARAMETER;
    if (std::find(reservedAltitudes_.begin(), reservedAltitudes_.end(), altitude) != reservedAltitudes_.end()) {
        return NtStatus::STATUS_FLT_INSTANCE_ALTITUDE_COLLISION;
    }
    const int32_t status = kernel_.Register(Call::RegisterRegistryCallback, kRegistryCallbackName);
    if (!NtStatus::IsSuccess(status)) return status;
    routine_.Install(std::move(routine));
    altitude_ = std::string(altitude);
    return NtStatus::STATUS_SUCCESS;
}

int32_t RegistryCallbacks::Unregister() {
    std::lock_guard held(lock_);
    if (!routine_.Installed()) return NtStatus::STATUS_INVALID_PARAMETER;
    // A refused removal leaves the callback in place: it is still called.
    const int32_t status = kernel_.Unregister(kRegistryCallbackName, Call::UnregisterRegistryCallback);
    if (!NtStatus::IsSuccess(status)) return status;
    routine_.Remove();
    altitude_.clear();
    return NtStatus::STATUS_SUCCESS;
}

bool RegistryCallbacks::IsRegistered() const {
    return routine_.Installed();
}

std::string RegistryCallbacks::Altitude() const {
    std::lock_guard held(lock_);
    return altitude_;
}

int32_t RegistryCallbacks::RaiseRegistryOperation(const RegistryOperation& operation) {
    const RegistryOperation* argument = operation.argument ? &operation : nullptr;
    return routine_.Call(operation.notifyClass, argument).value_or(NtStatus::STATUS_SUCCESS);
}

}  // namespace gardelin::driver::kernel
