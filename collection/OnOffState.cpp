// The switch that turns every event source on and off by the collect mask.
#include <string>

#include "collection/EventSources.h"
#include "collection/Events.h"
#include "collection/EventsState.h"
#include "collection/ProcessCache.h"
#include "foundation/Mutex.h"

namespace gardelin {

Status OnOffState::TurnOn(std::string* errorText) {
    EventsState& state = Events::State();
    MutexGuard guard(state.lock);
    std::string ignored;
    state.running.store(true);
    // The start logs its own failure (a warning when some classes did not start, a failure
    // when none did) and may take the bits of the failed classes out of the mask.
    const Status status = ETW::StartAllSources(&state.collectMask, errorText != nullptr ? errorText : &ignored);
    if (status != Status::Success && !Status::IsWarning(status)) {
        state.running.store(false);
        // What the queue thread registered while the sources were being stopped goes too.
        Cache::Clear();
    }
    return status;
}

Status OnOffState::TurnOff() {
    EventsState& state = Events::State();
    MutexGuard guard(state.lock);
    // Cleared first, so that the queue thread registers no process in the cache the stop
    // empties.
    state.running.store(false);
    (void)ETW::StopAllSources();
    return Status::Success;
}

}  // namespace gardelin
