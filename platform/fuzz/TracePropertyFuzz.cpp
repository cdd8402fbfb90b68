// Fuzzes the formatting of one event property from a provider's payload: the input type,
// out type, fixed length and pointer size come from the first five bytes, the payload is
// the rest. No crash, no read outside the payload, only the documented results, and a
// success never consumes more bytes than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/LastError.h"
#include "platform/TraceSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const auto inType = static_cast<uint16_t>(data[0] % 24);  // every input type and a few unknown
    const uint16_t outType = data[1];
    const auto length = static_cast<uint16_t>(data[2] | (data[3] << 8));
    const uint32_t pointerSize = data[4] & 0x0F;
    const uint8_t* payload = data + 5;
    const size_t payloadSize = size - 5;
    std::u16string text;
    size_t consumed = 0;
    const gardelin::Platform::ErrorCode result = gardelin::Platform::Trace::FormatProperty(
        inType, outType, length, pointerSize, payloadSize ? payload : nullptr, payloadSize, &text, &consumed);
    if (result != 0 && result != gardelin::Platform::kErrorInvalidParameter &&
        result != gardelin::Platform::kErrorInsufficientBuffer)
        std::abort();
    if (result == 0 && consumed > payloadSize) std::abort();
    return 0;
}
