// The events plugin: its start and stop, and the "events" section's apply (collect and send
// masks, the source switch, one policy action per class).
#include "collection/Events.h"

#include <bit>
#include <string>

#include "collection/DnsLookupFeed.h"
#include "collection/EventSources.h"
#include "collection/EventsState.h"
#include "collection/KernelEventQueue.h"
#include "collection/SecurityLog.h"
#include "config/Policy.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "foundation/Logging.h"
#include "foundation/Utils.h"
#include "outputs/DocumentLogging.h"
#include "platform/Clock.h"
#include "platform/ThreadId.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Events";
constexpr char kSectionName[] = "events";
// How often the flush at shutdown looks whether the queue thread has caught up.
constexpr uint32_t kFlushPollMs = 2;
constexpr uint32_t kDnsClassBit = 0x1;

// The seven configurable classes, in the order their policy actions are recorded.
const EventClass kClasses[Events::kClassCount] = {
    {"events.file", 0x2, PolicyAction::ConfigureFileEvents, "file"},
    {"events.network", 0x4, PolicyAction::ConfigureNetworkEvents, "network"},
    {"events.process", 0x8, PolicyAction::ConfigureProcessEvents, "process"},
    {"events.dll_and_driver_load", 0x100, PolicyAction::ConfigureImageloadEvents, "imageload"},
    {"events.dns", kDnsClassBit, PolicyAction::ConfigureDnsEvents, "dns"},
    {"events.registry", 0x10, PolicyAction::ConfigureRegistryEvents, "registry"},
    {"events.security", 0x40, PolicyAction::ConfigureSecurityEvents, "security"},
};

// The capture and send flags of each class of kClasses, in the same order.
struct ClassFlags {
    bool EventsConfig::*capture;
    bool EventsConfig::*send;
};
const ClassFlags kFlags[Events::kClassCount] = {
    {&EventsConfig::fileCapture, &EventsConfig::fileSend},
    {&EventsConfig::networkCapture, &EventsConfig::networkSend},
    {&EventsConfig::processCapture, &EventsConfig::processSend},
    {&EventsConfig::imageLoadCapture, &EventsConfig::imageLoadSend},
    {&EventsConfig::dnsCapture, &EventsConfig::dnsSend},
    {&EventsConfig::registryCapture, &EventsConfig::registrySend},
    {&EventsConfig::securityCapture, &EventsConfig::securitySend},
};

constexpr size_t kResultCount = 14;

}  // namespace

const EventClass (&Events::Classes())[Events::kClassCount] {
    return kClasses;
}

const char* Events::Name() {
    return kSectionName;
}

// ---- Plugin ---------------------------------------------------------------------------

Status Events::Init(const char* arguments) {
    if (arguments == nullptr) {
        const Status status = GLOG_FAIL(Status::InvalidParameter);
        GLOG(Logging::Error, "Failed to initialize the Events plugin, error [%d]", static_cast<int>(status));
        return status;
    }
    EventsState& state = State();
    state.agentPid = Platform::CurrentProcessId();
    // A plugin started again after a shutdown (tests) must not find the old stop request.
    state.stopping.store(false);
    state.wake.Reset();
    state.queue.Reset();
    if (state.queueThread.IsRunning()) return Status::Success;

    state.stopCounted = false;
    Status status = state.queueThread.Start(QueueThread::Run, &state);
    if (status == Status::Success) status = Config::RegisterCallback(kSectionName, OnConfiguration, false);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        GLOG(Logging::Error, "Failed to initialize the Events plugin, error [%d]", static_cast<int>(status));
        Shutdown();
        return status;
    }
    DocumentLogging::SetProducerFlush(FlushForShutdown);
    return Status::Success;
}

void Events::FlushForShutdown(uint32_t limitMs) {
    EventsState& state = State();
    if (!state.stopCounted) {
        state.unsentAtStop = state.unsent.load();
        state.stopCounted = true;
    }
    if (!state.queueThread.IsRunning()) return;
    const int64_t deadline = Platform::MonotonicNowMs() + limitMs;
    // Nothing is taken in from here on: the driver link still runs (it is unloaded after
    // the document log), and what it brought after this flush could no longer reach the
    // log. The sources hand on what they hold as they stop; the listener, the process cache
    // and the delayed queue stay for the events already taken in.
    {
        MutexGuard guard(state.lock);
        if (state.running.load()) (void)ETW::StopIntake();
    }
    // The records the listener holds become events first; the thread then skips its pause
    // between passes.
    const bool built = KernelEventQueue::Instance().WaitUntilHandled(deadline);
    // Their processes can no longer be registered: the delayed events go as they are.
    Cache::ReleaseDelayed();
    state.wake.Set();
    // A pass in progress ends, and the next one takes whatever the queue held now: after two
    // more passes every event queued so far has been handled.
    const uint64_t target = state.passes.load() + 2;
    while (state.passes.load() < target && state.queueThread.IsRunning() && Platform::MonotonicNowMs() < deadline) {
        Utils::SleepMilliseconds(kFlushPollMs);
    }
    if (!built || state.passes.load() < target) {
        GLOG(Logging::Warning, "Events still queued after %u ms at shutdown; the rest is counted at the stop", limitMs);
    }
}

