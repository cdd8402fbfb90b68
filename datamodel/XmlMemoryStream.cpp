#include "datamodel/XmlMemoryStream.h"

#include <cstring>
#include <new>

#include "foundation/Logging.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Xml";

}  // namespace

const Guid XmlMemoryStream::kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const Guid XmlMemoryStream::kIidSequentialStream = {
    0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3A}};
const Guid XmlMemoryStream::kIidStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

Status XmlMemoryStream::Create(const void* bytes, size_t size, XmlMemoryStream** out) {
    if (out == nullptr || (bytes == nullptr && size != 0) || size > SIZE_MAX - 2) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    auto* stream = new (std::nothrow) XmlMemoryStream();
    uint8_t* copy = stream != nullptr ? new (std::nothrow) uint8_t[size + 2] : nullptr;
    if (copy == nullptr) {
        delete stream;
        return GLOG_FAIL(Status::OutOfMemory);
    }
    if (size != 0) std::memcpy(copy, bytes, size);
    copy[size] = 0;
    copy[size + 1] = 0;
    stream->bytes_ = copy;
    stream->size_ = size;
    *out = stream;
    return Status::Success;
}

XmlMemoryStream::~XmlMemoryStream() {
    delete[] bytes_;
}

int32_t XmlMemoryStream::QueryInterface(const Guid& iid, void** out) {
    if (out == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return XmlStreamResult::InvalidArgument;
    }
    if (iid == kIidUnknown || iid == kIidSequentialStream || iid == kIidStream) {
        AddRef();
        *out = this;
        return XmlStreamResult::Ok;
    }
    *out = nullptr;
    return XmlStreamResult::NoInterface;
}

int32_t XmlMemoryStream::AddRef() {
    return count_.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t XmlMemoryStream::Release() {
    const int32_t count = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) delete this;
    return count;
}

int32_t XmlMemoryStream::Read(void* buffer, uint32_t count, uint32_t* read) {
    if (buffer == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return XmlStreamResult::InvalidArgument;
    }
    const uint64_t left = size_ - position_;
    const uint32_t copied = left < count ? static_cast<uint32_t>(left) : count;
    if (copied != 0) std::memcpy(buffer, bytes_ + position_, copied);
    position_ += copied;
    if (read != nullptr) *read = copied;
    return XmlStreamResult::Ok;
}

int32_t XmlMemoryStream::Write(const void*, uint32_t, uint32_t*) {
    return XmlStreamResult::NotImplemented;
}

int32_t XmlMemoryStream::Seek(int64_t offset, uint32_t origin, uint64_t* position) {
    const uint64_t distance = static_cast<uint64_t>(offset);
    uint64_t target = 0;
    switch (origin) {
        case XmlStreamSeek::Set: target = distance; break;
        case XmlStreamSeek::Current: target = position_ + distance; break;
        case XmlStreamSeek::End: target = distance >= size_ ? 0 : size_ - distance; break;
        default: return XmlStreamResult::InvalidFunction;
    }
    position_ = target >= size_ ? size_ : target;
    if (position != nullptr) *position = position_;
    return XmlStreamResult::Ok;
}

int32_t XmlMemoryStream::SetSize(uint64_t) {
    return XmlStreamResult::NotImplemented;
}

int32_t XmlMemoryStream::CopyTo(XmlMemoryStream*, uint64_t, uint64_t*, uint64_t*) {
    return XmlStreamResult::NotImplemented;
}

int32_t XmlMemoryStream::Commit(uint32_t) {
    return XmlStreamResult::NotImplemented;
}

int32_t XmlMemoryStream::Revert() {
    return XmlStreamResult::NotImplemented;
}

int32_t XmlMemoryStream::LockRegion(uint64_t, uint64_t, uint32_t) {
    return XmlStreamResult::NotImplemented;
}

int32_t XmlMemoryStream::UnlockRegion(uint64_t, uint64_t, uint32_t) {
    return XmlStreamResult::NotImplemented;
}

int32_t XmlMemoryStream::Stat(XmlStreamStat* out, uint32_t) {
    if (out == nullptr) return XmlStreamResult::InvalidArgument;
    out->size = size_;
    return XmlStreamResult::Ok;
}

int32_t XmlMemoryStream::Clone(XmlMemoryStream**) {
    return XmlStreamResult::NotImplemented;
}

}  // namespace gardelin
