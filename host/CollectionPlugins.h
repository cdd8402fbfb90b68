// The plugin table's entries for the driver link ("kernel") and event collection
// ("events"): the collection library's entry points as the plugin core calls them.
//
// Threads: the core thread calls every entry point.
#pragma once

#include <string>

#include "host/Plugin.h"

namespace gardelin {

PluginEntryPoints MakeKernelPlugin(std::string name);
PluginEntryPoints MakeEventsPlugin(std::string name);

}  // namespace gardelin
