#include "datamodel/ProcessEvent.h"

#include <utility>

#include "datamodel/EventPool.h"
#include "datamodel/ImageLoadEvent.h"
#include "foundation/Logging.h"

namespace gardelin {
namespace {
constexpr char kLogSource[] = "EventLib_Events";
}  // namespace

ProcessEvent::ProcessEvent() : Event(EventType::Process) {
    AssignKind(EventKindName::kProcess);
}

ProcessEvent::~ProcessEvent() = default;

namespace {
// Records the pool keeps: the shared list, and a batch a thread holds to itself.
constexpr size_t kPooledEvents = 1024;
constexpr size_t kPooledBatch = 16;
}  // namespace

SharedHandle<ProcessEvent> ProcessEvent::Make() {
    return EventPool<ProcessEvent, kPooledEvents, kPooledBatch>::Make();
}

void ProcessEvent::Empty() noexcept {
    EmptyBaseProperties();
    EmptyOwnProperties();
}

namespace {
// A source's value as the filling passes it on: copied, or moved out when taken.
template <bool kMove, typename T>
decltype(auto) Pass(T& value) {
    if constexpr (kMove) {
        return std::move(value);
    } else {
        return static_cast<const T&>(value);
    }
}
}  // namespace

// A base property: both tests are the public ones, which dirty the record they test.
#define GARDELIN_FILL_BASE_PROPERTY(C, mark, Name, Type, Access, Rule, Path) \
    if (source->Has##Name() && !target->Has##Name()) target->Set##Name(Pass<kMove>(source->prop##Name##_));
// A process property: the marks are read directly (not every property has a test).
#define GARDELIN_FILL_PROCESS_PROPERTY(C, mark, Name, Type, Access, Rule, Path) \
    if (source->ownMarks_.Test(mark) && !target->ownMarks_.Test(mark))          \
        target->Set##Name(Pass<kMove>(source->prop##Name##_));

template <bool kMove>
void ProcessEvent::FillFrom(ProcessEvent* target, ProcessEvent* source) {
    GARDELIN_EVENT_BASE_TABLE(GARDELIN_FILL_BASE_PROPERTY)
    GARDELIN_PROCESS_EVENT_TABLE(GARDELIN_FILL_PROCESS_PROPERTY)
}

Status ProcessEvent::FillUnassignedFrom(ProcessEvent* target, ProcessEvent* source) {
    if (target == nullptr || source == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    FillFrom<false>(target, source);
    return Status::Success;
}

Status ProcessEvent::TakeUnassignedFrom(ProcessEvent* target, ProcessEvent* source) {
    if (target == nullptr || source == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    FillFrom<true>(target, source);
    return Status::Success;
}

#undef GARDELIN_FILL_BASE_PROPERTY
#undef GARDELIN_FILL_PROCESS_PROPERTY

ImageLoadEvent::ImageLoadEvent() : Event(EventType::ImageLoad) {
    AssignKind(EventKindName::kImageLoad);
}

ImageLoadEvent::~ImageLoadEvent() = default;

void ImageLoadEvent::Empty() noexcept {
    EmptyBaseProperties();
    EmptyOwnProperties();
}

}  // namespace gardelin
