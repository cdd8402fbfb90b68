#include "host/MetadataPlugins.h"

#include <string>

#include "foundation/Logging.h"
#include "host/ServiceComms.h"
#include "host/ServiceCommsClient.h"
#include "outputs/Metadata.h"
#include "outputs/SecurityCenter.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "OSIntegration";

Status InitOsIntegration(PluginContext* context, const char* arguments) {
    const Status status = OSIntegration::PluginInit(context, arguments);
    if (status != Status::Success) return status;
    ServiceComms& comms = ServiceComms::Instance();
    (void)comms.UnregisterHandler(ServiceCommsLib::kUpdateAntivirusRegistration);
    const Status registered =
        comms.RegisterHandler(ServiceCommsLib::kUpdateAntivirusRegistration, &OSIntegration::OnPipeRequest);
    if (registered != Status::Success) {
        GLOG_STATUS(registered);
        OSIntegration::PluginShutdown();
        return registered;
    }
    GLOG(Logging::Debug, "Registered antivirus registration (ipc) callback");
    return Status::Success;
}

void ShutdownOsIntegration() {
    // The monitor stops first, so that a request still waiting for it is answered.
    OSIntegration::PluginShutdown();
    (void)ServiceComms::Instance().UnregisterHandler(ServiceCommsLib::kUpdateAntivirusRegistration);
}

}  // namespace

PluginEntryPoints MakeMetadataPlugin(std::string) {
    PluginEntryPoints entryPoints;
    entryPoints.name = [] { return Metadata::PluginName(); };
    // The metadata plugin takes no messages.
    entryPoints.handleMessage = [](const char*, const MessageText*) -> Status { return Status::Success; };
    entryPoints.init = [](PluginContext* context, const char* arguments) {
        return Metadata::PluginInit(context, arguments);
    };
    entryPoints.shutdown = [] { Metadata::PluginShutdown(); };
    return entryPoints;
}

PluginEntryPoints MakeOsIntegrationPlugin(std::string) {
    PluginEntryPoints entryPoints;
    entryPoints.name = [] { return OSIntegration::PluginName(); };
    // The Security Center integration takes no messages.
    entryPoints.handleMessage = [](const char*, const MessageText*) -> Status { return Status::Success; };
    entryPoints.init = InitOsIntegration;
    entryPoints.shutdown = ShutdownOsIntegration;
    return entryPoints;
}

}  // namespace gardelin
