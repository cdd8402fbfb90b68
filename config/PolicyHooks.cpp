#include "config/PolicyHooks.h"

#include <atomic>

#include "foundation/Logging.h"

namespace gardelin {
namespace {
constexpr char kLogSource[] = "Policy";

std::atomic<PolicyHooks::DocumentSender> g_documentSender{nullptr};
std::atomic<PolicyHooks::MetadataTrigger> g_metadataTrigger{nullptr};
std::atomic<PolicyHooks::ConnectionQuery> g_connectionQuery{nullptr};
std::atomic<PolicyHooks::SectionsConfigured> g_sectionsConfigured{nullptr};
}  // namespace

void PolicyHooks::SetDocumentSender(DocumentSender sender) {
    g_documentSender.store(sender, std::memory_order_release);
}

void PolicyHooks::SetMetadataTrigger(MetadataTrigger trigger) {
    g_metadataTrigger.store(trigger, std::memory_order_release);
}

void PolicyHooks::SetConnectionQuery(ConnectionQuery query) {
    g_connectionQuery.store(query, std::memory_order_release);
}

void PolicyHooks::SetSectionsConfigured(SectionsConfigured routine) {
    g_sectionsConfigured.store(routine, std::memory_order_release);
}

Status PolicyHooks::SendDocument(const Map& document) {
    const DocumentSender sender = g_documentSender.load(std::memory_order_acquire);
    if (sender == nullptr) return GLOG_FAIL(Status::NotSupported);
    return sender(document);
}

Status PolicyHooks::SendOffSchedule() {
    const MetadataTrigger trigger = g_metadataTrigger.load(std::memory_order_acquire);
    if (trigger == nullptr) return GLOG_FAIL(Status::NotSupported);
    trigger();
    return Status::Success;
}

bool PolicyHooks::IsAgentConnected() {
    const ConnectionQuery query = g_connectionQuery.load(std::memory_order_acquire);
    return query != nullptr && query();
}

void PolicyHooks::NotifySectionsConfigured() {
    const SectionsConfigured routine = g_sectionsConfigured.load(std::memory_order_acquire);
    if (routine != nullptr) routine();
}

}  // namespace gardelin
