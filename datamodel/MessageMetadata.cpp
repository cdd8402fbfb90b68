#include "datamodel/MessageMetadata.h"

#include <string>
#include <utility>

#include "datamodel/ResultType.h"
#include "foundation/Logging.h"
#include "foundation/Time.h"
#include "foundation/Uuid.h"

namespace gardelin::KordexUtilities {

namespace {

constexpr char kLogSource[] = "Utilities";
constexpr uint8_t kDefaultPriority = 50;

std::string NewUuid() {
    std::string id;
    if (Uuid::Generate(&id) != Status::Success) id.clear();
    return id;
}

// The request's value as text, or false when it has none.
bool RequestText(const Map& requestMetadata, std::string_view key, std::string* out) {
    return requestMetadata.GetString(key, out) == Status::Success;
}

}  // namespace

Status WriteResponseMetadata(Map& document, const Map& request, std::string_view key, std::string_view type,
                             bool final, bool typeFromRequest, bool newTask,
                             std::string_view defaultDestination) {
    // A request without metadata only makes every lookup below fail.
    Map requestMetadata;
    (void)request.GetMap("metadata", &requestMetadata);

    Map metadata;
    std::string text;
    (void)metadata.SetString("semantic_version", kMetadataSemanticVersion);

    std::string taskId;
    if (newTask || !RequestText(requestMetadata, "task_id", &taskId)) taskId = NewUuid();
    (void)metadata.SetString("task_id", taskId);

    std::string originationTaskId;
    if (!RequestText(requestMetadata, "origination_task_id", &originationTaskId)) originationTaskId = taskId;
    (void)metadata.SetString("origination_task_id", std::move(originationTaskId));

    (void)metadata.SetString("message_id", NewUuid());

    uint8_t priority = kDefaultPriority;
    if (requestMetadata.GetU8("priority", &priority) != Status::Success) priority = kDefaultPriority;
    (void)metadata.SetU8("priority", priority);

    (void)metadata.SetString("key", std::string(key));
    if (typeFromRequest && RequestText(requestMetadata, "type", &text)) {
        (void)metadata.SetString("type", std::move(text));
    } else {
        (void)metadata.SetString("type", std::string(type));
    }

    Time now;
    const double seconds =
        now.SetNow() == Status::Success ? static_cast<double>(now.Nanoseconds() / 1000000000ULL) : 0.0;
    (void)metadata.SetDouble("collection_time", seconds);

    std::string correlationId;
    if (!RequestText(requestMetadata, "correlation_id", &correlationId)) correlationId = NewUuid();
    (void)metadata.SetString("correlation_id", std::move(correlationId));

    (void)metadata.SetBool("final", final);
    (void)ResultType::FillResult(&metadata, Status::Success, {}, "result");

    for (const char* optional : {"echo", "bulk_task_id", "investigation_id"}) {
        if (RequestText(requestMetadata, optional, &text))
            (void)metadata.SetString(optional, std::move(text));
    }

    (void)metadata.SetU32("chunk_id", 0);
    if (RequestText(requestMetadata, "reply_to_plugin", &text)) {
        (void)metadata.SetString("destination_plugin", std::move(text));
    } else {
        (void)metadata.SetString("destination_plugin", std::string(defaultDestination));
    }
    (void)metadata.SetString("os_type", "windows");

    // The copy of the request is taken before the document changes, in case the caller
    // answers into the request document itself.
    Map data;
    if (key == "genericResponse") {
        Map original;
        (void)original.CopyFrom(request);
        (void)data.SetMapMoved("original_task", std::move(original));
    }
    (void)document.SetMapMoved("metadata", std::move(metadata));
    (void)document.SetMapMoved("data", std::move(data));
    return Status::Success;
}

Status WriteSendMetadata(Map& document, const Map& request, std::string_view key, std::string_view type,
                         bool final) {
    const Status status = WriteResponseMetadata(document, request, key, type, final, true, false, "send");
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace gardelin::KordexUtilities
