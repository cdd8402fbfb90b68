// Starting and stopping the event sources by the collect mask.
//
// Any non-zero mask starts the kernel intake: the kernel-event queue, the process cache's
// maintenance job on the process-wide Cron and the driver's process records; then the
// process cache is seeded from the running processes, one process event per running
// process is queued, and the queue's listener starts. The trace session (DNS and the
// configured providers) and its consumer thread, each kernel class and the security log
// follow. A class whose source fails loses its bits and adds its sentence to the error
// text.
//
// DNS lookups: on this system the session's DNS client provider is written by the machine's
// own capture (DnsLookupFeed.h). A capture that cannot start (no eBPF, a refused program)
// costs the DNS bits alone, with the session's sentence; the configured providers keep the
// session.
//
// The kernel classes feed the kernel-event queue: when the intake did not start, they are
// reported failed rather than subscribed into a queue that no listener drains.
#include "collection/EventSources.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "collection/CompletionPort.h"
#include "collection/DnsLookupFeed.h"
#include "collection/EtwProviders.h"
#include "collection/EtwSession.h"
#include "collection/Events.h"
#include "collection/EventsState.h"
#include "collection/KernelEventQueue.h"
#include "collection/KernelEvents.h"
#include "collection/ProcessCache.h"
#include "collection/SecurityLog.h"
#include "collection/SyncKernelMessageManager.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Cron.h"
#include "foundation/Logging.h"
#include "foundation/Thread.h"
#include "platform/Clock.h"
#include "platform/TraceSession.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "EventSources";

namespace Trace = Platform::Trace;

constexpr uint32_t kDnsBits = 0x1 | 0x20;
constexpr uint32_t kEtwProvidersBit = 0x800;
// The sentence for a trace session that cannot run, whichever of its providers failed.
constexpr char kSessionFailureText[] = "Failed to start DNS events. ";
constexpr uint32_t kProcessBit = 0x8;
constexpr uint32_t kSecurityBit = 0x40;

// How long the stop waits for the consumer to leave ProcessTrace after the session stopped,
// before it closes the consumer itself.
constexpr uint64_t kConsumerStopWaitMs = 5000;
// How long a stop of the sources lets the kernel listener build what it holds.
constexpr int64_t kStopDrainMs = 5000;

// The kernel classes in start order, with the sentence a failed start adds.
struct KernelClass {
    uint32_t bit;
    Status (*enable)();
    const char* failureText;
};

const KernelClass kKernelClasses[] = {
    {0x4, &Kernel::EnableNetworkEvents, "Failed to start network events. "},
    {0x2, &Kernel::EnableFileEvents, "Failed to start file events. "},
    {0x10, &Kernel::EnableRegistryEvents, "Failed to start registry events. "},
    {0x100, &Kernel::EnableImageLoadEvents, "Failed to start DLL and driver load events. "},
};

constexpr KernelClass kVolumeClass{0x2000, &Kernel::EnableVolumeEvents, "Failed to start removable device events. "};

// What runs between a start and the next stop. Start and stop come one at a time (the
// events lock); the consumer slot and the ended signal are shared with the consumer thread.
struct SourceState {
    Trace::SessionHandle session = 0;
    // Named after its routine, as every thread the metrics document lists.
    Thread consumerThread{"EtwConsumerThread"};
    // The consumer's handle while it processes the session (kInvalidConsumer otherwise).
    std::atomic<Trace::ConsumerHandle> consumer{Trace::kInvalidConsumer};
    // Set when the consumer routine has returned.
    Signal consumerEnded;
    // The Cron that runs the cache maintenance job while the intake is on (null while off).
    std::atomic<Cron*> maintenanceCron{nullptr};
};

// Never destroyed: the consumer thread may still reach it while static objects go.
SourceState& State() {
    static SourceState* state = new SourceState();
    return *state;
}

uint32_t ConsumerRoutine(void* argument) {
    auto* state = static_cast<SourceState*>(argument);
    const uint32_t code = ETW::EtwConsumerThread(&state->consumer);
    state->consumerEnded.Set();
    return code;
}

Status StartConsumer(SourceState& state) {
    if (state.consumerThread.GetState() != Thread::kStateIdle && state.consumerThread.Reset() != Status::Success)
        return GLOG_FAIL(Status::ThreadCreateFailed);
    state.consumerEnded.Reset();
    state.consumer.store(Trace::kInvalidConsumer, std::memory_order_release);
    if (state.consumerThread.Start(&ConsumerRoutine, &state) != Status::Success)
        return GLOG_FAIL(Status::ThreadCreateFailed);
    return Status::Success;
}

