// The plugin table's entries for the protections: the alert road ("alerts"), as the plugin
// core calls it.
//
// Threads: the core thread calls every entry point.
#pragma once

#include <string>

#include "host/Plugin.h"

namespace gardelin {

PluginEntryPoints MakeAlertsPlugin(std::string name);

}  // namespace gardelin
