// The growable write buffer and its append callback.
//
// The MessagePack packer of the value tree collects its output through WriteDataCallback
// with a WriteBuffer as its context; the signature matches msgpack-c's packer write
// callback. The owner starts the buffer as {nullptr, 0, 0} and frees `data` with
// Memory::Free after use. The callback keeps at least one zero byte free behind the used
// part, so the collected bytes can always be read as a zero-terminated text.
// A buffer is not thread-safe: one writer at a time.
#pragma once

#include <cstddef>

namespace gardelin {

struct WriteBuffer {
    char* data = nullptr;  // Memory::Alloc block of `capacity` bytes, or null
    size_t used = 0;       // bytes written so far
    size_t capacity = 0;   // bytes allocated
};

// Appends `length` bytes to the WriteBuffer behind `context`. When it has no data yet or
// the bytes do not fit with a zero byte to spare, the capacity grows by the larger of the
// length and 65,535 bytes (more when that still leaves no spare zero byte).
// Returns 0 on success, -1 on failure (logged: -37 (UnexpectedFailure) for a null context,
// null bytes or an inconsistent buffer, -16 (Overflow) when the size overflows,
// -6 (OutOfMemory) out of memory); a failure leaves the buffer unchanged.
int WriteDataCallback(void* context, const char* bytes, size_t length) noexcept;

}  // namespace gardelin
