#include "foundation/UniqueId.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Clock.h"

namespace gardelin::UniqueId {

namespace {

uint64_t RandomPart() noexcept {
    uint8_t bytes[8] = {};
    size_t filled = 0;
    while (filled < sizeof(bytes)) {
        const ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        filled += static_cast<size_t>(got);
    }
    uint64_t random = 0;
    for (size_t i = 0; i < sizeof(bytes); ++i) random |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    if (filled < sizeof(bytes)) {
        // No kernel randomness (a sandbox without getrandom): the monotonic clock still
        // tells two processes of the same second apart.
        random ^= static_cast<uint64_t>(Platform::MonotonicNowNs());
    }
    const uint64_t first = static_cast<uint32_t>(std::rand());
    const uint64_t second = static_cast<uint32_t>(std::rand());
    return random ^ ((first << 32) | second);
}

uint32_t NowSeconds() noexcept {
    return static_cast<uint32_t>(static_cast<uint64_t>(Platform::WallNowNs() / 1000000000LL));
}

Generator& ProcessGenerator() noexcept {
    static Generator generator;
    return generator;
}

// Made during static construction, as early as any other static object may ask for an id.
[[maybe_unused]] Generator& g_made = ProcessGenerator();

}  // namespace

Generator::Generator() noexcept : Generator(NowSeconds(), RandomPart()) {}

Generator::Generator(uint32_t creationSeconds, uint64_t random) noexcept {
    for (int i = 0; i < 4; ++i) prefix_[i] = static_cast<uint8_t>(creationSeconds >> (24 - 8 * i));
    // The random part is stored as its little-endian bytes.
    for (int i = 0; i < 8; ++i) prefix_[4 + i] = static_cast<uint8_t>(random >> (8 * i));
}

void Generator::Generate(std::string* out) noexcept {
    if (out == nullptr) return;
    const uint64_t counter = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
    uint8_t bytes[18];
    for (int i = 0; i < 12; ++i) bytes[i] = prefix_[i];
    for (int i = 0; i < 6; ++i) bytes[12 + i] = static_cast<uint8_t>(counter >> (40 - 8 * i));
    char text[kLength];
    for (int group = 0; group < 6; ++group) {
        const uint32_t bits = (static_cast<uint32_t>(bytes[3 * group]) << 16) |
                              (static_cast<uint32_t>(bytes[3 * group + 1]) << 8) | bytes[3 * group + 2];
        for (int k = 0; k < 4; ++k) text[4 * group + k] = kAlphabet[(bits >> (18 - 6 * k)) & 0x3f];
    }
    out->assign(text, kLength);
}

void Generate(std::string* out) noexcept {
    ProcessGenerator().Generate(out);
}

}  // namespace gardelin::UniqueId
