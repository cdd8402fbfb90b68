#include "host/Message.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <string_view>

#include "foundation/Logging.h"
#include "foundation/Uuid.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {
constexpr char kLogSource[] = "MessageQueue";

// The process-wide sequence counter; starts at 0.
std::atomic<uint32_t> g_sequence{0};

// std::push_heap keeps the "largest" on top: the message that is not Earlier.
bool HeapLess(const SharedHandle<Message>& a, const SharedHandle<Message>& b) {
    return MessageQueue::Earlier(*b, *a);
}
}  // namespace

int64_t MessageQueue::NowSeconds() {
    return Platform::WallNowNs() / 1000000000;
}

Status MessageQueue::ParseMessage(const MessageText* text, const std::string& sender,
                                  SharedHandle<Message>* out) {
    if (text == nullptr || text->text == nullptr || sender.empty() || out == nullptr)
        return GLOG_FAIL(Status::InvalidParameter);
    Map document;
    Status status = document.FromJson(std::string_view(text->text, text->length));
    if (status != Status::Success) return GLOG_FAIL(status);
    Map metadata;
    status = document.GetMap("metadata", &metadata);
    if (status != Status::Success) return GLOG_FAIL(status);
    SharedHandle<Message> message(new (std::nothrow) Message());
    if (!message) return GLOG_FAIL(Status::OutOfMemory);
    status = metadata.GetString("key", &message->key);
    if (status == Status::Success)
        status = metadata.GetString("destination_plugin", &message->destination_plugin);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (metadata.GetString("sending_plugin", &message->sending_plugin) != Status::Success) {
        message->sending_plugin = sender;
        status = metadata.SetString("sending_plugin", sender);
    }
    if (status == Status::Success && metadata.GetString("task_id", &message->task_id) != Status::Success) {
        status = Uuid::Generate(&message->task_id);
        if (status == Status::Success) status = metadata.SetString("task_id", message->task_id);
    }
    if (status != Status::Success) return GLOG_FAIL(status);

    uint64_t seconds = 0;
    if (metadata.GetU64("seconds", &seconds) != Status::Success) seconds = 0;
    message->seconds = std::min(seconds, kMaxSeconds);
    uint32_t repeatCount = 0;
    if (metadata.GetU32("repeat_count", &repeatCount) != Status::Success) repeatCount = 0;
    message->repeat_count = repeatCount;
    bool immediate = false;
    if (metadata.GetBool("immediate", &immediate) != Status::Success) immediate = false;

    const int64_t now = NowSeconds();
    message->due = (immediate && repeatCount > 1) ? now : now + static_cast<int64_t>(message->seconds);

    status = document.ToJson(&message->text);
    if (status != Status::Success) return GLOG_FAIL(status);
    *out = std::move(message);
    return Status::Success;
}

bool MessageQueue::Earlier(const Message& a, const Message& b) {
    if (a.due != b.due) return a.due < b.due;
    const int32_t difference =
        static_cast<int32_t>(static_cast<uint32_t>(a.sequence) - static_cast<uint32_t>(b.sequence));
    return difference < 0;
}

Status MessageQueue::Push(const SharedHandle<Message>& message) {
    if (!message) return GLOG_FAIL(Status::InvalidParameter);
    MutexGuard guard(lock_);
    try {
        heap_.reserve(heap_.size() + 1);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    message->sequence = static_cast<int32_t>(g_sequence.fetch_add(1));
    heap_.push_back(message);
    std::push_heap(heap_.begin(), heap_.end(), HeapLess);
    return Status::Success;
}

Status MessageQueue::PopDue(int64_t now, SharedHandle<Message>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    MutexGuard guard(lock_);
    if (heap_.empty() || now < heap_.front()->due) return Status::NotFound;
    std::pop_heap(heap_.begin(), heap_.end(), HeapLess);
    *out = std::move(heap_.back());
    heap_.pop_back();
    return Status::Success;
}

size_t MessageQueue::Size() const {
    MutexGuard guard(lock_);
    return heap_.size();
}

void MessageQueue::Clear() {
    std::vector<SharedHandle<Message>> released;
    {
        MutexGuard guard(lock_);
        released.swap(heap_);
    }
}

}  // namespace gardelin
