// No management-agent link in this build: never connected, except when a test says so, and
// the agent-process callbacks are only kept.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "agentcomms/AgentComms.h"

namespace gardelin {
namespace {
std::atomic<bool> g_connected{false};

std::mutex g_callbacksLock;
std::map<std::string, AgentComms::AgentProcessCallback>& Callbacks() {
    static auto* callbacks = new std::map<std::string, AgentComms::AgentProcessCallback>();
    return *callbacks;
}
}  // namespace

bool AgentComms::IsConnected() {
    return g_connected.load(std::memory_order_acquire);
}

void AgentComms::SetConnectedForTesting(bool connected) {
    g_connected.store(connected, std::memory_order_release);
}

Status AgentComms::RegisterAgentProcessCallback(const std::string& name, AgentProcessCallback callback) {
    if (callback == nullptr) return Status::Success;
    std::lock_guard guard(g_callbacksLock);
    Callbacks()[name] = callback;
    return Status::Success;
}

void AgentComms::UnregisterAgentProcessCallback(const std::string& name) {
    std::lock_guard guard(g_callbacksLock);
    Callbacks().erase(name);
}

bool AgentComms::HasAgentProcessCallback(const std::string& name) {
    std::lock_guard guard(g_callbacksLock);
    return Callbacks().count(name) != 0;
}

}  // namespace gardelin
