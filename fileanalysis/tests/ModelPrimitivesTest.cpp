// The malware model's primitives: byte histogram, entropy and the tree-ensemble
// classifier, against known answers, and the model blobs the classifier must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fileanalysis/ByteHistogram.h"
#include "fileanalysis/Classifier.h"
#include "fileanalysis/testing/ModelBlob.h"
#include "foundation/Memory.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::Leaf;
using testing::ModelBlob;
using testing::ModelTree;
using testing::OneLeafModel;
using testing::OneSplitModel;
using testing::Split;

constexpr char kIdentifier[] = "test-model";
constexpr char kVersion[] = "1.2.3";

ClassifierObject* Make(const std::string& blob, uint32_t stride) {
    return Classifier::Create(blob.data(), blob.size(), kIdentifier, sizeof kIdentifier - 1, kVersion,
                              sizeof kVersion - 1, stride);
}

float Score(const std::string& blob, uint32_t stride, const std::vector<float>& values) {
    ClassifierObject* classifier = Make(blob, stride);
    EXPECT_NE(classifier, nullptr);
    if (classifier == nullptr) return -1.0f;
    float score = -1.0f;
    EXPECT_EQ(Classifier::Evaluate(classifier, values.data(), static_cast<uint32_t>(values.size()), &score),
              Status::Success);
    Classifier::Destroy(classifier);
    return score;
}

float Logistic(float margin) {
    return static_cast<float>(1.0 / (static_cast<double>(static_cast<float>(std::exp(-static_cast<double>(margin)))) + 1.0));
}

TEST(ByteHistogramTest, CountsEachByteValueAndAddsToAHistogramItIsGiven) {
    const uint8_t data[] = {0x00, 0x00, 0xFF, 0x41};
    uint64_t* histogram = nullptr;
    uint32_t bins = 0;
    ASSERT_EQ(ByteHistogram::Compute(data, sizeof data, &histogram, &bins), Status::Success);
    ASSERT_NE(histogram, nullptr);
    EXPECT_EQ(bins, 256u);
    EXPECT_EQ(Memory::SizeOf(histogram), 2048u);
    for (uint32_t value = 0; value < 256; ++value) {
        const uint64_t expected = value == 0 ? 2 : (value == 0x41 || value == 0xFF) ? 1 : 0;
        EXPECT_EQ(histogram[value], expected) << value;
    }
    // The same data again doubles those bins; the count is the caller's and stays.
    bins = 7;
    uint64_t* same = histogram;
    ASSERT_EQ(ByteHistogram::Compute(data, sizeof data, &histogram, &bins), Status::Success);
    EXPECT_EQ(histogram, same);
    EXPECT_EQ(bins, 7u);
    EXPECT_EQ(histogram[0], 4u);
    EXPECT_EQ(histogram[0x41], 2u);
    EXPECT_EQ(histogram[0xFF], 2u);
    EXPECT_EQ(histogram[1], 0u);
    Memory::Free(histogram);
}

TEST(ByteHistogramTest, MatchesAPlainCountOverLongAndUnalignedRanges) {
    // Runs of one value and every value at every lane position, with a tail that is not a
    // whole word, read from an odd start.
    std::vector<uint8_t> data(4099);
    uint32_t state = 12345;
    for (size_t i = 0; i < data.size(); ++i) {
        state = state * 1103515245u + 12345u;
        data[i] = i < 1000 ? 0xAB : static_cast<uint8_t>(state >> 24);
    }
    uint64_t expected[256] = {};
    for (size_t i = 1; i < data.size(); ++i) ++expected[data[i]];
    uint64_t* histogram = nullptr;
    uint32_t bins = 0;
    ASSERT_EQ(ByteHistogram::Compute(data.data() + 1, static_cast<uint32_t>(data.size() - 1), &histogram, &bins),
              Status::Success);
    EXPECT_EQ(std::memcmp(histogram, expected, sizeof expected), 0);
    Memory::Free(histogram);
}

