#include "datamodel/MsgpackOutputBuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/Logging.h"
#include "foundation/Memory.h"

namespace gardelin {
namespace {
constexpr char kLogSource[] = "Msgpack";
constexpr size_t kMinimumGrowth = 65535;
}  // namespace

MsgpackOutputBuffer::~MsgpackOutputBuffer() {
    Clear();
}

MsgpackOutputBuffer::MsgpackOutputBuffer(MsgpackOutputBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      used(std::exchange(other.used, 0)),
      capacity(std::exchange(other.capacity, 0)) {}

MsgpackOutputBuffer& MsgpackOutputBuffer::operator=(MsgpackOutputBuffer&& other) noexcept {
    if (this != &other) {
        Clear();
        data = std::exchange(other.data, nullptr);
        used = std::exchange(other.used, 0);
        capacity = std::exchange(other.capacity, 0);
    }
    return *this;
}

uint8_t* MsgpackOutputBuffer::Release() {
    used = 0;
    capacity = 0;
    return std::exchange(data, nullptr);
}

void MsgpackOutputBuffer::Clear() {
    Memory::Free(data);
    data = nullptr;
    used = 0;
    capacity = 0;
}

namespace Msgpack {

int WriteToBuffer(MsgpackOutputBuffer* buffer, const char* bytes, size_t length) {
    if (buffer == nullptr || bytes == nullptr) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return -1;
    }
    if (buffer->data == nullptr || length >= buffer->capacity - buffer->used) {
        const size_t growth = std::max(length, kMinimumGrowth);
        if (growth > SIZE_MAX - buffer->capacity) {
            GLOG_STATUS(Status::Overflow);
            return -1;
        }
        const size_t newCapacity = buffer->capacity + growth;
        void* grown = Memory::Realloc(buffer->data, newCapacity);
        if (grown == nullptr) {
            GLOG_STATUS(Status::OutOfMemory);
            return -1;
        }
        buffer->data = static_cast<uint8_t*>(grown);
        buffer->capacity = newCapacity;
    }
    if (length > buffer->capacity - buffer->used) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return -1;
    }
    if (length != 0) std::memcpy(buffer->data + buffer->used, bytes, length);
    buffer->used += length;
    return 0;
}

int PackerWrite(void* buffer, const char* bytes, size_t length) {
    return WriteToBuffer(static_cast<MsgpackOutputBuffer*>(buffer), bytes, length);
}

}  // namespace Msgpack
}  // namespace gardelin
