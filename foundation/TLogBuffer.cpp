#include "foundation/TLogBuffer.h"

#include "foundation/Logging.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "TLogStore";

// Room a cipher may emit beyond what it was fed (one AES block).
constexpr size_t kCipherSlack = 16;

}  // namespace

Status TLogBuffer::Reserve(size_t n) noexcept {
    return Resize(n, true);
}

Status TLogBuffer::ReserveForOverwrite(size_t n) noexcept {
    return Resize(n, false);
}

Status TLogBuffer::Resize(size_t n, bool zeroed) noexcept {
    size_t length = 0;
    if (__builtin_add_overflow(used_, n, &length)) return GLOG_FAIL(Status::InvalidState);
    if (length > kMaxSize) return GLOG_FAIL(Status::TooBig);
    const Status status = zeroed ? storage_.Resize(length) : storage_.ResizeForOverwrite(length);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status TLogBuffer::Commit(size_t n) noexcept {
    if (n > FreeSpace()) return GLOG_FAIL(Status::OutOfRange);
    used_ += n;
    return Status::Success;
}

Status TLogBuffer::EnsureRoom(size_t n) noexcept {
    size_t wanted = 0;
    if (__builtin_add_overflow(n, kCipherSlack, &wanted)) return GLOG_FAIL(Status::InvalidState);
    if (FreeSpace() >= wanted) return Status::Success;
    const Status status = Reserve(wanted);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace gardelin
