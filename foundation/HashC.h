// Non-cryptographic hashes on raw bytes: MurmurHash3 x64 128-bit and FNV-1a 32-bit.
//
// Both are pure functions of the bytes, identical on every platform and build (little-
// endian block reads, as the reference algorithm defines them). Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/Status.h"

namespace gardelin::HashC {

// MurmurHash3, x64 128-bit variant, seed 0. *outFirst receives h1 and *outSecond h2 of the
// reference algorithm (the first and second little-endian halves of its 16-byte digest).
// -2 (InvalidParameter, logged) for null bytes or a missing out-parameter, even when length is
// 0.
Status Murmur3_128(const void* bytes, size_t length, uint64_t* outFirst, uint64_t* outSecond) noexcept;

// FNV-1a 32-bit: offset basis 0x811C9DC5, prime 16777619. No bytes give the basis.
// -2 (InvalidParameter, not logged) for null bytes or a missing out-parameter.
Status Fnv1a32(const void* bytes, size_t length, uint32_t* outHash) noexcept;

}  // namespace gardelin::HashC
