// What the parts of the management-agent link share inside the library.
#pragma once

#include <cstdint>

namespace gardelin::AgentComms::Internal {

// Stores the validated management agent's process id (-1: none).
void SetAgentProcessId(int32_t processId);

}  // namespace gardelin::AgentComms::Internal
