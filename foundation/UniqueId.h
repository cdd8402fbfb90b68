// UniqueId: the 24-character ids that every event, alert, file-score event and quarantine
// record carries.
//
// An id is 18 bytes written as 24 characters of the ascending alphabet
// "+/0-9A-Za-z" (6 bits each, most significant first, no padding):
//   4 bytes  the generator's creation time (low 32 bits of the seconds since 1970, big-endian)
//   8 bytes  random, drawn once when the generator is made
//   6 bytes  the low 48 bits of a counter advanced for every id (big-endian); the first is 1
// Within one generator every id is new and sorts (byte-wise) after all earlier ones, from
// any thread and whatever the wall clock does after the generator was made; the first 16
// characters are the same for all of them. Ids of generators made in later seconds sort
// after those of earlier ones, whatever their counters.
//
// The process has one generator, made during static construction; other generators exist
// for tests. Generate is lock-free and may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace gardelin::UniqueId {

inline constexpr size_t kLength = 24;
inline constexpr char kAlphabet[] = "+/0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

class Generator {
public:
    // Creation time from the wall clock (platform/Clock.h), random part from the kernel's
    // generator mixed with the C library's rand.
    Generator() noexcept;
    // A generator with a chosen creation time and random part.
    Generator(uint32_t creationSeconds, uint64_t random) noexcept;
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;

    // The next id into *out (replaced); a null out is ignored.
    void Generate(std::string* out) noexcept;

private:
    uint8_t prefix_[12] = {};
    std::atomic<uint64_t> counter_{0};
};

// The next id of the process's generator; never fails.
void Generate(std::string* out) noexcept;

}  // namespace gardelin::UniqueId
