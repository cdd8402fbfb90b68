#include "platform/DebugOutput.h"

#include <syslog.h>

#include <atomic>

namespace gardelin::Platform {

namespace {
std::atomic<DebugOutputListener> g_listener{nullptr};
}

void OutputDebugString(const char* text) noexcept {
    if (!text) return;
    DebugOutputListener listener = g_listener.load(std::memory_order_acquire);
    if (listener) {
        listener(text);
        return;
    }
    ::syslog(LOG_DEBUG, "%s", text);
}

void SetDebugOutputListener(DebugOutputListener listener) noexcept {
    g_listener.store(listener, std::memory_order_release);
}

}  // namespace gardelin::Platform
