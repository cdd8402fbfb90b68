// The management-agent link's part in the policy apply: installs AgentComms::IsConnected as
// the policy hook's connection query (config/PolicyHooks.h). The run function calls it
// before the policy plugin is loaded.
#pragma once

namespace gardelin::AgentComms {

void InstallConfigHooks();

}  // namespace gardelin::AgentComms
