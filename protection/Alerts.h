// Alerts: the built-in plugin "alerts", which owns the alert road's queue and its thread
// (DelayedEnrichment.h). It takes no messages. Init starts the thread; Shutdown stops it
// (what still waits is sent on the way out).
//
// Threads: the core thread calls every entry point.
#pragma once

#include "foundation/Status.h"

namespace gardelin {

struct PluginContext;

namespace Alerts {

const char* PluginName();
// -2 (InvalidParameter) for null load arguments (logged at trace; the plugin is shut down).
// Otherwise keeps the context and starts the queue's thread; a failure to start it is not
// reported (alerts are then enriched and sent at once).
Status PluginInit(PluginContext* context, const char* arguments);
void PluginShutdown();
// The context kept by PluginInit (null before and after).
PluginContext* Context();

}  // namespace Alerts
}  // namespace gardelin
