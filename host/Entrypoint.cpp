#include "host/Entrypoint.h"

#include <new>
#include <utility>

#include "foundation/Logging.h"

namespace gardelin {
namespace {
constexpr char kLogSource[] = "Entrypoint";
}  // namespace

Entrypoint::Entrypoint(std::string arguments, CoreOptions options) : arguments_(std::move(arguments)) {
    core_ = std::make_unique<Core>(arguments_, std::move(options));
}

std::unique_ptr<Entrypoint> Entrypoint::Create(const char* arguments, CoreOptions options) {
    if (arguments == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return nullptr;
    }
    try {
        return std::unique_ptr<Entrypoint>(new Entrypoint(arguments, std::move(options)));
    } catch (const std::exception&) {
        // Out of memory, or a lock of the core could not be made.
        GLOG_STATUS(Status::ImproperFormatString);
        return nullptr;
    }
}

Entrypoint::~Entrypoint() {
    Destroy();
}

Status Entrypoint::LoadPlugin(const PluginEntryPoints& entryPoints) {
    if (!entryPoints.IsComplete()) return GLOG_FAIL(Status::InvalidParameter);
    return core_->LoadPlugin(entryPoints);
}

Status Entrypoint::Run() {
    Signal& stop = core_->StopSignal();
    while (!stop.IsSet()) {
        (void)stop.WaitSeconds(waitSeconds_);
        core_->Pump(false);
        if (core_->NoCommsPluginLoaded()) stop.Set();
    }
    core_->StartHardShutdown();
    return Status::Success;
}

void Entrypoint::Destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    core_->Shutdown();
    core_.reset();
    GLOG(Logging::Info, "Shutdown complete");
}

}  // namespace gardelin
