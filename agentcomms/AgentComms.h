// AgentComms: the link to the local management agent as the policy apply sees it.
//
// Until the link lands, nothing connects: IsConnected is false unless a test says otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Status.h"

namespace gardelin::AgentComms {

// Whether the link to the management agent is connected.
bool IsConnected();

// Tests of the policy apply stand in for a connected management agent.
void SetConnectedForTesting(bool connected);

// Called with the local management agent's process id (0xFFFFFFFF while unknown) whenever
// it is learned or changes. Until the link lands nothing learns it, so no callback is
// called; the registrations are kept for it.
using AgentProcessCallback = void (*)(uint32_t processId);
// Inserts or replaces the named callback; a null callback does nothing. Always 0.
Status RegisterAgentProcessCallback(const std::string& name, AgentProcessCallback callback);
void UnregisterAgentProcessCallback(const std::string& name);
// Whether a callback is registered under the name (for tests).
bool HasAgentProcessCallback(const std::string& name);

}  // namespace gardelin::AgentComms
