// AgentComms: the link to the local management agent as the policy apply sees it.
//
// Until the link lands, nothing connects: IsConnected is false unless a test says otherwise.
#pragma once

namespace gardelin::AgentComms {

// Whether the link to the management agent is connected.
bool IsConnected();

// Tests of the policy apply stand in for a connected management agent.
void SetConnectedForTesting(bool connected);

}  // namespace gardelin::AgentComms
