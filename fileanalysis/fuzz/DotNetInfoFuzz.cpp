// Fuzzes the .NET metadata reader over whole images: no crash, no read outside the bytes,
// and whatever the parse kept gives a feature block or a clean refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fileanalysis/DotNetInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gardelin::DotNetInfo info;
    (void)info.Parse(data, size);
    float features[gardelin::DotNetInfo::kFeatureCount];
    const gardelin::Status status = info.GetFeatures(features);
    if (status != gardelin::Status::Success && status != gardelin::Status::InvalidState) std::abort();
    if (info.StrongNameSignature().Size() > gardelin::DotNetInfo::kMaxStrongNameSignature) std::abort();
    if (info.TypeRefNames().size() > gardelin::DotNetInfo::kMaxTypeNames) std::abort();
    // A copy of the record stands alone: it holds no pointer into the parsed bytes.
    gardelin::DotNetInfo copy = info;
    if (copy.GetFeatures(features) != status) std::abort();
    return 0;
}
