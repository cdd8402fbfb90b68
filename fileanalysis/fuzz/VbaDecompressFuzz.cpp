// Fuzzes the VBA decompression of a CompressedContainer: no crash, no read outside the
// input, and never more output than the per-document budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fileanalysis/DocInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gardelin::DocInfo doc;
    gardelin::Buffer out;
    if (doc.Decompress(gardelin::Buffer(data, size), &out) == gardelin::Status::Success &&
        out.Size() > gardelin::DocInfo::kMaxDecodedBytes) {
        std::abort();
    }
    return 0;
}
