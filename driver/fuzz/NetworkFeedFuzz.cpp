// Fuzzes what the network feed takes from outside: the kernel program's records (decoded
// with their payload) and the HTTP request-head test over a segment's bytes, the record's
// payload and the input as a whole. No crash, no read outside the bytes, and a head found
// lies within the segment and ends with its blank line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "driver/NetworkState.h"
#include "driver/kernel/LinuxNetworkFeed.h"

namespace {

void CheckHead(std::span<const uint8_t> segment) {
    const size_t head = gardelin::driver::HttpRequestHeadLength(segment);
    if (head == 0) return;
    if (head < 4 || head > segment.size() || std::memcmp(segment.data() + head - 4, "\r\n\r\n", 4) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    CheckHead(bytes);
    const auto record = gardelin::driver::kernel::ParseNetworkFeedRecord(bytes);
    if (record) {
        const auto* end = data + size;
        if (record->data.size() > gardelin::driver::kernel::kNetworkFeedDataRoom ||
            (!record->data.empty() && (record->data.data() < data || record->data.data() + record->data.size() > end))) {
            std::abort();
        }
        CheckHead(record->data);
    }
    return 0;
}
