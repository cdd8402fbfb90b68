// Starting and stopping the event sources by the collect mask.
//
// Any non-zero mask starts the process intake: the process cache's maintenance job on the
// process-wide Cron, the cache seeded from the running processes, the kernel-event queue and
// its listener, the driver's process records, and one process event per running process.
// Then each class in kClassSources whose bit is set starts its source; a failed class loses
// its bit and adds its sentence to the error text. The DNS and security sources (a trace
// session and the security log) are not part of this build: their classes fail to start.
#include "collection/EventSources.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "collection/KernelEventQueue.h"
#include "collection/KernelEvents.h"
#include "collection/ProcessCache.h"
#include "foundation/Cron.h"
#include "foundation/Logging.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "EventSources";

constexpr uint32_t kProcessBits = 0x8;

// One class's source: the collect bits it serves, its start and stop, and the sentence a
// failed start adds to the error text.
struct ClassSource {
    uint32_t bits;
    Status (*start)();
    const char* failureText;
    bool kernel;  // fed through the kernel-event queue, so it needs the process intake
};

// A source this build does not have.
Status NotInThisBuild() {
    return Status::NotSupported;
}

// In start order. The kernel classes are turned off when the kernel-event queue stops.
const ClassSource kClassSources[] = {
    // DNS lookups (and the unused type 6) from the trace session.
    {0x1 | 0x20, &NotInThisBuild, "Failed to start DNS events. ", false},
    {0x4, &Kernel::EnableNetworkEvents, "Failed to start network events. ", true},
    {0x2, &Kernel::EnableFileEvents, "Failed to start file events. ", true},
    {0x10, &Kernel::EnableRegistryEvents, "Failed to start registry events. ", true},
    {0x100, &Kernel::EnableImageLoadEvents, "Failed to start DLL and driver load events. ", true},
    {0x40, &NotInThisBuild, "Failed to start security events. ", false},
    {0x2000, &Kernel::EnableVolumeEvents, "Failed to start removable device events. ", true},
};

// The Cron that runs the cache maintenance job while the sources are on (null while off).
std::atomic<Cron*> maintenanceCron{nullptr};

// The process intake: the maintenance job on the process-wide Cron, the process cache
// seeded with the running processes (so that events of processes started before collection
// find their process at once), the kernel-event queue, the driver's process records, one
// process event per running process, then the queue's listener. A failed step fails the
// process class; the seed stays, since the other classes' enrichment reads the cache.
Status StartProcessIntake() {
    Cron* cron = Cron::ProcessWide();
    if (cron == nullptr) return GLOG_FAIL(Status::InvalidState);
    Status status = cron->AddJob(Cache::MaintenanceTick, nullptr);
    if (status != Status::Success) return status;
    maintenanceCron.store(cron);
    uint32_t count = 0;
    if (Cache::SeedFromSnapshot(&count) == Status::Success) {
        GLOG(Logging::Info, "Registered %u running processes in the process cache", static_cast<unsigned>(count));
    }
    KernelEventQueue& queue = KernelEventQueue::Instance();
    status = queue.Open();
    if (status != Status::Success) return status;
    status = Kernel::EnableProcessEvents();
    if (status != Status::Success) return status;
    // One process event per running process; a failure costs those documents only.
    (void)Kernel::TakeProcessSnapshot();
    return queue.StartListener();
}

// Stops the listener, turns every kernel class off and frees what is left in the queue,
// then removes the maintenance job.
void StopProcessIntake() {
    KernelEventQueue::Instance().Stop();
    Cron* cron = maintenanceCron.exchange(nullptr);
    // A Cron that is no longer the published one has been stopped (which drops its jobs) or
    // is going away: only the published one is still safe to call.
    if (cron != nullptr && cron == Cron::ProcessWide()) cron->RemoveJob(Cache::MaintenanceTick, nullptr);
}

}  // namespace

Status EventSources::StartAll(uint32_t* collectMask, std::string* errorText) {
    if (collectMask == nullptr || errorText == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    StopAll();
    const uint32_t requested = *collectMask;
    if (requested == 0) return Status::Success;

    uint32_t mask = requested;
    const bool intake = StartProcessIntake() == Status::Success;
    if (!intake && (mask & kProcessBits) != 0) {
        errorText->append("Failed to start process events. ");
        mask &= ~kProcessBits;
    }
    for (const ClassSource& source : kClassSources) {
        if ((mask & source.bits) == 0) continue;
        if ((source.kernel && !intake) || source.start() != Status::Success) {
            errorText->append(source.failureText);
            mask &= ~source.bits;
        }
    }

    if (mask == requested) return Status::Success;
    if (mask != 0) {
        *collectMask = mask;
        return GLOG_FAIL(Status::PartialEventingFailure);
    }
    // Nothing requested started: what did start (the cache seed) is undone, and the mask
    // stays as requested so that the next configuration tries again.
    StopAll();
    return GLOG_FAIL(Status::EventCreateFailed);
}

void EventSources::StopAll() {
    StopProcessIntake();
    Cache::Clear();
}

}  // namespace gardelin
