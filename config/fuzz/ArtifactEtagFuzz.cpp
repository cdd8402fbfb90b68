// Fuzzes the entity-tag parse of an artifact server's response headers and the masking of
// server text for the log.
//
// The input is a raw response header block. The checks:
// - the parse ends, whatever the bytes hold (no crash, no read outside the bytes);
// - a tag found is 1 to kMaxEtagLength bytes without a quote or a control byte, and stands
//   between quotes in the input;
// - the masked text has the input's length and no byte from 0x80 up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/ArtifactManager.h"
#include "foundation/Buffer.h"

namespace gardelin {
namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void Run(const char* text, size_t size) {
    Buffer tag;
    if (Artifacts::ParseEtag(text, size, &tag) == Status::Success) {
        const std::string_view found = tag.View();
        Check(!found.empty() && found.size() <= Artifacts::kMaxEtagLength);
        for (const char c : found) {
            const auto byte = static_cast<unsigned char>(c);
            Check(c != '"' && byte >= 0x20 && byte != 0x7f);
        }
        Check(std::string_view(text, size).find("\"" + std::string(found) + "\"") != std::string_view::npos);
    }
    const std::string masked = Artifacts::MaskNonAscii(text, size);
    Check(masked.size() == size);
    for (const char c : masked) Check(static_cast<unsigned char>(c) < 0x80);
}

}  // namespace
}  // namespace gardelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gardelin::Run(reinterpret_cast<const char*>(data), size);
    return 0;
}
