// Message and MessageQueue: the plugin core's time-ordered queue of JSON-text messages.
//
// A message document is a JSON object whose `metadata` the core reads:
//   key (required), destination_plugin (required; "core" for the core, "null" discards),
//   sending_plugin and task_id (filled in when absent), seconds (delay before the first
//   delivery and interval between repeats, at most 0xFFFFFFFF), repeat_count (total
//   deliveries; 0 and 1 both mean one), immediate (with repeat_count above 1: the first
//   delivery is due at once).
// Everything else is carried unchanged in the text.
//
// The queue is a heap ordered by due time (whole seconds since 1970, from the replaceable
// wall clock, platform/Clock.h) and then by the sequence number stamped at each push. Its
// own lock guards the heap and the counter; it is never held while a plugin is called.
// Messages are shared through SharedHandle<Message>; a popped message belongs to the
// caller, which may push it again (a repeat gets a new sequence number).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datamodel/Map.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "host/Plugin.h"

namespace gardelin {

struct Message {
    std::string text;  // the whole document, re-serialised after the defaults were filled in
    std::string key;
    std::string destination_plugin;
    std::string sending_plugin;
    std::string task_id;
    int64_t due = 0;  // seconds since 1970 (UTC)
    int32_t sequence = 0;
    uint64_t seconds = 0;  // never above 0xFFFFFFFF
    uint32_t repeat_count = 0;
};

class MessageQueue {
public:
    static constexpr uint64_t kMaxSeconds = 0xFFFFFFFFull;

    MessageQueue() = default;
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // The current wall-clock time in whole seconds since 1970.
    static int64_t NowSeconds();

    // Reads a message text sent by `sender`. -2 (InvalidParameter) for a null text, a null
    // text pointer or an empty sender; the document's own refusal (not JSON, no metadata, key
    // or destination) otherwise. On success *out holds the new message, due at now + seconds
    // (now when immediate and repeat_count > 1).
    static Status ParseMessage(const MessageText* text, const std::string& sender,
                               SharedHandle<Message>* out);

    // True when a is to be delivered before b: the smaller due, then the smaller sequence.
    // Sequences are compared by their signed 32-bit difference, so the order survives the
    // counter wrapping around.
    static bool Earlier(const Message& a, const Message& b);

    // Stamps the next sequence number and pushes. -2 (InvalidParameter) for an empty handle,
    // -6 (OutOfMemory) without memory.
    Status Push(const SharedHandle<Message>& message);

    // The top message when it is due at `now`: -7 (NotFound) when the heap is empty or the top
    // is not due yet (it stays queued with its sequence number).
    Status PopDue(int64_t now, SharedHandle<Message>* out);

    size_t Size() const;
    // Releases every queued message.
    void Clear();

private:
    mutable StandardMutex lock_;
    std::vector<SharedHandle<Message>> heap_;
};

}  // namespace gardelin
