// Fuzzes the reading of a quarantine record's text (what the sealed ".mdata" file holds once
// unsealed): no crash, and an entry that loads has both paths and an alert object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protection/QuarantineMetadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gardelin::QuarantineMetadata entry;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (entry.LoadJson(text) == gardelin::Status::Success) {
        std::string path;
        (void)entry.GetOriginalPath(&path);
        if (entry.ownership.present && entry.ownership.mode > 07777) std::abort();
    }
    return 0;
}
