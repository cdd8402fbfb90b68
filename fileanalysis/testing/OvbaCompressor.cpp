#include "fileanalysis/testing/OvbaCompressor.h"

#include <algorithm>
#include <bit>

namespace gardelin::testing {

namespace {

constexpr size_t kChunk = 4096;

void PutU16(std::vector<uint8_t>* out, size_t at, uint16_t value) {
    (*out)[at] = static_cast<uint8_t>(value & 0xFF);
    (*out)[at + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

std::vector<uint8_t> OvbaCompressor::Compress(std::span<const uint8_t> input) {
    std::vector<uint8_t> out{0x01};
    for (size_t chunkStart = 0; chunkStart < input.size(); chunkStart += kChunk) {
        const std::span<const uint8_t> chunk = input.subspan(chunkStart, std::min(kChunk, input.size() - chunkStart));
        const size_t headerAt = out.size();
        out.resize(out.size() + 2);
        size_t d = 0;
        while (d < chunk.size()) {
            const size_t flagAt = out.size();
            out.push_back(0);
            uint8_t flags = 0;
            for (int bit = 0; bit < 8 && d < chunk.size(); ++bit) {
                const unsigned bitCount = d <= 16 ? 4U : static_cast<unsigned>(std::bit_width(d - 1));
                const size_t maxLength = (0xFFFFU >> bitCount) + 3;
                const size_t maxOffset = size_t{1} << (16 - bitCount);
                size_t bestLength = 0;
                size_t bestOffset = 0;
                for (size_t offset = 1; offset <= d && offset <= maxOffset; ++offset) {
                    size_t length = 0;
                    while (d + length < chunk.size() && length < maxLength &&
                           chunk[d - offset + length] == chunk[d + length]) {
                        ++length;
                    }
                    if (length > bestLength) {
                        bestLength = length;
                        bestOffset = offset;
                        if (length == maxLength || d + length == chunk.size()) break;
                    }
                }
                if (bestLength >= 3) {
                    const uint16_t token =
                        static_cast<uint16_t>(((bestOffset - 1) << (16 - bitCount)) | (bestLength - 3));
                    out.push_back(static_cast<uint8_t>(token & 0xFF));
                    out.push_back(static_cast<uint8_t>(token >> 8));
                    flags = static_cast<uint8_t>(flags | (1U << bit));
                    d += bestLength;
                } else {
                    out.push_back(chunk[d++]);
                }
            }
            out[flagAt] = flags;
        }
        const size_t compressedSize = out.size() - headerAt;
        if (compressedSize > kChunk + 2) {
            // Not worth compressing: a raw chunk of 4096 bytes (zero-filled at the end).
            out.resize(headerAt + 2);
            out.insert(out.end(), chunk.begin(), chunk.end());
            out.resize(headerAt + 2 + kChunk, 0);
            PutU16(&out, headerAt, 0x3FFF);
        } else {
            PutU16(&out, headerAt, static_cast<uint16_t>(0xB000 | (compressedSize - 3)));
        }
    }
    return out;
}

}  // namespace gardelin::testing
