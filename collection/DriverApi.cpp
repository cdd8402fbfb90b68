// The small driver requests other components make: the boot-record check switch (used by
// ransomware protection), and clearing the protection table and closing the driver's
// handles (the crash path, in that order).
#include <cstdint>
#include <vector>

#include "collection/CompletionPort.h"
#include "collection/CompletionPortState.h"
#include "collection/Vellick.h"
#include "collection/VellickState.h"
#include "driver/wire/ControlDevice.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/Logging.h"

namespace gardelin {
namespace {
constexpr char kLogSource[] = "API";
}  // namespace

Status API::EnableMbrChangeReporting() {
    // Kept also when the command cannot go now: the link's next start sends it.
    CompletionPortInternal::Get().mbrCheckWanted.store(true);
    const Status status =
        CompletionPort::SendKernelCommand(static_cast<uint32_t>(driver::KernelCommandCode::MbrWriteCheckOn));
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status API::DisableMbrChangeReporting() {
    CompletionPortInternal::Get().mbrCheckWanted.store(false);
    const Status status =
        CompletionPort::SendKernelCommand(static_cast<uint32_t>(driver::KernelCommandCode::MbrWriteCheckOff));
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status API::ClearProcessProtection() {
    driver::ProtectRequest request;
    request.operation = driver::ProtectOperation::Unprotect;
    request.unprotectAll = true;
    const std::vector<uint8_t> bytes = driver::EncodeProtectRequest(request);  // {3, 0, 0}
    const Status status =
        DeviceControl::Ioctl(static_cast<uint32_t>(driver::ControlCode::ProtectProcesses), bytes, {}, nullptr);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

void API::CloseDriverHandles() {
    CompletionPort::CloseHandles();
    VellickInternal::State& state = VellickInternal::Get();
    MutexGuard guard(state.lock);
    state.device.reset();
}

}  // namespace gardelin
