// Fuzzes building the malware model from downloaded artifacts. The first byte chooses what
// the rest is: 0 the model artifact (with empty lists beside it), anything else the block
// list (beside a sound model). No crash, no read outside the bytes, and every refusal
// comes with its reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protection/MalwareModel.h"

namespace {

// A one-leaf tree ensemble: one tree of one leaf (the blob's 12-byte header, the tree's
// six words, one 20-byte node).
std::string SoundModelArtifact() {
    // base64 of the 56-byte blob {1, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, -1, -1, 0, 0.0f}.
    return R"({"identifier":"gardelinpe-v4-model","model_data":"AQAAAAAAAAAAAAAAAAAAAAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAP//////////AAAAAAAAAAA=",)"
           R"("ngram_model":{"model_data":""},"version":"1.0.0","thresholds":{"normal":0.5}})";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gardelin;
    if (size == 0) return 0;
    const std::string emptyList = R"({"entries":[]})";
    const Buffer input(data + 1, size - 1);
    const std::string model = SoundModelArtifact();

    ArtifactContents artifacts;
    artifacts[Unicode(kExeModelArtifact)] = data[0] == 0 ? input : Buffer(model.data(), model.size());
    artifacts[Unicode(kExeModelAllowlistArtifact)] = Buffer(emptyList.data(), emptyList.size());
    artifacts[Unicode(kExeModelBlocklistArtifact)] = data[0] == 0 ? Buffer(emptyList.data(), emptyList.size()) : input;
    artifacts[Unicode(kGlobalExceptionListArtifact)] = Buffer(emptyList.data(), emptyList.size());

    std::string error;
    bool unchanged = true;
    Status status;
    const auto built = MalwareModel::LoadFromArtifacts(artifacts, &error, &unchanged, kDefaultThresholdName, {},
                                                       ModelRules::Validate, &status);
    if (unchanged) std::abort();
    if (built.IsEmpty()) {
        if (error.empty() || status == Status::Success) std::abort();
    } else {
        if (!error.empty() || built->GetModelDigest().size() != 64) std::abort();
        // The ensemble of a built model evaluates any vector of its stride.
        static float features[MalwareModel::kExecutableFeatureCount];
        float score = -1.0f;
        if (Classifier::Evaluate(built->GetClassifier(), features, MalwareModel::kExecutableFeatureCount, &score) !=
                Status::Success ||
            !(score >= 0.0f && score <= 1.0f)) {
            std::abort();
        }
    }
    return 0;
}
