// MsgpackOutputBuffer: the growing byte block into which the msgpack-c packer writes when
// an event record serialises itself.
//
// The bytes live in one block of Memory::Alloc (null while nothing was written). The
// buffer owns the block and frees it when destroyed; Release hands it to a caller, who
// then frees it with Memory::Free.
//
// Threading: one thread at a time; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gardelin {

struct MsgpackOutputBuffer {
    uint8_t* data = nullptr;  // block of Memory::Alloc, null when empty
    size_t used = 0;
    size_t capacity = 0;

    MsgpackOutputBuffer() = default;
    ~MsgpackOutputBuffer();
    MsgpackOutputBuffer(const MsgpackOutputBuffer&) = delete;
    MsgpackOutputBuffer& operator=(const MsgpackOutputBuffer&) = delete;
    MsgpackOutputBuffer(MsgpackOutputBuffer&& other) noexcept;
    MsgpackOutputBuffer& operator=(MsgpackOutputBuffer&& other) noexcept;

    // Hands the block to the caller (free it with Memory::Free) and empties the buffer.
    uint8_t* Release();
    // Frees the block and empties the buffer.
    void Clear();
};

namespace Msgpack {

// Appends the bytes: 0 on success, -1 on failure. A null buffer or null bytes log
// -37 (UnexpectedFailure). When there is no block yet, or the length is not below the free
// room, the block grows by the larger of the length and 65535 bytes (-6 (OutOfMemory) logged
// when memory runs out, -16 (Overflow) when the new capacity would overflow).
int WriteToBuffer(MsgpackOutputBuffer* buffer, const char* bytes, size_t length);

// The same with the msgpack-c packer's write callback signature
// (msgpack_packer_init(&packer, &outputBuffer, &Msgpack::PackerWrite)).
int PackerWrite(void* buffer, const char* bytes, size_t length);

}  // namespace Msgpack
}  // namespace gardelin
