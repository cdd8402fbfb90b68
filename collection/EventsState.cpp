#include "collection/EventsState.h"

namespace gardelin {

EventsState::EventsState() = default;
EventsState::~EventsState() = default;

namespace Events {

EventsState& State() {
    // Constructed on first use and never destroyed: sources and the queue thread may still
    // reach it while static objects are torn down at exit.
    static EventsState* state = new EventsState();
    return *state;
}

}  // namespace Events

}  // namespace gardelin
