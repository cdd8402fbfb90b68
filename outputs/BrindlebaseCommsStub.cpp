// The document output has not landed: documents are refused with "Not supported".
#include "foundation/Logging.h"
#include "outputs/BrindlebaseComms.h"

namespace gardelin {
namespace {
constexpr char kLogSource[] = "BrindlebaseComms";
}

Status BrindlebaseComms::SendDocument(const Map& document) {
    std::string id;
    std::string dataset;
    if (Map::GetStringByPath(document, "event.id", &id) != Status::Success ||
        Map::GetStringByPath(document, "data_stream.dataset", &dataset) != Status::Success) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return Status::UnexpectedFailure;
    }
    GLOG(Logging::Debug, "No document output in this build, dropping document %s (%s)", id.c_str(),
         dataset.c_str());
    return Status::NotSupported;
}

}  // namespace gardelin
