#include "host/FileScorePlugin.h"

#include <string>

#include "protection/FileScore.h"

namespace gardelin {

PluginEntryPoints MakeFileScorePlugin(std::string) {
    PluginEntryPoints entryPoints;
    entryPoints.name = [] { return FileScore::PluginName(); };
    // Malware scoring takes no messages.
    entryPoints.handleMessage = [](const char*, const MessageText*) -> Status { return Status::Success; };
    entryPoints.init = [](PluginContext*, const char* arguments) { return FileScore::PluginInit(arguments); };
    entryPoints.shutdown = [] { FileScore::PluginShutdown(); };
    return entryPoints;
}

}  // namespace gardelin
