// Fuzzes the lexical scan of decoded macro sources and the keyword count that follows it:
// no crash, no read or write outside the text, and the text keeps its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fileanalysis/DocInfo.h"
#include "foundation/Memory.h"

using gardelin::DocInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1U << 20)) return 0;
    // An exact-size copy, so that any read past the text is caught; the keyword count
    // reads up to a zero byte and gets its own terminated copy, as the decoder gives it.
    std::vector<char> text(data, data + size);
    DocInfo doc;
    doc.ScanSource(text.data(), static_cast<uint32_t>(text.size()));
    text.push_back('\0');
    doc.CountKeywords(text.data());
    if (text.size() != size + 1) std::abort();

    doc.Summarise();
    float* features = nullptr;
    uint32_t count = 0;
    if (doc.BuildFeatureVector(&features, &count) != 0 || count != DocInfo::kFeatureCount) std::abort();
    gardelin::Memory::Free(features);
    return 0;
}
