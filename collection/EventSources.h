// EventSources: starting and stopping the event sources by the collect mask. Stopping
// stops every source, then clears the process cache; starting stops them all first, seeds
// the process cache from the running processes, registers the cache maintenance job, then
// starts the source of each class in the mask. A class that fails loses its bit and its
// sentence is appended to the error text: -10001 when some failed, -113 when all did.
//
// The kernel sources (driver records, the events pre-callback), trace sessions and the
// security log join the start sequence as they land.
//
// Threads: called with the events lock held.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Status.h"

namespace gardelin {

namespace EventSources {
Status StartAll(uint32_t* collectMask, std::string* errorText);
void StopAll();
}  // namespace EventSources

}  // namespace gardelin
