// The "policy" plugin: starts and stops the policy manager and the artifact store
// (config/Policy.h) with the plugin core. It takes no messages.
#pragma once

#include <string>

#include "host/Plugin.h"

namespace gardelin {

PluginEntryPoints MakePolicyPlugin(std::string name);

}  // namespace gardelin
