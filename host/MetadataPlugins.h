// The plugin table's entries for the metadata documents ("metadata") and the Security Center
// registration ("osintegration"): the outputs library's entry points as the plugin core
// calls them. The "osintegration" entry also owns the service-pipe handler of command 2
// (the command line's registration verbs): registered at init, after removing any other,
// and removed at shutdown once the monitor has stopped.
//
// Threads: the core thread calls every entry point.
#pragma once

#include <string>

#include "host/Plugin.h"

namespace gardelin {

PluginEntryPoints MakeMetadataPlugin(std::string name);
PluginEntryPoints MakeOsIntegrationPlugin(std::string name);

}  // namespace gardelin
