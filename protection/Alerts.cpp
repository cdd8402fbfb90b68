#include "protection/Alerts.h"

#include <atomic>

#include "foundation/Logging.h"
#include "protection/DelayedEnrichment.h"

namespace gardelin::Alerts {
namespace {

constexpr char kLogSource[] = "Alerts";

std::atomic<PluginContext*> g_context{nullptr};

}  // namespace

const char* PluginName() {
    return "alerts";
}

Status PluginInit(PluginContext* context, const char* arguments) {
    if (arguments == nullptr) {
        const Status status = GLOG_FAIL(Status::InvalidParameter);
        PluginShutdown();
        return status;
    }
    g_context.store(context);
    // Without the thread alerts are enriched and sent at once, so a failed start is only
    // logged (by Start).
    (void)DelayedAlertEnrichment::Instance().Start();
    return Status::Success;
}

void PluginShutdown() {
    DelayedAlertEnrichment::Instance().Stop();
    g_context.store(nullptr);
}

PluginContext* Context() {
    return g_context.load();
}

}  // namespace gardelin::Alerts
