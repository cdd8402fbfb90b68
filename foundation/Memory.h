// The zeroing allocator of the library's C-style routines (encoders, transcoders, hash
// and compression routines) and of callers that need raw zeroed buffers.
//
// Each block carries its size in a 16-byte header, so blocks stay 16-byte aligned.
// Buffers handed out through an out-parameter are freed by the caller with Memory::Free.
#pragma once

#include <cstddef>

#include "foundation/Status.h"

namespace gardelin::Memory {

// The C library allocator's thresholds, as TuneAllocator sets them: blocks below
// kMmapThreshold come from the heap rather than mappings of their own, and free memory at the
// top of a heap is returned to the kernel only beyond kTrimThreshold.
constexpr size_t kMmapThreshold = size_t{16} << 20;
constexpr size_t kTrimThreshold = size_t{32} << 20;

// Tunes the C library allocator once, at program start (before other threads): large blocks
// (documents of a few MiB being written, a parse's arena) are kept in the heap when freed
// instead of being unmapped or trimmed and faulted in afresh by the next allocation of the
// same size, so that writing a large document into a fresh string costs what writing it into
// a reused one does. The price is up to kTrimThreshold of free memory kept per heap.
// ExternalFailure when the allocator refuses a setting (it keeps its own default for that one);
// under AddressSanitizer, whose allocator has no such settings, nothing is done.
[[nodiscard]] Status TuneAllocator() noexcept;

// A zeroed block; null (logged -2 (InvalidParameter)) for 0 bytes or a size that cannot be
// allocated with its header, null (logged -6 (OutOfMemory)) when memory runs out.
void* Alloc(size_t size) noexcept;

// Frees a block of Alloc; null is ignored.
void Free(void* pointer) noexcept;

// Resizes a block (null behaves as Alloc); bytes past the old size are zeroed. On failure
// the old block stays valid and null is returned. A size of 0 is allowed here.
void* Realloc(void* pointer, size_t size) noexcept;

// The size a block was allocated with; 0 for null.
size_t SizeOf(const void* pointer) noexcept;

}  // namespace gardelin::Memory
