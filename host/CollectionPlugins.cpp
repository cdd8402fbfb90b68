#include "host/CollectionPlugins.h"

#include <string>

#include "collection/Events.h"
#include "collection/Vellick.h"

namespace gardelin {

PluginEntryPoints MakeKernelPlugin(std::string) {
    PluginEntryPoints entryPoints;
    entryPoints.name = [] { return "kernel"; };
    // The driver link takes no messages.
    entryPoints.handleMessage = [](const char*, const MessageText*) -> Status { return Status::Success; };
    entryPoints.init = [](PluginContext*, const char*) { return Vellick::Init(); };
    entryPoints.shutdown = [] { Vellick::Shutdown(); };
    return entryPoints;
}

PluginEntryPoints MakeEventsPlugin(std::string) {
    PluginEntryPoints entryPoints;
    entryPoints.name = [] { return Events::Name(); };
    // Messages carry nothing for event collection.
    entryPoints.handleMessage = [](const char*, const MessageText*) -> Status { return Status::Success; };
    entryPoints.init = [](PluginContext*, const char* arguments) { return Events::Init(arguments); };
    entryPoints.shutdown = [] { Events::Shutdown(); };
    return entryPoints;
}

}  // namespace gardelin
