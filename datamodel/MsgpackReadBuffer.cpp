#include "datamodel/MsgpackReadBuffer.h"

#include <cstring>
#include <new>

#include "foundation/Logging.h"

namespace gardelin {
namespace {
constexpr char kLogSource[] = "LuaStub";
}  // namespace

bool MsgpackReadBuffer::Assign(const void* bytes, size_t length) {
    cursor_ = MsgpackCursor();
    data_.reset();
    if (bytes == nullptr || length == 0) return true;
    data_.reset(new (std::nothrow) uint8_t[length]);
    if (!data_) {
        GLOG_STATUS(Status::OutOfMemory);
        return false;
    }
    std::memcpy(data_.get(), bytes, length);
    cursor_ = MsgpackCursor(data_.get(), length);
    return true;
}

bool MsgpackReadBuffer::Read(MsgpackC::Context* context, void* destination, size_t n) {
    auto* self = context != nullptr ? static_cast<MsgpackReadBuffer*>(context->buffer) : nullptr;
    if (self == nullptr || destination == nullptr || self->Remaining() == 0) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return false;
    }
    return self->cursor_.Copy(destination, n);
}

}  // namespace gardelin
