#include "foundation/HashC.h"

#include <cstring>

#include "foundation/Logging.h"

namespace gardelin::HashC {

namespace {

constexpr char kLogSource[] = "HashC";

constexpr uint64_t kC1 = 0x87c37b91114253d5ULL;
constexpr uint64_t kC2 = 0x4cf5ad432745937fULL;

inline uint64_t Rotl64(uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}

// Blocks are read as little-endian words whatever the host, so the hash is the same
// everywhere (and unaligned input is fine).
inline uint64_t ReadLe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline uint64_t Fmix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

}  // namespace

Status Murmur3_128(const void* bytes, size_t length, uint64_t* outFirst, uint64_t* outSecond) noexcept {
    if (!bytes || !outFirst || !outSecond) return GLOG_FAIL(Status::InvalidParameter);
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    const size_t blocks = length / 16;
    uint64_t h1 = 0;  // seed 0
    uint64_t h2 = 0;

    for (size_t i = 0; i < blocks; ++i) {
        uint64_t k1 = ReadLe64(data + i * 16);
        uint64_t k2 = ReadLe64(data + i * 16 + 8);

        k1 *= kC1;
        k1 = Rotl64(k1, 31);
        k1 *= kC2;
        h1 ^= k1;
        h1 = Rotl64(h1, 27);
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729;

        k2 *= kC2;
        k2 = Rotl64(k2, 33);
        k2 *= kC1;
        h2 ^= k2;
        h2 = Rotl64(h2, 31);
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5;
    }

    const uint8_t* tail = data + blocks * 16;
    const size_t rest = length & 15;
    uint64_t k1 = 0;
    uint64_t k2 = 0;
    for (size_t i = rest; i > 8; --i) k2 = (k2 << 8) | tail[i - 1];
    if (rest > 8) {
        k2 *= kC2;
        k2 = Rotl64(k2, 33);
        k2 *= kC1;
        h2 ^= k2;
    }
    for (size_t i = rest < 8 ? rest : 8; i > 0; --i) k1 = (k1 << 8) | tail[i - 1];
    if (rest > 0) {
        k1 *= kC1;
        k1 = Rotl64(k1, 31);
        k1 *= kC2;
        h1 ^= k1;
    }

    h1 ^= static_cast<uint64_t>(length);
    h2 ^= static_cast<uint64_t>(length);
    h1 += h2;
    h2 += h1;
    h1 = Fmix64(h1);
    h2 = Fmix64(h2);
    h1 += h2;
    h2 += h1;

    *outFirst = h1;
    *outSecond = h2;
    return Status::Success;
}

Status Fnv1a32(const void* bytes, size_t length, uint32_t* outHash) noexcept {
    // Hot path of feature extraction: a null pointer is answered without a log line.
    if (!bytes || !outHash) return Status::InvalidParameter;
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    uint32_t hash = 0x811C9DC5u;
    for (size_t i = 0; i < length; ++i) {
        hash ^= data[i];
        hash *= 0x01000193u;
    }
    *outHash = hash;
    return Status::Success;
}

}  // namespace gardelin::HashC
