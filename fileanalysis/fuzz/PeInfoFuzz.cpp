// Fuzzes the PE image parser over an image in memory, at the Full and the Features depth
// (without a YARA engine the Features parse ends at its scan, after the Rich header and
// the entry-point histogram): no crash, no read outside the bytes, a copy of the record
// and its import hash always possible, and what it keeps within its budget. The budget's
// fixed part is 256 KiB and its time 1 s: images whose tables repeat one text reach it within
// a few milliseconds, so the fuzzer spends its time on new shapes rather than on long walks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fileanalysis/PeInfo.h"

namespace {

constexpr uint64_t kFuzzBudgetBytes = 256u << 10;
constexpr uint64_t kFuzzBudgetMilliseconds = 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gardelin;
    if (size > 0x1000000) return 0;
    for (const int32_t options : {PeParseOptions::Full, PeParseOptions::Features}) {
        PeInfo info;
        info.SetParseBudget(kFuzzBudgetBytes, kFuzzBudgetMilliseconds);
        (void)PeInfo::ParseBuffer(data, static_cast<uint32_t>(size), &info, options, false);
        if (info.sections.size() > 2048 || info.importHashEntries.size() > 262144) std::abort();
        // What a parse keeps stays within its budget, whatever the tables repeat.
        if (info.ParseBytesSpent() > info.ParseBytesAllowed()) std::abort();
        PeInfo copy(info);
        std::string hash;
        if (PeInfo::ComputeImpHash(copy.importHashEntries, &hash) != Status::Success || hash.size() != 32)
            std::abort();
    }
    return 0;
}
