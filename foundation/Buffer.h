// Buffer: the agent's byte string.
//
// A Buffer holds arbitrary bytes and always keeps eight zero bytes right after them, so
// its content can be handed to anything that reads narrow, UTF-16 or UTF-32 text up to a
// terminating zero. Every operation that changes the content re-zeroes those eight bytes,
// and zeroes the bytes a shrink leaves behind.
//
// Flags:
// - read-only: while set, Append refuses with
//   -37 (UnexpectedFailure, the other operations are not guarded);
// - wipe-on-destroy: while set, every byte the buffer ever stored is zeroed with a wipe
//   the compiler cannot drop before its memory goes back to the heap: when the buffer is
//   destroyed, when it grows into a new block, and when an assignment replaces its block.
//   Cipher code sets it on plain text and keys.
// Both flags, and the two side fields (32 and 16 bytes, zero at construction, carried by
// copies and never read here), travel with copies and assignments.
//
// Failures are logged at trace level (source "Buffer") and leave the content unchanged,
// except Assign of a null source, which empties the buffer. Sizes are size_t; a length
// whose guard bytes would not fit in size_t is refused with -16 (Overflow), never wrapped.
//
// Threads: no lock; one thread at a time. Share it through SharedHandle<Buffer>.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/Status.h"

namespace gardelin {

class Buffer {
public:
    // Zero bytes kept after the content.
    static constexpr size_t kGuardSize = 8;
    // Longest content a buffer accepts (its storage must stay addressable).
    static constexpr size_t kMaxSize = static_cast<size_t>(PTRDIFF_MAX) - kGuardSize;

    // Empty: size 0, Data() followed by eight zero bytes; allocates nothing.
    Buffer() noexcept;
    // The bytes of a narrow text, without a terminator.
    explicit Buffer(std::string_view text) noexcept;
    // A copy of (data, length); empty for a null source (logged -2 (InvalidParameter) when
    // length is not 0).
    Buffer(const void* data, size_t length) noexcept;
    // Content, side fields and both flags. Without memory the copy is empty (logged
    // -6 (OutOfMemory)).
    Buffer(const Buffer& other) noexcept;
    // Takes other's storage, side fields and flags; other is left empty with cleared flags.
    Buffer(Buffer&& other) noexcept;
    // Wipes first when the wipe flag is set, then frees.
    ~Buffer();

