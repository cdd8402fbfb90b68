// ProcessStop: the process-wide stop signal. The host's Entrypoint derives from it, so the
// program sets and reads it as Entrypoint::RequestStop, Entrypoint::Wake and
// Entrypoint::IsStopping; code in the libraries below the host (the policy apply, file and
// connection retries) polls ProcessStop::IsStopping, the same routine, to give up long work
// during shutdown.
//
// The signal is one static Signal, constructed before main and never reset: once set,
// IsStopping stays true for the life of the process. RequestStop, Wake and IsStopping may be
// called from any thread (never from a signal handler: the signal thread calls them).
#pragma once

#include "foundation/ConditionVariable.h"

namespace gardelin {

class ProcessStop {
public:
    // The signal itself (the plugin core waits on it in the main loop).
    static Signal& StopSignal();
    // Sets the signal; it stays set.
    static void RequestStop();
    // Notifies the signal once, so the main loop's wait returns without stopping.
    static void Wake();
    // The signal's set state.
    static bool IsStopping();

protected:
    ProcessStop() = default;
    ~ProcessStop() = default;
};

}  // namespace gardelin
