// The zeroing allocator of the library's C-style routines (encoders, transcoders, hash
// and compression routines) and of callers that need raw zeroed buffers.
//
// Each block carries its size in a 16-byte header, so blocks stay 16-byte aligned.
// Buffers handed out through an out-parameter are freed by the caller with Memory::Free.
#pragma once

#include <cstddef>

namespace gardelin::Memory {

// A zeroed block; null (logged -2) for 0 bytes or a size that cannot be allocated with
// its header, null (logged -6) when memory runs out.
void* Alloc(size_t size) noexcept;

// Frees a block of Alloc; null is ignored.
void Free(void* pointer) noexcept;

// Resizes a block (null behaves as Alloc); bytes past the old size are zeroed. On failure
// the old block stays valid and null is returned. A size of 0 is allowed here.
void* Realloc(void* pointer, size_t size) noexcept;

// The size a block was allocated with; 0 for null.
size_t SizeOf(const void* pointer) noexcept;

}  // namespace gardelin::Memory
