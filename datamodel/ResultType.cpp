#include "datamodel/ResultType.h"

#include <utility>

#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/SystemStatus.h"
#include "foundation/Unicode.h"
#include "platform/LastError.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "ResultType";
}  // namespace

Status ResultType::WriteResult(Map& document, Status status, std::string_view text) {
    Map metadata;
    Status result = document.GetMap("metadata", &metadata);
    if (result != Status::Success) return GLOG_FAIL(result);
    result = FillResult(&metadata, status, text, "result");
    if (result != Status::Success) return GLOG_FAIL(result);
    return Status::Success;
}

Status ResultType::FillResult(Map* target, Status status, std::string_view text, std::string_view key) {
    if (target == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Map result;
    (void)result.SetS32("local_code", status);
    if (!text.empty()) {
        (void)result.SetUnicode("local_msg", Unicode(std::string(text)));
    } else {
        (void)result.SetCString("local_msg", Status::ToString(status));
    }
    if (status != Status::Success) {
        int found = 0;
        const int32_t code = SystemStatus::Get(&found);
        if (found != 0 && code != 0) {
            (void)result.SetU32("system_code", static_cast<uint32_t>(code));
            std::string message;
            if (FormatSystemMessage(&message, static_cast<uint32_t>(code)) == Status::Success &&
                !message.empty()) {
                (void)result.SetUnicode("system_msg", Unicode(message));
            }
        }
    }
    (void)target->SetMapMoved(key, std::move(result));
    return Status::Success;
}

Status ResultType::FormatSystemMessage(std::string* out, uint32_t code) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    out->clear();
    if (code == 0) return Status::Success;
    const char* text = Platform::FormatMessage(code);
    if (text != nullptr) {
        out->assign(text);
        const size_t last = out->find_last_not_of("\r\n");
        // A text made only of line ends is left as it is.
        if (last != std::string::npos) out->resize(last + 1);
        return Status::Success;
    }
    GLOG_STATUS(Status::ExternalFailure);
    if (Strings::Format(out, "Unknown error %d", static_cast<int>(code)) != Status::Success) {
        return GLOG_FAIL(Status::ImproperFormatString);
    }
    return Status::Success;
}

}  // namespace gardelin
