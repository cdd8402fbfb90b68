#include "datamodel/Event.h"

#include <msgpack.h>

#include <cwctype>
#include <limits>

#include "datamodel/JsonParseArena.h"
#include "datamodel/MsgpackOutputBuffer.h"
#include "foundation/Logging.h"
#include "foundation/UniqueId.h"

namespace gardelin {
namespace {
constexpr char kLogSource[] = "EventLib_Events";
}  // namespace

namespace EventLib {

Status ReportUnassigned(const char* text) {
    GLOG(Logging::Warning, "Accessing [%s] when unassigned!!!", text);
    return GLOG_FAIL(Status::UnexpectedFailure);
}

}  // namespace EventLib

namespace {

void ReleaseDocument(Map& document) noexcept {
    // The rendered tree goes back to its arena in one step rather than one per group. The
    // table is let go, not cleared: another view of the document keeps it as it is.
    JsonParseArena::Collect collect;
    Map released(std::move(document));
}

}  // namespace

Event::Event(EventType type) : type_(type) {
    AssignUniqueId();
}

Event::~Event() {
    ReleaseDocument(document_);
}

void Event::AssignKind(const char* kindName) {
    kindName_ = kindName;
    SetEventTypeFull(kindName);
    SetEventKind(EventKindName::kEvent);
}

void Event::EmptyBaseProperties() noexcept {
    GARDELIN_EVENT_BASE_TABLE(GARDELIN_EVENT_RESET)
    baseMarks_.ClearAll();
    ReleaseDocument(document_);
    MarkDirty();
}

void Event::AssignUniqueId() noexcept {
    // As SetEventUniqueId, written in place: a record used again keeps the text's storage.
    UniqueId::Generate(&propEventUniqueId_);
    baseMarks_.Set(kMarkEventUniqueId);
    MarkDirty();
}

void Event::Renew() {
    AssignUniqueId();
    if (kindName_ != nullptr) AssignKind(kindName_);
}

Status Event::ToJson(std::string* /*out*/) {
    return Status::NotImplemented;
}

Map& Event::GetDocument() {
    GLOG_STATUS(Status::UnexpectedFailure);
    return document_;
}

Status Event::Render() {
    return Status::NotImplemented;
}

Map& Event::RenderedDocument() {
    if (IsDirty()) {
        const Status status = Render();
        if (status != Status::Success) GLOG_STATUS(status);
    }
    return document_;
}

Status Event::RenderedJson(std::string* out) {
    if (IsDirty()) {
        const Status status = Render();
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    const Status status = document_.ToJson(out);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status Event::SerializeRendered(uint8_t** bytes, uint32_t* byteCount) {
    if (bytes == nullptr || *bytes != nullptr || byteCount == nullptr) {
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    if (IsDirty()) {
        const Status status = Render();
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    MsgpackOutputBuffer output;
    msgpack_packer packer;
    msgpack_packer_init(&packer, &output, &Msgpack::PackerWrite);
    Status status = document_.WriteMsgpack(&packer);
    // The count is handed out in 32 bits: a larger document is refused rather than cut.
    if (status == Status::Success && output.used > std::numeric_limits<uint32_t>::max()) {
        status = Status::TooBig;
    }
    if (status == Status::Success && output.data == nullptr) status = Status::UnexpectedFailure;
    if (status != Status::Success) {
        return GLOG_FAIL(status);  // the output frees the partial block
    }
    *byteCount = static_cast<uint32_t>(output.used);
    *bytes = output.Release();
    return Status::Success;
}

bool StringStartsWithNoCase(const std::u16string& text, const std::u16string& prefix) {
    if (prefix.size() > text.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::towupper(static_cast<wint_t>(text[i])) != std::towupper(static_cast<wint_t>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace gardelin
