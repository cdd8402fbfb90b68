// ByteHistogram and SlidingEntropy: two numbers of the malware model's features, the
// byte-value histogram and the Shannon entropy of a byte range.
//
// Both are plain functions over caller-owned memory: no global state, safe on any thread.
// A histogram is one block of 256 u64 bins (2,048 bytes) from Memory::Alloc, zero-filled,
// that the caller releases with Memory::Free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/Status.h"

namespace gardelin {

namespace ByteHistogram {

inline constexpr uint32_t kBinCount = 256;

// Counts the bytes of data[0, length) into the histogram, bin i counting value i.
// When *histogram is null a new zeroed histogram is made (-6 (OutOfMemory) when memory runs
// out), filled and handed out with *binCount = 256; when it holds one already, the bytes are
// added to its bins and *binCount is left as it is. -2 (InvalidParameter) for null data, a
// zero length or a null histogram or count pointer. Failures are logged; the outputs are then
// untouched.
Status Compute(const uint8_t* data, uint32_t length, uint64_t** histogram, uint32_t* binCount);

// Adds the counts of the bytes of data[0, length) to counts[0..255]. Each counter must be
// able to take `length` more without wrapping. The counting core of Compute and of the
// entropy; no checks.
void AddCounts(const uint8_t* data, size_t length, uint64_t counts[kBinCount]) noexcept;

}  // namespace ByteHistogram

namespace SlidingEntropy {

// The Shannon entropy, in bits per byte (0 to 8), of the bytes data[start, end); 0 for an
// empty range. The caller guarantees that the range lies inside its buffer.
// -2 (InvalidParameter, logged) for null data, a null output or end below start; *entropy is
// then untouched.
Status Compute(const uint8_t* data, uint32_t start, uint32_t end, double* entropy);

}  // namespace SlidingEntropy

}  // namespace gardelin
