// EventsQueueThread: drains the events queue in batches, enriches every event, drops what
// the collection settings and the trust lists exclude, hands the rest to the post-enrichment
// callbacks and sends the documents of the types selected by the send mask. It also flushes
// the delayed-event queue every five seconds.
#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <vector>

#include "collection/EnrichmentCommon.h"
#include "collection/Events.h"
#include "collection/EventsState.h"
#include "collection/PerTypeEnrichment.h"
#include "collection/ProcessCache.h"
#include "config/ExceptionLists.h"
#include "foundation/Logging.h"
#include "foundation/Mutex.h"
#include "outputs/BrindlebaseComms.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "QueueThread";

constexpr uint64_t kFlushIntervalMs = 5000;
// Before each pass the thread sleeps this long, so that a stream of events is handled in
// batches of what gathered meanwhile, a few wake-ups a second, rather than one wake-up each.
constexpr uint32_t kPassSleepMs = 200;
constexpr uint32_t kPopWaitMs = 200;
constexpr uint32_t kProcessBit = 0x8;

std::atomic<QueueThread::DocumentSink> documentSink{nullptr};
std::atomic<void*> documentSinkContext{nullptr};

bool IsTrusted(Event& event) {
    return Trust::HasTrustLists() && Trust::IsTrusted(event.GetDocument());
}

// One event, start to end; the handle is the thread's only reference once it returns.
void HandleEvent(EventsState& state, SharedHandle<Event>& handle, bool processCollection) {
    Event* event = handle.Get();
    if (event == nullptr) return;
    const bool isProcess = event->Type() == EventType::Process;
    const bool running = state.running.load();
    // Trusted processes' events cost no enrichment while collection is on. Process events
    // are never dropped here: the process cache needs every start and end.
    if (running && !isProcess && IsTrusted(*event)) return;

    const Status enriched = EnrichmentCommon::EnrichEvent(event);
    if (enriched != Status::Success) {
        // Repeats and unsupported events are expected and dropped without a word.
        if (enriched != Status::NotSupported && enriched != Status::AlreadyExists) {
            GLOG(Logging::Info, "Failed to enrich event natively (%d), dropping it", static_cast<int>(enriched));
        }
        return;
    }
    if (isProcess && !processCollection) {
        GLOG(Logging::Info, "Event is a process event but process events are disabled, dropping it");
        return;
    }
    // Again on the enriched document, which now names the acting process.
    if (!isProcess && IsTrusted(*event)) return;

    if (running) {
        Callback::RunAll(&handle);
        // A callback may have taken the event for itself.
        if (handle.IsEmpty()) return;
    }
    if (isProcess && PerTypeEnrichment::IsEndOfUnknownProcess(*handle)) return;
    // Failures are logged by the output; the stop reports how many there were.
    if (QueueThread::SendDocument(handle.Get()) != Status::Success) state.unsent.fetch_add(1);
}

// Refused pushes of the events queue and of the delayed queue since the last report, at most
// once a pass each: nothing is ever lost without a trace.
void ReportRefusals(EventsState& state) {
    const uint64_t queueRefused = state.queue.RefusedCount();
    if (queueRefused > state.queueRefusedReported) {
        GLOG(Logging::Warning, "The events queue refused %llu events since the last report",
             static_cast<unsigned long long>(queueRefused - state.queueRefusedReported));
        state.queueRefusedReported = queueRefused;
    }
    const uint64_t delayedRefused = Cache::DelayedRefused();
    if (delayedRefused > state.delayedRefusedReported) {
        GLOG(Logging::Warning, "The delayed-event queue refused %llu events since the last report",
             static_cast<unsigned long long>(delayedRefused - state.delayedRefusedReported));
        state.delayedRefusedReported = delayedRefused;
    }
    const uint64_t endsWithoutStart = Cache::EndsWithoutStart();
    if (endsWithoutStart > state.endsWithoutStartReported) {
        GLOG(Logging::Warning,
             "%llu process ends since the last report waited in vain for their start: they have no end document",
             static_cast<unsigned long long>(endsWithoutStart - state.endsWithoutStartReported));
        state.endsWithoutStartReported = endsWithoutStart;
    }
}

}  // namespace

uint32_t QueueThread::Run(void* argument) {
    if (argument == nullptr) return static_cast<uint32_t>(static_cast<int32_t>(GLOG_FAIL(Status::InvalidParameter)));
    EventsState& state = *static_cast<EventsState*>(argument);
    const size_t capacity = state.queue.Capacity();
    std::vector<SharedHandle<Event>> batch;
    bool flushed = false;
    uint64_t lastFlush = 0;
    size_t lastBatch = 0;

    while (!state.stopping.load()) {
        const uint64_t now = Platform::TickCount64();
        if (!flushed || now - lastFlush > kFlushIntervalMs) {
            flushed = true;
            lastFlush = now;
            (void)Cache::FlushDelayed(0);
        }
        bool processCollection = false;
        {
            MutexGuard guard(state.lock);
            processCollection = (state.collectMask & kProcessBit) != 0;
        }
        ReportRefusals(state);

        // Not after a pass that took half the queue or more: a burst that could fill the queue
        // is drained without a pause. Shutdown ends the sleep at once.
        if (lastBatch < capacity / 2) (void)state.wake.Wait(kPassSleepMs);
        (void)state.queue.PopManyFor(kPopWaitMs, batch, capacity);
        lastBatch = batch.size();

        for (SharedHandle<Event>& item : batch) {
            // The queue's reference moves here and goes with this event.
            SharedHandle<Event> event = std::move(item);
            try {
                HandleEvent(state, event, processCollection);
            } catch (const std::bad_alloc&) {
                GLOG_STATUS(Status::OutOfMemory);
            } catch (const std::exception&) {
                GLOG_STATUS(Status::UnexpectedFailure);
            }
        }
        batch.clear();
        state.passes.fetch_add(1);
    }
    return Status::Success;
}

uint32_t QueueThread::SendBit(int32_t typeCode) {
    if (typeCode >= 1 && typeCode <= 7) return 1u << (typeCode - 1);
    // 8 (alerts) and 9 have no bit; 10 to 15 continue after 0x80.
    if (typeCode >= 10 && typeCode <= 15) return 1u << (typeCode - 2);
    return 0;
}

bool QueueThread::IsSelected(int32_t typeCode, uint32_t sendMask) {
    if (sendMask == 0) return false;
    const uint32_t bit = SendBit(typeCode);
    return bit == 0 || (sendMask & bit) != 0;
}

Status QueueThread::SendDocument(Event* event) {
    if (event == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const uint32_t sendMask = Events::State().sendMask.load(std::memory_order_relaxed);
    if (!IsSelected(static_cast<int32_t>(event->Type()), sendMask)) return Status::Success;
    const Map& document = event->GetDocument();
    const DocumentSink sink = documentSink.load(std::memory_order_acquire);
    // The document output logs its own failures.
    if (sink == nullptr) return BrindlebaseComms::SendDocument(document);
    const Status status = sink(document, documentSinkContext.load(std::memory_order_acquire));
    if (status != Status::Success) GLOG_STATUS(status);
    return status;
}

void QueueThread::SetDocumentSink(DocumentSink sink, void* context) {
    documentSinkContext.store(context, std::memory_order_release);
    documentSink.store(sink, std::memory_order_release);
}

}  // namespace gardelin