TEST(ByteHistogramTest, RefusesMissingArgumentsAndLeavesOutputsAlone) {
    const uint8_t data[] = {1, 2, 3};
    uint64_t* histogram = nullptr;
    uint32_t bins = 99;
    testing::LogCapture log;
    EXPECT_EQ(ByteHistogram::Compute(nullptr, 3, &histogram, &bins), Status::InvalidParameter);
    EXPECT_EQ(ByteHistogram::Compute(data, 0, &histogram, &bins), Status::InvalidParameter);
    EXPECT_EQ(ByteHistogram::Compute(data, 3, nullptr, &bins), Status::InvalidParameter);
    EXPECT_EQ(ByteHistogram::Compute(data, 3, &histogram, nullptr), Status::InvalidParameter);
    EXPECT_EQ(histogram, nullptr);
    EXPECT_EQ(bins, 99u);
    EXPECT_EQ(log.Count("Function returned error status (Invalid parameter)"), 4u);
}

TEST(SlidingEntropyTest, KnownAnswers) {
    std::vector<uint8_t> everyValue(256);
    for (int i = 0; i < 256; ++i) everyValue[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> run(1000, 0x7E);
    const std::vector<uint8_t> twoValues = {0x00, 0xFF};
    // 16 leading bytes that the range leaves out.
    std::vector<uint8_t> offset(16, 0x00);
    offset.insert(offset.end(), twoValues.begin(), twoValues.end());
    struct Case {
        const char* name;
        const std::vector<uint8_t>* data;
        uint32_t start;
        uint32_t end;
        double entropy;
    } cases[] = {
        {"every value once", &everyValue, 0, 256, 8.0},
        {"one repeated byte", &run, 0, 1000, 0.0},
        {"00 FF", &twoValues, 0, 2, 1.0},
        {"empty range", &twoValues, 1, 1, 0.0},
        {"range inside a buffer", &offset, 16, 18, 1.0},
    };
    for (const Case& c : cases) {
        double entropy = -1.0;
        ASSERT_EQ(SlidingEntropy::Compute(c.data->data(), c.start, c.end, &entropy), Status::Success) << c.name;
        EXPECT_DOUBLE_EQ(entropy, c.entropy) << c.name;
    }
    double untouched = -1.0;
    EXPECT_EQ(SlidingEntropy::Compute(nullptr, 0, 1, &untouched), Status::InvalidParameter);
    EXPECT_EQ(SlidingEntropy::Compute(twoValues.data(), 0, 2, nullptr), Status::InvalidParameter);
    EXPECT_EQ(SlidingEntropy::Compute(twoValues.data(), 2, 1, &untouched), Status::InvalidParameter);
    EXPECT_EQ(untouched, -1.0);
}

TEST(ClassifierTest, KnownAnswers) {
    const float ln3 = std::log(3.0f);
    // Split on feature 3 at 1.0: below -> -2, not below -> +2; the missing direction is the
    // case's.
    const std::string missingRight = OneSplitModel(3, 1.0f, -2.0f, 2.0f, false);
    const std::string missingLeft = OneSplitModel(3, 1.0f, -2.0f, 2.0f, true);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::string blob;
        std::vector<float> values;
        float score;
    } cases[] = {
        {"one leaf of 0", OneLeafModel(0.0f), {1.0f, 2.0f}, 0.5f},
        {"one leaf of ln 3", OneLeafModel(ln3), {5.0f}, 0.75f},
        {"below the threshold goes left", missingRight, {9, 9, 9, 0.5f}, Logistic(-2.0f)},
        {"at the threshold goes right", missingRight, {9, 9, 9, 1.0f}, Logistic(2.0f)},
        // 0.0 is below the threshold, yet it is a missing value and goes its way.
        {"exact 0.0, missing goes right", missingRight, {9, 9, 9, 0.0f}, Logistic(2.0f)},
        {"exact -0.0, missing goes right", missingRight, {9, 9, 9, -0.0f}, Logistic(2.0f)},
        {"exact 0.0, missing goes left", missingLeft, {9, 9, 9, 0.0f}, Logistic(-2.0f)},
        {"NaN, missing goes left", missingLeft, {9, 9, 9, nan}, Logistic(-2.0f)},
        // Without a stride a feature past the vector's end is missing too, never read.
        {"feature past the end is missing", missingLeft, {9, 9}, Logistic(-2.0f)},
        {"two trees add their leaves",
         ModelBlob().Add({Leaf(0.5f)}).Add({Split(0, 1.0f, 1, 2, false), Leaf(0.25f), Leaf(4.0f)}).Bytes(),
         {0.5f},
         Logistic(0.75f)},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(Score(c.blob, 0, c.values), c.score) << c.name;
}

TEST(ClassifierTest, ScoresEveryStrideLongWindowAndKeepsTheHighest) {
    // Feature 5 above 1.0 gives a high score; the mark is placed in one window at a time.
    const std::string blob = OneSplitModel(5, 1.0f, -3.0f, 3.0f, false);
    const float low = Logistic(-3.0f);
    const float high = Logistic(3.0f);
    constexpr uint32_t kStride = 949;
    for (uint32_t window : {0u, 949u, 1898u}) {
        std::vector<float> values(3 * kStride, 0.5f);
        values[window + 5] = 2.0f;
        EXPECT_FLOAT_EQ(Score(blob, kStride, values), high) << "mark in the window at " << window;
    }
    EXPECT_FLOAT_EQ(Score(blob, kStride, std::vector<float>(3 * kStride, 0.5f)), low);
    // One stride of values is one window: a mark past it is never seen.
    std::vector<float> one(kStride, 0.5f);
    EXPECT_FLOAT_EQ(Score(blob, kStride, one), low);
    // A vector that is not a whole number of strides: its last window is short and the
    // feature it lacks reads as missing (here: right, the high leaf).
    EXPECT_FLOAT_EQ(Score(blob, kStride, std::vector<float>(kStride + 3, 0.5f)), high);
}

TEST(ClassifierTest, KeepsTheTextsAndEvaluatesThroughItsEntry) {
    const std::string blob = OneLeafModel(std::log(3.0f));
    ClassifierObject* classifier = Make(blob, 949);
    ASSERT_NE(classifier, nullptr);
    EXPECT_EQ(classifier->treeCount, 1);
    EXPECT_EQ(classifier->headerWords[0], 0x11111111);
    EXPECT_EQ(classifier->stride, 949u);
    ASSERT_EQ(classifier->firstLength, sizeof kIdentifier - 1);
    EXPECT_EQ(std::string(classifier->firstText, classifier->firstLength), kIdentifier);
    EXPECT_EQ(classifier->firstText[classifier->firstLength], '\0');
    EXPECT_EQ(classifier->firstText[classifier->firstLength + 1], '\0');
    EXPECT_EQ(std::string(classifier->secondText, classifier->secondLength), kVersion);
    EXPECT_EQ(classifier->secondText[classifier->secondLength + 1], '\0');
    const float values[] = {1.0f};
    const FeatureVectorRecord record{{0, 0}, values, 1};
    float score = 0.0f;
    ASSERT_EQ(classifier->evaluate(classifier, &record, &score), Status::Success);
    EXPECT_FLOAT_EQ(score, 0.75f);

    testing::LogCapture log;
    score = -1.0f;
    EXPECT_EQ(Classifier::Evaluate(classifier, values, 0, &score), Status::InvalidParameter);
    EXPECT_EQ(Classifier::Evaluate(classifier, nullptr, 1, &score), Status::InvalidParameter);
    EXPECT_EQ(Classifier::Evaluate(nullptr, values, 1, &score), Status::InvalidParameter);
    EXPECT_EQ(Classifier::Evaluate(classifier, values, 1, nullptr), Status::InvalidParameter);
    EXPECT_EQ(score, -1.0f);
    Classifier::Destroy(classifier);
    Classifier::Destroy(nullptr);
    EXPECT_EQ(log.Count("Function returned error status (Invalid parameter)"), 5u);
}

TEST(ClassifierTest, MeasuresTheObjectAndTheBytesTheTreesUse) {
    std::string blob = ModelBlob().Add({Leaf(1.0f)}).Add({Split(0, 1.0f, 1, 2, false), Leaf(0), Leaf(1)}).Bytes();
    const size_t used = blob.size();
    blob += "trailing bytes are ignored";
    uint64_t objectSize = 0;
    uint64_t bytesUsed = 0;
    ASSERT_EQ(Classifier::MeasureModel(blob.data(), blob.size(), &objectSize, &bytesUsed), Status::Success);
    EXPECT_EQ(objectSize, 104u + 28u * 2 + 20u * 4);
    EXPECT_EQ(bytesUsed, used);
    EXPECT_FLOAT_EQ(Score(blob, 0, {2.0f}), Logistic(2.0f));
}

TEST(ClassifierTest, RefusesUnsoundModelsWithoutCrashing) {
    const std::string good = OneSplitModel(3, 1.0f, 0.0f, 1.0f, false);
    ModelTree negativeNodes{{Leaf(0)}, true, -1};
    ModelTree nodesPastTheEnd{{Leaf(0)}, true, 2};
    ModelTree hugeNodeCount{{Leaf(0)}, true, 0x7FFFFFFF};
    struct Case {
        const char* name;
        std::string blob;
        uint32_t stride;
        const char* logged;
    } cases[] = {
        {"11 bytes", good.substr(0, 11), 0, "(Invalid parameter)"},
        {"negative tree count", ModelBlob().Add({Leaf(0)}).TreeCount(-1).Bytes(), 0, "(Invalid or unpermitted state"},
        {"negative node count", ModelBlob().AddTree(negativeNodes).Bytes(), 0, "(Invalid or unpermitted state"},
        {"tree header past the end", ModelBlob().Add({Leaf(0)}).TreeCount(2).Bytes(), 0,
         "Attempted out-of-bounds model access"},
        {"nodes past the end", ModelBlob().AddTree(nodesPastTheEnd).Bytes(), 0, "Attempted out-of-bounds model access"},
        // 20 x 0x7FFFFFFF does not fit in 32 bits: the walk must not wrap back inside.
        {"node count whose size overflows 32 bits", ModelBlob().AddTree(hugeNodeCount).Bytes(), 0,
         "Attempted out-of-bounds model access"},
        {"huge tree count", ModelBlob().Add({Leaf(0)}).TreeCount(0x7FFFFFFF).Bytes(), 0,
         "Attempted out-of-bounds model access"},
        {"tree without nodes", ModelBlob().Add(std::vector<testing::ModelNode>{}).Bytes(), 0, "classification model"},
        {"child outside its tree", ModelBlob().Add({Split(0, 1.0f, 1, 3, false), Leaf(0), Leaf(1)}).Bytes(), 0,
         "classification model"},
        {"negative child", ModelBlob().Add({Split(0, 1.0f, -2, 1, false), Leaf(0)}).Bytes(), 0,
         "classification model"},
        {"cycle back to the root", ModelBlob().Add({Split(0, 1.0f, 1, 2, false), Leaf(0), Split(0, 2.0f, 0, 1, false)}).Bytes(),
         0, "classification model"},
        {"node that is its own child", ModelBlob().Add({Split(0, 1.0f, 0, 0, false)}).Bytes(), 0, "classification model"},
        {"feature index beyond the stride", good, 3, "classification model"},
    };
    for (const Case& c : cases) {
        testing::LogCapture log;
        EXPECT_EQ(Make(c.blob, c.stride), nullptr) << c.name;
        EXPECT_TRUE(log.Contains(c.logged)) << c.name;
    }
    // The same shapes in sound form load: a node shared by two parents is no cycle, and a
    // feature index just below the stride is allowed.
    const std::string shared = ModelBlob().Add({Split(0, 1.0f, 1, 1, false), Leaf(0.25f)}).Bytes();
    EXPECT_FLOAT_EQ(Score(shared, 0, {5.0f}), Logistic(0.25f));
    EXPECT_FLOAT_EQ(Score(good, 4, {1, 1, 1, 5}), Logistic(1.0f));

    testing::LogCapture log;
    EXPECT_EQ(Classifier::Create(nullptr, 12, "a", 1, "b", 1, 0), nullptr);
    EXPECT_EQ(Classifier::Create(good.data(), good.size(), "a", 0, "b", 1, 0), nullptr);
    EXPECT_EQ(Classifier::Create(good.data(), good.size(), "a", 1, nullptr, 1, 0), nullptr);
    EXPECT_EQ(log.Count("(Invalid parameter)"), 3u);
}

}  // namespace
}  // namespace gardelin