// Waits for the consumer to end. The session is stopped already, so ProcessTrace returns
// once the records in hand are delivered; a consumer that has not ended within
// kConsumerStopWaitMs is closed, which ends ProcessTrace after the current record.
Status JoinConsumer(SourceState& state) {
    if (!state.consumerThread.IsRunning()) return Status::Success;
    const uint64_t deadline = Platform::TickCount64() + kConsumerStopWaitMs;
    while (!state.consumerEnded.IsSet()) {
        const uint64_t now = Platform::TickCount64();
        if (now >= deadline) break;
        (void)state.consumerEnded.Wait(static_cast<uint32_t>(deadline - now));
    }
    if (!state.consumerEnded.IsSet()) {
        GLOG(Logging::Warning, "The trace consumer did not end within %llu ms of the session stop; closing it",
             static_cast<unsigned long long>(kConsumerStopWaitMs));
        const Trace::ConsumerHandle consumer = state.consumer.exchange(Trace::kInvalidConsumer);
        if (consumer != Trace::kInvalidConsumer) (void)Trace::CloseTrace(consumer);
    }
    const Status status = state.consumerThread.Join();  // a failed wait is logged there
    (void)state.consumerThread.Reset();
    return status == Status::Success ? Status::Success : Status::ExternalFailure;
}

// The driver reports a class from the moment the kernel section switches it on (process
// exits from the link itself), before these sources subscribe: what arrived meanwhile, or
// since the last start while a class was on in the driver and off here, was lost. Told
// once per start of the sources, with the count since the last time.
void TellNotificationsNobodyTook() {
    static std::atomic<uint64_t> told{0};
    const uint64_t now = CompletionPort::NotificationsNobodyTook();
    const uint64_t before = told.exchange(now);
    if (now <= before) return;
    GLOG(Logging::Warning, "%llu driver notifications arrived while the event intake took none of their kind",
         static_cast<unsigned long long>(now - before));
}

}  // namespace

