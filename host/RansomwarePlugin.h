// The plugin table's entry for ransomware protection ("ransomware"): the protection
// library's entry points as the plugin core calls them.
//
// Threads: the core thread calls every entry point.
#pragma once

#include <string>

#include "host/Plugin.h"

namespace gardelin {

PluginEntryPoints MakeRansomwarePlugin(std::string name);

}  // namespace gardelin
