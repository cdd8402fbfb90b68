#include "foundation/Buffer.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/Logging.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "Buffer";

// Small first blocks cost little and save the first few re-allocations of a growing text.
constexpr size_t kMinimumBlock = 32;

}  // namespace

Buffer::Buffer() noexcept = default;

Buffer::Buffer(std::string_view text) noexcept {
    if (!text.empty()) (void)Assign(text.data(), text.size());
}

Buffer::Buffer(const void* data, size_t length) noexcept {
    if (data == nullptr) {
        if (length != 0) GLOG_STATUS(Status::InvalidParameter);
        return;
    }
    if (length != 0) (void)Assign(data, length);
}

Buffer::Buffer(const Buffer& other) noexcept {
    if (other.size_ != 0) (void)Assign(other.Data(), other.size_);
    CopyExtrasFrom(other);
}

Buffer::Buffer(Buffer&& other) noexcept : Buffer() {
    *this = std::move(other);
}

Buffer::~Buffer() {
    if (data_ != nullptr) {
        ReleaseBlock(data_, capacity_);
        data_ = nullptr;
    }
}

Buffer& Buffer::operator=(const Buffer& other) noexcept {
    (void)Set(other);
    return *this;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this == &other) return *this;
    if (data_ != nullptr) ReleaseBlock(data_, capacity_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    side32_ = other.side32_;
    side16_ = other.side16_;
    readOnly_ = other.readOnly_;
    wipeOnDestroy_ = other.wipeOnDestroy_;
    std::memset(inlineGuard_, 0, kGuardSize);
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
    other.side32_.fill(0);
    other.side16_.fill(0);
    other.readOnly_ = false;
    other.wipeOnDestroy_ = false;
    std::memset(other.inlineGuard_, 0, kGuardSize);
    return *this;
}

Status Buffer::Grow(size_t needed, size_t keep, uint8_t** oldBlock, size_t* oldCapacity) noexcept {
    *oldBlock = nullptr;
    *oldCapacity = 0;
    const size_t available = data_ != nullptr ? capacity_ : kGuardSize;
    if (needed <= available) return Status::Success;

    // Geometric growth keeps appends amortised linear. capacity_ never exceeds PTRDIFF_MAX,
    // so the sum cannot wrap; the result is clamped to what a block may hold.
    const size_t limit = kMaxSize + kGuardSize;
    size_t capacity = std::max({needed, capacity_ + capacity_ / 2, kMinimumBlock});
    capacity = std::min(capacity, limit);

    auto* block = static_cast<uint8_t*>(std::malloc(capacity));
    if (block == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    if (keep != 0) std::memcpy(block, Data(), keep);
    *oldBlock = data_;
    *oldCapacity = capacity_;
    data_ = block;
    capacity_ = capacity;
    return Status::Success;
}

void Buffer::ReleaseBlock(uint8_t* block, size_t capacity) const noexcept {
    if (block == nullptr) return;
    if (wipeOnDestroy_) explicit_bzero(block, capacity);
    std::free(block);
}

void Buffer::ZeroRange(size_t from, size_t to) noexcept {
    const size_t storage = data_ != nullptr ? capacity_ : kGuardSize;
    to = std::min(to, storage);
    if (from < to) std::memset(Data() + from, 0, to - from);
}

void Buffer::CopyExtrasFrom(const Buffer& other) noexcept {
    side32_ = other.side32_;
    side16_ = other.side16_;
    readOnly_ = other.readOnly_;
    wipeOnDestroy_ = other.wipeOnDestroy_;
}

Status Buffer::Assign(const void* data, size_t length) noexcept {
    if (data == nullptr) {
        ZeroRange(0, size_ + kGuardSize);
        size_ = 0;
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    if (length > kMaxSize) return GLOG_FAIL(Status::Overflow);
    // The source may lie in this buffer: a new block leaves the old one readable until it
    // is released below, and in place memmove copes with the overlap.
    uint8_t* oldBlock = nullptr;
    size_t oldCapacity = 0;
    const Status status = Grow(length + kGuardSize, 0, &oldBlock, &oldCapacity);
    if (status != Status::Success) return status;
    if (length != 0) std::memmove(Data(), data, length);
    const size_t oldSize = size_;
    size_ = length;
    ZeroRange(length, std::max(oldSize, length) + kGuardSize);
    ReleaseBlock(oldBlock, oldCapacity);
    return Status::Success;
}

Status Buffer::Append(const void* data, size_t length) noexcept {
    if (data == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (readOnly_) return GLOG_FAIL(Status::UnexpectedFailure);
    if (length > kMaxSize - size_) return GLOG_FAIL(Status::Overflow);
    const size_t newSize = size_ + length;
    uint8_t* oldBlock = nullptr;
    size_t oldCapacity = 0;
    const Status status = Grow(newSize + kGuardSize, size_, &oldBlock, &oldCapacity);
    if (status != Status::Success) return status;
    // A source inside the old block is still readable here; in place, memmove handles a
    // source that runs into the destination.
    if (length != 0) std::memmove(Data() + size_, data, length);
    size_ = newSize;
    ZeroRange(size_, size_ + kGuardSize);
    ReleaseBlock(oldBlock, oldCapacity);
    return Status::Success;
}

Status Buffer::AppendBuffer(const Buffer& other) noexcept {
    return Append(other.Data(), other.size_);
}

Status Buffer::Resize(size_t length) noexcept {
    return SetSize(length, true);
}

Status Buffer::ResizeForOverwrite(size_t length) noexcept {
    return SetSize(length, false);
}

Status Buffer::SetSize(size_t length, bool zeroNew) noexcept {
    if (length > kMaxSize) return GLOG_FAIL(Status::Overflow);
    uint8_t* oldBlock = nullptr;
    size_t oldCapacity = 0;
    const Status status = Grow(length + kGuardSize, std::min(size_, length), &oldBlock, &oldCapacity);
    if (status != Status::Success) return status;
    ReleaseBlock(oldBlock, oldCapacity);
    // What a shrink gives up and the guard are always zeroed; new bytes only when asked.
    ZeroRange(zeroNew ? std::min(size_, length) : length, std::max(size_, length) + kGuardSize);
    size_ = length;
    return Status::Success;
}

Status Buffer::ReserveCapacity(size_t length) noexcept {
    if (length > kMaxSize) return GLOG_FAIL(Status::Overflow);
    uint8_t* oldBlock = nullptr;
    size_t oldCapacity = 0;
    // Keep the guard too, so the content stays terminated in the new block.
    const Status status = Grow(length + kGuardSize, size_ + kGuardSize, &oldBlock, &oldCapacity);
    if (status != Status::Success) return status;
    ReleaseBlock(oldBlock, oldCapacity);
    return Status::Success;
}

void Buffer::Wipe() noexcept {
    if (data_ != nullptr) {
        explicit_bzero(data_, capacity_);
    } else {
        explicit_bzero(inlineGuard_, kGuardSize);
    }
    size_ = 0;
}

Status Buffer::Set(const Buffer& other) noexcept {
    if (this == &other) return Status::Success;
    const Status status = Assign(other.Data(), other.size_);
    if (status != Status::Success) return status;
    CopyExtrasFrom(other);
    return Status::Success;
}

bool Buffer::Equals(const Buffer& other) const noexcept {
    return size_ == other.size_ && (size_ == 0 || std::memcmp(Data(), other.Data(), size_) == 0);
}

}  // namespace gardelin
