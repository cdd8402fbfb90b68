#include "datamodel/MsgpackReadBuffer.h"

#include <cstring>
#include <new>

#include "foundation/Logging.h"

namespace gardelin {
namespace {
constexpr char kLogSource[] = "LuaStub";
}  // namespace

bool MsgpackReadBuffer::Assign(const void* bytes, size_t length) {
    data_.reset();
    position_ = 0;
    size_ = 0;
    if (bytes == nullptr || length == 0) return true;
    data_.reset(new (std::nothrow) uint8_t[length]);
    if (!data_) {
        GLOG_STATUS(Status::OutOfMemory);
        return false;
    }
    std::memcpy(data_.get(), bytes, length);
    size_ = length;
    return true;
}

const uint8_t* MsgpackReadBuffer::Current() const {
    return position_ < size_ ? data_.get() + position_ : nullptr;
}

bool MsgpackReadBuffer::Skip(size_t n) {
    if (n > Remaining()) return false;
    position_ += n;
    return true;
}

bool MsgpackReadBuffer::Peek(size_t n, std::string_view* out) const {
    if (out == nullptr || n > Remaining()) return false;
    *out = n == 0 ? std::string_view()
                  : std::string_view(reinterpret_cast<const char*>(data_.get() + position_), n);
    return true;
}

bool MsgpackReadBuffer::Take(size_t n, std::string_view* out) {
    if (!Peek(n, out)) return false;
    position_ += n;
    return true;
}

bool MsgpackReadBuffer::Read(MsgpackC::Context* context, void* destination, size_t n) {
    auto* self = context != nullptr ? static_cast<MsgpackReadBuffer*>(context->buffer) : nullptr;
    if (self == nullptr || destination == nullptr || self->Remaining() == 0) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return false;
    }
    if (n > self->Remaining()) return false;
    if (n != 0) std::memcpy(destination, self->data_.get() + self->position_, n);
    self->position_ += n;
    return true;
}

}  // namespace gardelin
