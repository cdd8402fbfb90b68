// The metadata thread has not landed: the off-schedule request only leaves its log line.
#include "foundation/Logging.h"
#include "outputs/Metadata.h"

namespace gardelin {
namespace {
constexpr char kLogSource[] = "Metadata";
}

void Metadata::SendOffSchedule() {
    GLOG(Logging::Info, "Sending off-schedule metadata message");
}

}  // namespace gardelin
