#include "host/ProtectionPlugins.h"

#include <string>

#include "protection/Alerts.h"

namespace gardelin {

PluginEntryPoints MakeAlertsPlugin(std::string) {
    PluginEntryPoints entryPoints;
    entryPoints.name = [] { return Alerts::PluginName(); };
    // The alerts plugin takes no messages.
    entryPoints.handleMessage = [](const char*, const MessageText*) -> Status { return Status::Success; };
    entryPoints.init = [](PluginContext* context, const char* arguments) { return Alerts::PluginInit(context, arguments); };
    entryPoints.shutdown = [] { Alerts::PluginShutdown(); };
    return entryPoints;
}

}  // namespace gardelin
