// Fuzzes the quick look at bulk answers against the full parse it stands in for.
//
// The input is the answer's text. The checks: no crash and no read outside the text (the
// input is copied to an allocation of its exact size, so a read past it is caught), and a
// verdict of "all created" only where Map::FromJson takes the text and its "errors" reads
// false, i.e. where the consumer decided the same before the scan existed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "datamodel/Map.h"
#include "outputs/BulkAnswerScan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(copy.get(), data, size);
    const std::string_view text(copy.get(), size);
    if (gardelin::BulkAnswerScan::Scan(text) != gardelin::BulkAnswerScan::Verdict::AllCreated) return 0;
    gardelin::Map parsed;
    bool errors = true;
    if (parsed.FromJson(text) != gardelin::Status::Success ||
        parsed.GetBool("errors", &errors) != gardelin::Status::Success || errors) {
        std::abort();
    }
    return 0;
}
