// The plugin table's entries for the document output ("brindlebaseComms"), the document
// log ("documentLogging") and the end-user notification ("endUserNotification"): the outputs
// library's entry points as the plugin core calls them.
//
// Threads: the core thread calls every entry point.
#pragma once

#include <string>

#include "host/Plugin.h"

namespace gardelin {

PluginEntryPoints MakeBrindlebaseCommsPlugin(std::string name);
PluginEntryPoints MakeDocumentLoggingPlugin(std::string name);
PluginEntryPoints MakeEndUserNotificationPlugin(std::string name);

}  // namespace gardelin
