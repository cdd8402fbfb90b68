#include "agentcomms/ConfigHooks.h"

#include "agentcomms/AgentComms.h"
#include "config/PolicyHooks.h"

namespace gardelin {

void AgentComms::InstallConfigHooks() {
    PolicyHooks::SetConnectionQuery(AgentComms::IsConnected);
}

}  // namespace gardelin
