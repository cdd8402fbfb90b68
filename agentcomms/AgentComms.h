// AgentComms: the `agentComms` plugin, the agent's link to the local management agent.
//
// The plugin keeps one TLS gRPC channel to the management agent (learned from the connection
// information on its loopback port, AgentConnectionInfo.h), runs the `Checkin` and `Actions`
// streams on it, writes each new policy it receives to the configuration file and applies it,
// reports the policy state on `Checkin` every report interval and after each change
// (CheckinStateReport.h), and answers every action request. It also tells registered
// components the process id of the management agent.
//
// Lifecycle: PluginInit (port from the state setting, default 6788; nothing starts) ->
// Start (the "grpcConnectionManagerThread" runs) -> PluginShutdown (stopping set, streams
// cancelled, every thread of the link joined). The plugin may be initialised and started
// again after a shutdown (tests do).
//
// Threads: "grpcConnectionManagerThread" (one), "checkinAPIThread" and "actionsAPIThread"
// (one each per connection), "stateReportThread" (one per `Checkin` stream). Init, Start and
// Shutdown run on the core thread; IsConnected and the callback registry on any thread.
// Callbacks run on the manager thread under the shared side of the registry lock: they must
// not register or unregister callbacks.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

struct PluginContext;

namespace AgentComms {

// The loopback port of the management agent's connection information unless the state
// setting kPortFileName names another.
inline constexpr uint16_t kDefaultPort = 6788;
// The state setting (platform/StateSetting.h) that names another port: one decimal number
// 1..65535, one trailing line break allowed. A setting that is refused or malformed is
// logged and the default port is used; one that cannot be read is logged and read again
// before each connection attempt, none of which is made until it is read.
inline constexpr char kPortFileName[] = "management-agent.port";

// Whether the link to the management agent is connected (a channel is READY and its streams
// run).
bool IsConnected();

// Tests of the policy apply stand in for a connected management agent.
void SetConnectedForTesting(bool connected);

// Called with the local management agent's process id whenever a listener is validated, and
// with 0xFFFFFFFF (-1) when the connection ends.
using AgentProcessCallback = void (*)(uint32_t processId);
// Inserts or replaces the named callback; a null callback does nothing. Always 0.
Status RegisterAgentProcessCallback(const std::string& name, AgentProcessCallback callback);
void UnregisterAgentProcessCallback(const std::string& name);
// Whether a callback is registered under the name (for tests).
bool HasAgentProcessCallback(const std::string& name);
// Calls every registered callback, in name order, with the stored agent process id.
void NotifyAgentProcessCallbacks();
// The validated management agent's process id; -1 while none.
int32_t AgentProcessId();

// The plugin's name, "agentComms".
const char* PluginName();
// Null arguments: -2 (InvalidParameter) after running the shutdown. Otherwise stores the
// context, takes the port (kDefaultPort or the state setting), silences the gRPC and protobuf
// libraries' own logging and makes the manager thread startable. Starts nothing.
Status PluginInit(PluginContext* context, const char* arguments);
// Sets stopping, empties the callback registry, cancels every live stream, wakes every wait
// and joins the manager thread (which joins the stream threads).
void PluginShutdown();
// Stores the configuration file that new policies overwrite and starts the manager thread
// (0 when it already runs). A start failure is logged and returned.
Status Start(const Unicode& configPath);

// The port the next connection attempt uses (0 before the first init).
uint16_t Port();

// The waits of the link. The defaults are the product's; tests shorten them.
struct Timing {
    // The one-second steps: a validation try, a read pass, a channel-readiness pass, the
    // channel watch, a stream re-open, a save retry, the pause after a shutdown request.
    uint32_t stepMs = 1000;
    // The first wait before a new connection attempt after a failed one; it doubles with
    // each further failure up to kMaxRetrySteps steps of it.
    uint32_t retryMs = 5000;
    // The period of the state report on an open `Checkin` stream.
    uint32_t reportIntervalMs = 20000;
    // Channel-readiness passes before the connection information is fetched again.
    uint32_t readyPasses = 60;
};
inline constexpr uint32_t kMaxRetrySteps = 12;

// The timing in force; SetTimingForTesting(nullptr) restores the defaults.
Timing CurrentTiming();
void SetTimingForTesting(const Timing* timing);

}  // namespace AgentComms
}  // namespace gardelin
