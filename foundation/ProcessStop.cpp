#include "foundation/ProcessStop.h"

namespace gardelin {
namespace {
// Constructed during static initialisation, before main, and never reset.
Signal g_stopSignal;
}  // namespace

Signal& ProcessStop::StopSignal() {
    return g_stopSignal;
}

void ProcessStop::RequestStop() {
    g_stopSignal.Set();
}

void ProcessStop::Wake() {
    g_stopSignal.Notify();
}

bool ProcessStop::IsStopping() {
    return g_stopSignal.IsSet();
}

}  // namespace gardelin