namespace ETW {

Status StartKernelIntake() {
    SourceState& state = State();
    KernelEventQueue& queue = KernelEventQueue::Instance();
    // Accepts records from here on; they wait for the listener.
    Status status = queue.Open();
    if (status == Status::Success) {
        Cron* cron = Cron::ProcessWide();
        if (cron == nullptr) {
            status = GLOG_FAIL(Status::InvalidState);
        } else {
            status = cron->AddJob(Cache::MaintenanceTick, nullptr);  // logged by the Cron
            if (status == Status::Success) state.maintenanceCron.store(cron);
        }
    }
    if (status == Status::Success && Kernel::EnableProcessEvents() != Status::Success) {
        status = GLOG_FAIL(Status::KernelIoctlFailed);
    }
    if (status == Status::Success) {
        // The intake takes the driver's questions now, and every section applied before this
        // one (the malware scoring's judges among them) is in place: the questions held since
        // the agent's start are judged from here on, not after the process snapshot below.
        SyncKernelMessageManager::ReleaseQuestions();
    }
    if (status != Status::Success) {
        queue.Stop();
        Cron* cron = state.maintenanceCron.exchange(nullptr);
        if (cron != nullptr) cron->RemoveJob(Cache::MaintenanceTick, nullptr);
    }
    return status;
}

Status StartKernelListener() {
    // -37 (UnexpectedFailure) when the listener runs already (or the queue is not open),
    // -112 (ThreadCreateFailed) when it cannot start; both logged by the queue.
    return KernelEventQueue::Instance().StartListener();
}

Status StartAllSources(uint32_t* collectMask, std::string* errorText) {
    if (collectMask == nullptr || errorText == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const uint32_t requested = *collectMask;
    // A restart (a changed mask) takes the event intake's hooks away until the intake opens
    // again: the driver's questions wait for it (its release, StartKernelIntake, or below)
    // rather than being judged without their events.
    if (requested != 0) SyncKernelMessageManager::HoldQuestions();
    (void)StopAllSources();
    if (requested == 0) return Status::Success;
    SourceState& state = State();
    uint32_t mask = requested;

    // The trace session.
    bool started = false;
    std::string message;
    state.session = StartSession(mask, &started, &message);
    bool sessionNamed = false;
    if ((started && state.session == 0) || (!started && (mask & kDnsBits) != 0)) {
        errorText->append(message);
        sessionNamed = !message.empty();
        mask &= ~kDnsBits;
    }
    // The configured providers have no source without a session: their loss is named once,
    // with the session's sentence also when the session itself could not be made.
    if (state.session == 0 && (mask & kEtwProvidersBit) != 0) {
        if (!sessionNamed) errorText->append(message.empty() ? kSessionFailureText : message);
        mask &= ~kEtwProvidersBit;
    }

    // The kernel intake, the cache seed, the running processes and the listener.
    bool intake = StartKernelIntake() == Status::Success;
    if (intake) {
        uint32_t count = 0;
        if (Cache::SeedFromSnapshot(&count) == Status::Success) {
            GLOG(Logging::Info, "Registered %u running processes in the process cache", static_cast<unsigned>(count));
        }
        // One process event per running process; a failure costs those documents only.
        (void)Kernel::TakeProcessSnapshot();
        intake = StartKernelListener() == Status::Success;
    }
    // Released already unless the intake failed: nothing waits for it then.
    SyncKernelMessageManager::ReleaseQuestions();
    if (!intake && (mask & kProcessBit) != 0) {
        errorText->append("Failed to start process events. ");
        mask &= ~kProcessBit;
    }

    // The session's consumer, when a provider was enabled.
    if (started && StartConsumer(state) != Status::Success) {
        (void)StopSession(state.session);
        state.session = 0;
        errorText->append(kSessionFailureText);
        mask &= ~(kDnsBits | kEtwProvidersBit);
    }

    // The machine's lookups into the session's DNS client provider, once its consumer runs.
    if (started && state.session != 0 && (mask & kDnsBits) != 0 && DnsLookupFeed::Start(nullptr) != Status::Success) {
        errorText->append(kSessionFailureText);
        mask &= ~kDnsBits;
        if ((mask & kEtwProvidersBit) == 0) {
            // Nothing else is read from the session: it goes with the DNS class.
            (void)StopSession(state.session);
            state.session = 0;
            (void)JoinConsumer(state);
        }
    }

    for (const KernelClass& kernelClass : kKernelClasses) {
        if ((mask & kernelClass.bit) == 0) continue;
        if (!intake || kernelClass.enable() != Status::Success) {
            errorText->append(kernelClass.failureText);
            mask &= ~kernelClass.bit;
        }
    }

    if ((mask & kSecurityBit) != 0 && EventLog::StartSecurityLog(&Events::State()) != Status::Success) {
        errorText->append("Failed to start security events. ");
        mask &= ~kSecurityBit;
    }

    // 0x80, 0x200, 0x400 and 0x1000 select event types that no source produces.

    if ((mask & kVolumeClass.bit) != 0 && (!intake || kVolumeClass.enable() != Status::Success)) {
        errorText->append(kVolumeClass.failureText);
        mask &= ~kVolumeClass.bit;
    }
    TellNotificationsNobodyTook();

    if (mask == requested) return Status::Success;
    if (mask != 0) {
        *collectMask = mask;
        return GLOG_FAIL(Status::PartialEventingFailure);
    }
    // Nothing requested started: what did start (the intake, the cache seed, a session
    // without providers) is undone, and the mask stays as requested so that the next
    // configuration tries again.
    (void)StopAllSources();
    return GLOG_FAIL(Status::EventCreateFailed);
}

Status StopIntake() {
    SourceState& state = State();
    Status result = Status::Success;

    // No lookup is written into a session that is going.
    DnsLookupFeed::Stop();
    const Status stopped = StopSession(state.session);
    if (stopped != Status::Success) {
        GLOG(Logging::Error, "ETW Error: stopping the user trace failed with [%d]", static_cast<int>(stopped));
    }
    ClearDedupeCaches();
    // The session is stopped; its consumer handle is closed by the consumer (or below).
    state.session = 0;

    EventLog::SignalSecurityLogStop();

    // The consumer and the security-log thread push what they hold before they end.
    if (JoinConsumer(state) != Status::Success) result = Status::ExternalFailure;
    EventLog::JoinSecurityLog();

    // No driver record reaches the kernel-event queue any more; its listener still builds
    // what is queued.
    KernelEventQueue::Instance().CloseIntake();
    return result;
}

Status StopAllSources() {
    SourceState& state = State();
    const Status result = StopIntake();

    // What the listener holds becomes events before it stops (the starts asked just before a
    // restart of the sources among them); what it cannot build in time is dropped and told.
    KernelEventQueue& queue = KernelEventQueue::Instance();
    const uint64_t droppedBefore = queue.DroppedStopped();
    (void)queue.WaitUntilHandled(Platform::MonotonicNowMs() + kStopDrainMs);
    // Stops the listener, joins it and frees what is still queued.
    queue.Stop();
    if (const uint64_t dropped = queue.DroppedStopped() - droppedBefore; dropped != 0) {
        GLOG(Logging::Warning, "%llu kernel records were not built into events when the event sources stopped",
             static_cast<unsigned long long>(dropped));
    }

    Cron* cron = state.maintenanceCron.exchange(nullptr);
    // A Cron that is no longer the published one has been stopped (which drops its jobs) or
    // is going away: only the published one is still safe to call.
    if (cron != nullptr && cron == Cron::ProcessWide()) cron->RemoveJob(Cache::MaintenanceTick, nullptr);

    Cache::Clear();
    return result;
}

}  // namespace ETW

}  // namespace gardelin
