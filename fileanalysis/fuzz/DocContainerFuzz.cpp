// Fuzzes the unwrapping of macro documents: the kind decision over the raw bytes, the MHTML
// part and Word 2003 XML binData readers, the ActiveMime stream search and inflation, and
// the whole parse that follows. No crash, no read outside the input, bounded work; an
// inflated blob never exceeds its cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fileanalysis/DocInfo.h"
#include "foundation/Buffer.h"
#include "foundation/Compression.h"
#include "foundation/Memory.h"

using gardelin::Buffer;
using gardelin::DocInfo;
using gardelin::SharedHandle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > DocInfo::kMaxContentSize) return 0;
    const auto length = static_cast<uint32_t>(size);

    DocInfo::IsMhtml(data, length);
    DocInfo::IsWord2003Xml(data, length);

    Buffer text;
    (void)DocInfo::ExtractMhtmlPart(data, length, &text);
    (void)DocInfo::ExtractWordXmlBinData(data, length, &text);

    uint8_t* inflated = nullptr;
    uint32_t inflatedLength = 0;
    if (DocInfo::InflateActiveMime(data, length, &inflated, &inflatedLength) == 0 &&
        inflatedLength > DocInfo::kMaxInflatedSize) {
        std::abort();
    }
    gardelin::Compression::Free(inflated);

    // The whole parse, with the kind decided from the bytes and with each wrapping forced.
    for (int32_t kind = DocInfo::kKindUnknown; kind <= DocInfo::kKindWord2003Xml; ++kind) {
        DocInfo doc(gardelin::MakeShared<Buffer>(data, size), kind);
        float* features = nullptr;
        uint32_t count = 0;
        if (doc.ComputeFeatures(&features, &count) == 0 && count != DocInfo::kFeatureCount) std::abort();
        gardelin::Memory::Free(features);
    }
    return 0;
}
