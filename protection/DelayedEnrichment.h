// DelayedEnrichment: the one road of every alert document. An alert is often built before
// the process cache has finished its record of the acting process, so it would lack the
// process's `entity_id` and `Ext.ancestry` and the parent's `entity_id`. The road holds each
// alert on a queue, completes its `process` and `process.parent` maps from the process cache
// on every pass, and hands it to the document output (BrindlebaseComms::SendDocument) as
// soon as it is complete, once it has waited longer than one second, or when the queue
// holds more than 500 alerts (the oldest beyond the 500th leave at the next pass).
//
// The queue's thread "DelayedAlertEnrichment" belongs to the plugin "alerts" (Alerts.h).
// While it does not run (before the plugin starts, after it stops, or when it failed to
// start) an alert is enriched once and sent at once on the caller's thread. At shutdown the
// thread makes a last pass and Stop then sends every alert still pending, completed as far
// as the cache knows: an alert is never dropped on the way out.
//
// Ticks are the replaceable monotonic clock's milliseconds (platform/Clock.h), so tests can
// age an alert past its expiry without waiting.
//
// Threads: producers on any thread call SendAlert (and Enqueue). The condition's lock guards
// the pending vector and the stop flag; the thread holds it for a whole pass, the cache
// lookups and the SendDocument calls included. Lock order: this lock, then the process
// cache's lock, then the document output's locks. Start and Stop come from the core thread
// (tests: the test thread). Enrich changes the alert in place: a producer does not write to
// the document after handing it over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "datamodel/Map.h"
#include "foundation/ConditionVariable.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"

namespace gardelin {

// One queue entry: when it arrived (monotonic milliseconds) and the whole alert document.
struct DelayedAlert {
    uint64_t enqueueTime = 0;
    SharedHandle<Map> alert;
};

class DelayedAlertEnrichment {
public:
    static constexpr uint32_t kCapacity = 500;
    static constexpr uint64_t kExpirySeconds = 1;
    // Waits between passes: while alerts wait, and when the queue is empty.
    static constexpr uint32_t kBusyWaitMs = 500;
    static constexpr uint32_t kIdleWaitMs = 3600000;

    DelayedAlertEnrichment();
    // Stops the thread (pending alerts are sent).
    ~DelayedAlertEnrichment();
    DelayedAlertEnrichment(const DelayedAlertEnrichment&) = delete;
    DelayedAlertEnrichment& operator=(const DelayedAlertEnrichment&) = delete;

    // The process-wide instance, the alerts plugin's.
    static DelayedAlertEnrichment& Instance();

    // An empty handle: -37 (UnexpectedFailure) at trace, nothing else. While the thread runs:
    // queued with the current tick and the thread woken. Otherwise: Enrich once and
    // SendDocument, here.
    void Enqueue(SharedHandle<Map> alert);

    // Completes `process` (with ancestry) and `process.parent` (without) in place from the
    // process cache; true when both are complete. Both are always tried. Also used by
    // producers that send alerts themselves.
    static bool Enrich(const SharedHandle<Map>& alert);
    static bool Enrich(Map& alert);
    // Completes one process map: `entity_id` when missing, and with ancestry `Ext.ancestry`
    // when missing or empty, looked up by the map's `pid` (active cache, then retired, then
    // the process tree's smallest entity id for that pid). True when nothing is missing
    // afterwards; false without a numeric `pid`.
    static bool EnrichProcessMap(Map& map, bool withAncestry);

    // Stop first, then a fresh thread: its start status.
    Status Start();
    // With a running thread: sets the stop flag, wakes and joins it (it makes a last pass).
    // In every case then sends each alert still pending, enriched once more.
    void Stop();
    bool IsRunning() const;
    size_t PendingCount();

    // The thread's routine; the argument is the object.
    static uint32_t ThreadMain(void* argument);

private:
    uint32_t Run();
    // One walk of the pending alerts at tick `now` (the lock held).
    void PassLocked(uint64_t now);

    ConditionVariable condition_;
    std::vector<DelayedAlert> pending_;
    Thread thread_{"DelayedAlertEnrichment"};
    bool stop_ = false;
    // Set while the thread takes alerts (Start to Stop); Enqueue sends at once otherwise.
    bool accepting_ = false;
    // Set by every Enqueue and by Stop: the next wait is skipped, so no wake is lost.
    bool woken_ = false;
    uint32_t capacity_ = kCapacity;
    uint64_t expirySeconds_ = kExpirySeconds;
};

namespace DelayedEnrichment {

// The entry every alert producer calls: an empty handle logs -37 (UnexpectedFailure) at trace;
// otherwise the process-wide queue takes a reference (DelayedAlertEnrichment::Enqueue). The
// hand-over is final: the producer only releases its own reference afterwards.
void SendAlert(SharedHandle<Map> alert);

}  // namespace DelayedEnrichment

}  // namespace gardelin
