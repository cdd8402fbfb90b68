// Fuzzes model blobs: Classifier::Create must refuse what it cannot walk safely, and a
// classifier it makes must score vectors of any length, whole strides or not, without
// reading outside the model or the values and with a score between 0 and 1.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>

#include "fileanalysis/Classifier.h"

namespace {

void Check(const uint8_t* data, size_t size, uint32_t stride) {
    gardelin::ClassifierObject* classifier = gardelin::Classifier::Create(data, size, "fuzz", 4, "0.0.0", 5, stride);
    if (classifier == nullptr) return;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Zeros and NaN (missing), values on both sides of typical thresholds, and a length
    // that is not a multiple of the stride.
    const float values[] = {0.0f, 1.0f, -1.0f, 0.5f, nan, 1e30f, -0.0f, 3.0f, 2.0f, -1e-30f, 7.0f};
    for (uint32_t count : {1u, 3u, 7u, 11u}) {
        float score = -1.0f;
        if (gardelin::Classifier::Evaluate(classifier, values, count, &score) != 0) std::abort();
        if (!(score >= 0.0f && score <= 1.0f)) std::abort();
    }
    gardelin::Classifier::Destroy(classifier);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Check(data, size, 0);
    Check(data, size, 3);
    return 0;
}
