// Fuzzes the PE feature extraction: a Features parse of the bytes (with model rules
// installed, so the scan's hits reach the slots) and the 3,177 parsed members built from
// whatever the parse kept. No crash, no read outside the bytes, and every member is a
// finite number. The parse has the small budget of the PE parser's own target (256 KiB beyond
// the image, 1 s), which hostile tables reach within milliseconds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fileanalysis/PeFeatures.h"
#include "fileanalysis/PeInfo.h"
#include "fileanalysis/YaraLib.h"

namespace {

bool InstallModelRules() {
    using namespace gardelin;
    if (YaraLib::Create() != Status::Success) return false;
    std::string ngrams;
    std::string strings;
    if (PeFeatures::BuildNgramRules("TVo=\nkJCQkA==\nAAAAAAAA\n", 0, &ngrams) != Status::Success) return false;
    if (PeFeatures::BuildBadStringRules(256, &strings) != Status::Success) return false;
    const std::string source = ngrams + strings;
    return YaraLib::Get()->AddRules(source.c_str(), PeInfo::kModelRuleSet, "model") == Status::Success;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gardelin;
    static const bool ready = InstallModelRules();
    if (!ready) std::abort();
    if (size > (1u << 20)) return 0;

    PeInfo info;
    info.SetParseBudget(256u << 10, 1000);
    (void)PeInfo::ParseBuffer(data, static_cast<uint32_t>(size), &info, PeParseOptions::Features, false);
    std::vector<float> values(PeFeatures::kParsedCount, 0.0f);
    (void)PeFeatures::ExtractFeatures(&info, values.data(), PeFeatures::kParsedCount);
    for (float value : values) {
        if (!std::isfinite(value)) std::abort();
    }
    // A copy extracts the same members.
    PeInfo copy(info);
    std::vector<float> again(PeFeatures::kParsedCount, 0.0f);
    (void)PeFeatures::ExtractFeatures(&copy, again.data(), PeFeatures::kParsedCount);
    if (again != values) std::abort();
    return 0;
}
