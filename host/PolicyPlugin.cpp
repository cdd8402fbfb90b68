#include "host/PolicyPlugin.h"

#include <utility>

#include "config/Policy.h"

namespace gardelin {

PluginEntryPoints MakePolicyPlugin(std::string name) {
    PluginEntryPoints entryPoints = MakeBasicPlugin(std::move(name));
    entryPoints.init = [](PluginContext* context, const char* arguments) {
        return Policy::PluginInit(context, arguments);
    };
    entryPoints.shutdown = []() { Policy::PluginShutdown(); };
    return entryPoints;
}

}  // namespace gardelin
