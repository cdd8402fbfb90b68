// The plugin table's entry for the driver link ("kernel"): the collection library's entry
// points as the plugin core calls them.
//
// Threads: the core thread calls every entry point.
#pragma once

#include <string>

#include "host/Plugin.h"

namespace gardelin {

PluginEntryPoints MakeKernelPlugin(std::string name);

}  // namespace gardelin