void Events::Shutdown() {
    EventsState& state = State();
    DocumentLogging::SetProducerFlush(nullptr);
    if (!state.stopCounted) {
        state.unsentAtStop = state.unsent.load();
        state.stopCounted = true;
    }
    // The thread first: nothing is enriched or sent once the sources start going away. The
    // queue stops once the thread is gone, so that what it leaves behind can be counted.
    state.stopping.store(true);
    state.wake.Set();
    state.queue.WakeOne();
    if (state.queueThread.IsRunning()) {
        (void)state.queueThread.Join();
        (void)state.queueThread.Reset();
    }
    state.queue.Stop(false);
    const KernelEventQueue& kernel = KernelEventQueue::Instance();
    const uint64_t kernelDroppedBefore = kernel.DroppedStopped();
    uint64_t lost = state.queue.Size();
    state.queue.Clear();
    {
        MutexGuard guard(state.lock);
        (void)OnOffState::TurnOff();
    }
    {
        MutexGuard guard(state.delayedLock);
        lost += state.delayed.size();
        state.delayed.clear();
    }
    Cache::Clear();
    // Refused by the stopped queue (the listener ran until the sources stopped), left in the
    // kernel-event queue, or handled but refused by the closed document log.
    lost += state.queue.RefusedCount() - state.queueRefusedReported;
    state.queueRefusedReported = state.queue.RefusedCount();
    lost += kernel.DroppedStopped() - kernelDroppedBefore;
    lost += state.unsent.load() - state.unsentAtStop;
    state.stopCounted = false;
    if (lost != 0) {
        GLOG(Logging::Warning, "%llu events taken in did not reach the document log at shutdown",
             static_cast<unsigned long long>(lost));
    }
}

// ---- The "events" section -------------------------------------------------------------

Status Events::OnConfiguration(SharedHandle<ConfigSection> section, ArtifactContents*, Map* policyResponse) {
    const SharedHandle<EventsConfig> config = section.As<EventsConfig>();
    if (!config) return GLOG_FAIL(Status::UnexpectedFailure);
    GLOG(Logging::Info, "Configuring Events");

    uint32_t collectMask = 0;
    uint32_t sendMask = 0;
    for (size_t i = 0; i < kClassCount; ++i) {
        if ((*config).*kFlags[i].capture) collectMask |= kClasses[i].bit;
        if ((*config).*kFlags[i].send) sendMask |= kClasses[i].bit;
    }
    EventsState& state = State();
    // The send mask applies to the next event the queue thread sends, whatever happens to
    // the sources.
    state.sendMask.store(sendMask, std::memory_order_relaxed);

    // The section has no keys for the security event ids or the trace providers: both
    // stay empty.
    Settings settings;
    settings.collectMask = collectMask;
    ClassResult results[kResultCount];
    const Status result = ApplySettings(settings, results);
    if (result != Status::Success) GLOG_STATUS(result);

    if (policyResponse == nullptr) {
        // Nothing can be recorded; the settings are in force all the same.
        GLOG_STATUS(Status::InvalidParameter);
        return result;
    }
    for (size_t i = 0; i < kClassCount; ++i) {
        const EventClass& eventClass = kClasses[i];
        const ClassResult& classResult = results[std::countr_zero(eventClass.bit)];
        std::string message = "Success ";
        message += (*config).*kFlags[i].capture ? "enabling " : "disabling ";
        message += eventClass.actionName;
        message += " events; current state is ";
        message += classResult.enabled ? "enabled" : "disabled";
        Response::RecordAction(*policyResponse, eventClass.actionCode, message, classResult.status);
    }
    return result;
}

Status Events::ApplySettings(const Settings& settings, ClassResult (&results)[14]) {
    for (ClassResult& classResult : results) classResult = ClassResult{};
    // The lists first: a source started below reads them as they are now.
    bool idsChanged = false;
    const Status ids = EventLog::SetSecurityEventIds(settings.securityEventIds, &idsChanged);
    // Logged where it failed; the configuration fails with it.
    if (ids != Status::Success) return ids;
    bool providersChanged = false;
    // A provider list that cannot be installed leaves the old one; it fails nothing here.
    (void)ETW::SetProviders(settings.etwProviders, &providersChanged);

    EventsState& state = State();
    MutexGuard guard(state.lock);
    const uint32_t oldMask = state.collectMask;
    const bool wasRunning = state.running.load();
    state.collectMask = settings.collectMask;

    if (settings.collectMask != 0) {
        // An unchanged mask with collection on and the same lists keeps the sources (and
        // the process cache) as they are; anything else restarts them all with the new mask.
        if (settings.collectMask != oldMask || !wasRunning || idsChanged || providersChanged) {
            std::string errorText;
            (void)OnOffState::TurnOn(&errorText);
            if (!errorText.empty()) {
                GLOG(Logging::Warning, "Event sources that did not start: %s", errorText.c_str());
            }
        }
    } else if (wasRunning) {
        (void)OnOffState::TurnOff();
    }

    // What is collected now: the mask as the start left it, and nothing while collection is
    // off (every requested source failed).
    const bool running = state.running.load();
    for (size_t bit = 0; bit < kResultCount; ++bit) {
        results[bit].enabled = running && (state.collectMask & (1u << bit)) != 0;
    }
    // The machine's lookups reach the DNS class only through the capture: without it (none
    // named, or under a private root) the class gives nothing and says so.
    results[std::countr_zero(kDnsClassBit)].enabled &= DnsLookupFeed::Capturing();
    return Status::Success;
}

}  // namespace gardelin
