#include "host/ProtectionPlugins.h"

#include <string>

#include "protection/Alerts.h"
#include "protection/FileScore.h"
#include "protection/Ransomware.h"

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

PluginEntryPoints MakeFileScorePlugin(std::string) {
    PluginEntryPoints entryPoints;
    entryPoints.name = [] { return FileScore::PluginName(); };
    // Malware scoring takes no messages.
    entryPoints.handleMessage = [](const char*, const MessageText*) -> Status { return Status::Success; };
    entryPoints.init = [](PluginContext*, const char* arguments) { return FileScore::PluginInit(arguments); };
    entryPoints.shutdown = [] { FileScore::PluginShutdown(); };
    return entryPoints;
}

PluginEntryPoints MakeRansomwarePlugin(std::string) {
    PluginEntryPoints entryPoints;
    entryPoints.name = [] { return Ransomware::PluginName(); };
    entryPoints.handleMessage = [](const char* key, const MessageText* text) {
        return Ransomware::PluginHandleMessage(key, text != nullptr ? text->text : nullptr);
    };
    entryPoints.init = [](PluginContext*, const char* arguments) { return Ransomware::PluginInit(arguments); };
    entryPoints.shutdown = [] { Ransomware::PluginShutdown(); };
    return entryPoints;
}

}  // namespace gardelin
