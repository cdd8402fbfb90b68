// The control device as the kernel plugin uses it: open, and one request at a time under
// the plugin's lock, the handshake first when it has not passed on this handle.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "collection/FilterLibrary.h"
#include "collection/Vellick.h"
#include "collection/VellickState.h"
#include "driver/wire/ControlDevice.h"
#include "foundation/Logging.h"
#include "foundation/SystemStatus.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "DeviceControl";

// The Win32 codes the device's failures arrive as.
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorInsufficientBuffer = 122;

}  // namespace

Status DeviceControl::Open(std::unique_ptr<FilterLibrary::Device>* handle, const std::string* path) {
    if (handle == nullptr || path == nullptr || *handle) return GLOG_FAIL(Status::InvalidInput);
    std::unique_ptr<FilterLibrary::Device> device;
    const uint32_t error = FilterLibrary::OpenDevice(*path, &device);
    if (error != 0 || !device) {
        SystemStatus::Set(static_cast<int32_t>(error != 0 ? error : 2));
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    *handle = std::move(device);
    return Status::Success;
}

Status DeviceControl::OpenControlDevice() {
    VellickInternal::State& state = VellickInternal::Get();
    MutexGuard guard(state.lock);
    if (state.device) return GLOG_FAIL(Status::AlreadyExists);
    const Status status = Open(&state.device, &state.devicePath);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status DeviceControl::Ioctl(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                            uint32_t* bytesReturned) {
    VellickInternal::State& state = VellickInternal::Get();
    uint32_t returned = 0;
    uint32_t error = 0;
    bool ok = false;
    {
        MutexGuard guard(state.lock);
        if (!state.device) return GLOG_FAIL(Status::DriverNotLoaded);
        if (!state.authenticated) {
            state.authenticated = DriverAuthentication::Authenticate();
            if (!state.authenticated) return GLOG_FAIL(Status::DriverAuthenticationFailed);
        }
        ok = state.device->Ioctl(code, input, output, &returned, &error);
    }
    if (bytesReturned != nullptr) *bytesReturned = returned;
    if (ok) return Status::Success;
    SystemStatus::Set(error);
    switch (error) {
        case kErrorNotSupported: return GLOG_FAIL_SYSTEM(Status::NotSupported);
        case kErrorInsufficientBuffer: return GLOG_FAIL_SYSTEM(Status::DriverResponseTooLarge);
        default: return GLOG_FAIL_SYSTEM(Status::DriverCommunicationFailed);
    }
}

}  // namespace gardelin
