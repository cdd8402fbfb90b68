// Fuzzes the field extraction of API events (Msgpack::ExtractFields), which walks a
// MessagePack map from outside without building a tree.
//
// The input is the event bytes. The walk runs twice, with every output and with none; the
// checks: the status is one the extraction documents, both runs agree, the count is
// written only on success and never exceeds the top-level map's entry count, and only
// chosen keys are collected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "datamodel/MsgpackExtract.h"
#include "foundation/Status.h"

namespace gardelin {
namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// The top-level map's entry count when the input starts with a complete map header.
bool TopLevelCount(const uint8_t* data, size_t size, uint64_t* count) {
    if (size == 0) return false;
    const uint8_t marker = data[0];
    if (marker >= 0x80 && marker <= 0x8f) {
        *count = marker & 0x0fu;
        return true;
    }
    if (marker == 0xde && size >= 3) {
        *count = (uint64_t{data[1]} << 8) | data[2];
        return true;
    }
    if (marker == 0xdf && size >= 5) {
        *count = (uint64_t{data[1]} << 24) | (uint64_t{data[2]} << 16) | (uint64_t{data[3]} << 8) | data[4];
        return true;
    }
    return false;
}

}  // namespace
}  // namespace gardelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gardelin;

    static const Msgpack::KeySet excluded{"excluded", "a", "process_name"};
    static const Msgpack::KeySet collected{"acting_process_id", "target_process_id", "a", "b", ""};

    constexpr uint32_t kUntouched = 0xdeadbeef;
    uint32_t kept = kUntouched;
    Msgpack::IntegerValues integers;
    Msgpack::StringValues strings;
    const Status status =
        Msgpack::ExtractFields(&kept, data, size, excluded, &collected, &integers, &strings);
    Check(status == Status::Success || status == Status::MsgpackStateInvalid || status == Status::TooBig ||
          status == Status::UnexpectedFailure);

    uint32_t bare = kUntouched;
    const Status bareStatus = Msgpack::ExtractFields(&bare, data, size, excluded, nullptr, nullptr, nullptr);
    Check(bareStatus == status);
    Check(bare == kept);

    if (status != Status::Success || size == 0) {
        Check(kept == kUntouched);
    } else {
        uint64_t entries = 0;
        Check(TopLevelCount(data, size, &entries));
        Check(kept <= entries);
    }
    for (const auto& [key, value] : integers) Check(collected.count(key) == 1);
    for (const auto& [key, value] : strings) Check(collected.count(key) == 1);
    return 0;
}
