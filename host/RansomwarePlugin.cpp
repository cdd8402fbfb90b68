#include "host/RansomwarePlugin.h"

#include <string>

#include "protection/Ransomware.h"

namespace gardelin {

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
