#include "foundation/WriteBuffer.h"

#include <cstdint>
#include <cstring>

#include "foundation/Logging.h"
#include "foundation/Memory.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "WriteBuffer";

constexpr size_t kMinimumGrowth = 0xFFFF;

}  // namespace

int WriteDataCallback(void* context, const char* bytes, size_t length) noexcept {
    WriteBuffer* buffer = static_cast<WriteBuffer*>(context);
    if (!buffer || !bytes || buffer->used > buffer->capacity ||
        (!buffer->data && (buffer->used != 0 || buffer->capacity != 0))) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return -1;
    }

    const size_t room = buffer->capacity - buffer->used;
    if (!buffer->data || length >= room) {
        // Grow by at least the length, and by enough that one zero byte stays free behind
        // the used part whatever the write: the collected bytes stay a terminated text.
        size_t growth = length > kMinimumGrowth ? length : kMinimumGrowth;
        if (length == SIZE_MAX) {
            GLOG_STATUS(Status::Overflow);
            return -1;
        }
        const size_t needed = length + 1 - room;  // room <= length here
        if (growth < needed) growth = needed;
        if (growth > SIZE_MAX - buffer->capacity) {
            GLOG_STATUS(Status::Overflow);
            return -1;
        }
        const size_t capacity = buffer->capacity + growth;
        char* data = static_cast<char*>(Memory::Realloc(buffer->data, capacity));
        if (!data) {
            GLOG_STATUS(Status::OutOfMemory);
            return -1;
        }
        buffer->data = data;
        buffer->capacity = capacity;
    }
    if (length >= buffer->capacity - buffer->used) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return -1;
    }

    if (length != 0) std::memcpy(buffer->data + buffer->used, bytes, length);
    buffer->used += length;
    return 0;
}

}  // namespace gardelin
