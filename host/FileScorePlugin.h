// The plugin table's entry for malware scoring ("fileScore"): the protection library's
// FileScore service as the plugin core calls it.
//
// Threads: the core thread calls every entry point.
#pragma once

#include <string>

#include "host/Plugin.h"

namespace gardelin {

PluginEntryPoints MakeFileScorePlugin(std::string name);

}  // namespace gardelin
