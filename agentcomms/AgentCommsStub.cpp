// No management-agent link in this build: never connected, except when a test says so.
#include <atomic>

#include "agentcomms/AgentComms.h"

namespace gardelin {
namespace {
std::atomic<bool> g_connected{false};
}

bool AgentComms::IsConnected() {
    return g_connected.load(std::memory_order_acquire);
}

void AgentComms::SetConnectedForTesting(bool connected) {
    g_connected.store(connected, std::memory_order_release);
}

}  // namespace gardelin
