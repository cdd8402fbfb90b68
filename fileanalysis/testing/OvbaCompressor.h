// OvbaCompressor: the VBA compression of a CompressedContainer, for the tests of the
// document readers: a signature byte, then one chunk per 4096 bytes of input, each
// compressed with copy tokens (matches of 3 bytes or more within the chunk) or, when that
// would not be smaller, stored raw.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace gardelin::testing {

class OvbaCompressor {
public:
    static std::vector<uint8_t> Compress(std::span<const uint8_t> input);
    static std::vector<uint8_t> Compress(std::string_view input) {
        return Compress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    }
};

}  // namespace gardelin::testing
