// The plugin table's entries for the protections, as the plugin core calls them: the alert
// road ("alerts"), malware scoring ("fileScore", the protection library's FileScore service)
// and ransomware protection ("ransomware").
//
// Threads: the core thread calls every entry point.
#pragma once

#include <string>

#include "host/Plugin.h"

namespace gardelin {

PluginEntryPoints MakeAlertsPlugin(std::string name);
PluginEntryPoints MakeFileScorePlugin(std::string name);
PluginEntryPoints MakeRansomwarePlugin(std::string name);

}  // namespace gardelin
