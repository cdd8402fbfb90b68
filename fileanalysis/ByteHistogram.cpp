#include "fileanalysis/ByteHistogram.h"

#include <cmath>
#include <cstring>

#include "foundation/Logging.h"
#include "foundation/Memory.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "ByteHistogram";

// Four tables of u32 counters, one per byte lane of a word: consecutive equal bytes then
// land in different tables, so an increment never waits for the one before it. A block is
// short enough that no u32 counter can wrap.
constexpr size_t kLanes = 4;
constexpr size_t kBlock = size_t{1} << 30;

void CountBlock(const uint8_t* data, size_t length, uint32_t (*lanes)[ByteHistogram::kBinCount]) noexcept {
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        ++lanes[0][word & 0xFF];
        ++lanes[1][(word >> 8) & 0xFF];
        ++lanes[2][(word >> 16) & 0xFF];
        ++lanes[3][(word >> 24) & 0xFF];
        ++lanes[0][(word >> 32) & 0xFF];
        ++lanes[1][(word >> 40) & 0xFF];
        ++lanes[2][(word >> 48) & 0xFF];
        ++lanes[3][word >> 56];
    }
    for (; i < length; ++i) ++lanes[0][data[i]];
}

}  // namespace

void ByteHistogram::AddCounts(const uint8_t* data, size_t length, uint64_t counts[kBinCount]) noexcept {
    uint32_t lanes[kLanes][kBinCount];
    while (length > 0) {
        const size_t block = length < kBlock ? length : kBlock;
        std::memset(lanes, 0, sizeof lanes);
        CountBlock(data, block, lanes);
        for (uint32_t value = 0; value < kBinCount; ++value) {
            counts[value] += uint64_t{lanes[0][value]} + lanes[1][value] + lanes[2][value] + lanes[3][value];
        }
        data += block;
        length -= block;
    }
}

Status ByteHistogram::Compute(const uint8_t* data, uint32_t length, uint64_t** histogram, uint32_t* binCount) {
    if (data == nullptr || length == 0 || histogram == nullptr || binCount == nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    if (*histogram != nullptr) {
        AddCounts(data, length, *histogram);
        return Status::Success;
    }
    auto* bins = static_cast<uint64_t*>(Memory::Alloc(kBinCount * sizeof(uint64_t)));
    if (bins == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    AddCounts(data, length, bins);
    *histogram = bins;
    *binCount = kBinCount;
    return Status::Success;
}

Status SlidingEntropy::Compute(const uint8_t* data, uint32_t start, uint32_t end, double* entropy) {
    if (data == nullptr || entropy == nullptr || end < start) return GLOG_FAIL(Status::InvalidParameter);
    if (start == end) {
        *entropy = 0.0;
        return Status::Success;
    }
    uint64_t counts[ByteHistogram::kBinCount] = {};
    ByteHistogram::AddCounts(data + start, end - start, counts);
    // Summed in ascending byte order so that the result is the same on every run.
    const double n = static_cast<double>(end - start);
    double h = 0.0;
    for (uint32_t value = 0; value < ByteHistogram::kBinCount; ++value) {
        const double p = static_cast<double>(counts[value]) / n;
        if (p > 0.0) h -= p * std::log2(p);
    }
    *entropy = h;
    return Status::Success;
}

}  // namespace gardelin