    // Copies other's content, side fields and both flags (nothing when other is this
    // buffer). Without memory this buffer is left unchanged (logged -6 (OutOfMemory)).
    Buffer& operator=(const Buffer& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;

    // Content length in bytes.
    size_t Size() const noexcept { return size_; }
    bool IsEmpty() const noexcept { return size_ == 0; }
    // Bytes the content can reach without a new allocation.
    size_t Capacity() const noexcept { return capacity_ == 0 ? 0 : capacity_ - kGuardSize; }

    // The first content byte; never null, always followed by Size() bytes and the guard.
    uint8_t* Data() noexcept { return data_ != nullptr ? data_ : inlineGuard_; }
    const uint8_t* Data() const noexcept { return data_ != nullptr ? data_ : inlineGuard_; }
    const char* CharData() const noexcept { return reinterpret_cast<const char*>(Data()); }
    std::string_view View() const noexcept { return {CharData(), size_}; }
    std::span<const uint8_t> Bytes() const noexcept { return {Data(), size_}; }

    // The content becomes a copy of (data, length); the source may lie inside this buffer.
    // A null source empties the buffer and gives -37 (UnexpectedFailure, logged);
    // -16 (Overflow) for a length beyond kMaxSize and -6 (OutOfMemory) without memory (both
    // logged, content unchanged).
    Status Assign(const void* data, size_t length) noexcept;

    // Appends a copy of (data, length); the source may lie inside this buffer.
    // -2 (InvalidParameter) for a null source, -37 (UnexpectedFailure) while read-only,
    // -16 (Overflow) when the total length would pass kMaxSize, -6 (OutOfMemory) without
    // memory; each logged, content unchanged.
    Status Append(const void* data, size_t length) noexcept;
    // Appends other's content (other may be this buffer).
    Status AppendBuffer(const Buffer& other) noexcept;

    // Sets the content length; new bytes are zero, and the bytes after the content (the
    // guard and whatever a shrink gives up) are zeroed again. -16 (Overflow) beyond kMaxSize,
    // -6 (OutOfMemory) without memory (both logged, content unchanged). Callers writing into
    // the new room must check the status.
    [[nodiscard]] Status Resize(size_t length) noexcept;
    // Resize for a caller that overwrites the new bytes before it reads them: they are left
    // as the allocator gave them (untouched, so a large room costs no page until it is
    // written); the guard after the content is zeroed as by Resize.
    [[nodiscard]] Status ResizeForOverwrite(size_t length) noexcept;

    // Makes room for a content of `length` bytes without changing the content; -16 (Overflow)
    // and -6 (OutOfMemory) as Resize.
    Status ReserveCapacity(size_t length) noexcept;

    // Zeroes every byte of the storage (with a wipe the compiler keeps), then empties.
    void Wipe() noexcept;

    void SetWipeOnDestroy(bool wipe) noexcept { wipeOnDestroy_ = wipe; }
    bool WipeOnDestroy() const noexcept { return wipeOnDestroy_; }
    void SetReadOnly(bool readOnly) noexcept { readOnly_ = readOnly; }
    bool IsReadOnly() const noexcept { return readOnly_; }

    // True when the content is not empty and its last byte is 0: the content carries its
    // own terminator.
    bool IsNulTerminated() const noexcept { return size_ != 0 && Data()[size_ - 1] == 0; }

    // Assign of other's content, then its side fields and both flags; nothing when other
    // is this buffer. The flags and side fields are taken only when the content was.
    Status Set(const Buffer& other) noexcept;

    // Same length and same bytes (flags and side fields are not compared).
    bool Equals(const Buffer& other) const noexcept;
    bool operator==(const Buffer& other) const noexcept { return Equals(other); }

    // Caller-defined data carried along with the content.
    std::array<uint8_t, 32>& SideField32() noexcept { return side32_; }
    const std::array<uint8_t, 32>& SideField32() const noexcept { return side32_; }
    std::array<uint8_t, 16>& SideField16() noexcept { return side16_; }
    const std::array<uint8_t, 16>& SideField16() const noexcept { return side16_; }

private:
    // Makes the heap block hold at least `needed` bytes (content and guard). When a new
    // block is made, the first `keep` bytes are copied into it and the old block is handed
    // back through `oldBlock`/`oldCapacity` for the caller to release once it no longer
    // reads from it (a source inside the old block stays valid until then).
    Status Grow(size_t needed, size_t keep, uint8_t** oldBlock, size_t* oldCapacity) noexcept;
    // Resize and ResizeForOverwrite: the new bytes zeroed or left alone.
    Status SetSize(size_t length, bool zeroNew) noexcept;
    // Frees a block, wiping it first when the wipe flag is set.
    void ReleaseBlock(uint8_t* block, size_t capacity) const noexcept;
    // Zeroes [from, to) of the storage; `to` must lie within it.
    void ZeroRange(size_t from, size_t to) noexcept;
    void CopyExtrasFrom(const Buffer& other) noexcept;

    uint8_t* data_ = nullptr;  // heap block, or null while the inline guard stands in
    size_t size_ = 0;
    size_t capacity_ = 0;  // bytes of the heap block, guard included
    std::array<uint8_t, 32> side32_{};
    std::array<uint8_t, 16> side16_{};
    bool readOnly_ = false;
    bool wipeOnDestroy_ = false;
    uint8_t inlineGuard_[kGuardSize] = {};
};

}  // namespace gardelin
