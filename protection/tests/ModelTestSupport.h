// Test support for the malware model and the file-score events: model artifact sets built
// with the tree-blob helper, filter lists, and PE images on disk.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/Artifacts.h"
#include "datamodel/Map.h"
#include "fileanalysis/testing/ModelBlob.h"
#include "fileanalysis/testing/PeBuilder.h"
#include "foundation/Buffer.h"
#include "protection/MalwareModel.h"

namespace gardelin::testing {

inline Buffer BufferOf(const std::string& text) { return Buffer(text.data(), text.size()); }

// One model artifact; every optional part can be left out or replaced.
struct ModelSpec {
    std::optional<std::string> identifier = std::string(kExeModelIdentifier);
    std::optional<std::string> blob = OneLeafModel(0.0f);  // scores 0.5
    std::optional<std::string> ngrams = std::string("YWJjZA==\n");  // "abcd"
    std::optional<std::string> version = std::string("1.2.3");
    bool thresholdsTable = true;
    std::string thresholdName = kDefaultThresholdName;
    double threshold = 0.5;

    std::string Json() const {
        Map model;
        if (identifier) (void)model.SetString("identifier", *identifier);
        if (blob) (void)model.SetBinary("model_data", BufferOf(*blob));
        if (ngrams) {
            Map ngram;
            (void)ngram.SetBinary("model_data", BufferOf(*ngrams));
            (void)model.SetMap("ngram_model", ngram);
        }
        if (version) (void)model.SetString("version", *version);
        if (thresholdsTable) {
            Map thresholds;
            (void)thresholds.SetDouble(thresholdName, threshold);
            (void)thresholds.SetDouble("aggressive", 0.25);
            (void)model.SetMap("thresholds", thresholds);
        }
        std::string json;
        EXPECT_EQ(model.ToJson(&json), Status::Success);
        return json;
    }
};

inline constexpr char kEmptyList[] = R"({"entries":[]})";

inline std::string ListMatchingPath(const std::string& path) {
    return R"({"entries":[{"type":"simple","entries":[{"field":"file.path","type":"exact","operator":"included","value":")" +
           path + R"("}]}]})";
}

inline ArtifactContents Artifacts(const ModelSpec& spec = {}, const std::string& allow = kEmptyList,
                           const std::string& block = kEmptyList) {
    ArtifactContents artifacts;
    artifacts[Unicode(kExeModelArtifact)] = BufferOf(spec.Json());
    artifacts[Unicode(kExeModelAllowlistArtifact)] = BufferOf(allow);
    artifacts[Unicode(kExeModelBlocklistArtifact)] = BufferOf(block);
    artifacts[Unicode(kGlobalExceptionListArtifact)] = BufferOf(kEmptyList);
    return artifacts;
}

// A PE image with one 64 KiB section of `fill` bytes, written to the path.
inline std::string WritePe(const std::string& path, uint8_t fill) {
    const std::vector<uint8_t> image = PeBuilder().AddSection(".text", std::vector<uint8_t>(0x10000, fill)).Build();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    return path;
}

// The model of a set, with its rules installed (the PE features need them).
inline SharedHandle<MalwareModel> ModelOf(const ArtifactContents& artifacts) {
    std::string error;
    bool unchanged = false;
    auto model = MalwareModel::LoadFromArtifacts(artifacts, &error, &unchanged, kDefaultThresholdName, {});
    EXPECT_FALSE(model.IsEmpty()) << error;
    return model;
}

}  // namespace gardelin::testing
