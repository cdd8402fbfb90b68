#include "host/Plugin.h"

#include <memory>
#include <utility>

namespace gardelin {

PluginEntryPoints MakeBasicPlugin(std::string name) {
    // The name must outlive every call of the name entry point: the record keeps the text.
    auto stored = std::make_shared<const std::string>(std::move(name));
    PluginEntryPoints entryPoints;
    entryPoints.name = [stored]() { return stored->c_str(); };
    entryPoints.handleMessage = [](const char*, const MessageText*) { return Status(Status::Success); };
    entryPoints.init = [](PluginContext*, const char*) { return Status(Status::Success); };
    entryPoints.shutdown = []() {};
    return entryPoints;
}

}  // namespace gardelin
