// What the malware-scoring tests share: model artifact sets built with the tree-blob helper,
// the driver's records as the hooks receive them, PE images, the "fileScore" section's
// settings and the actions of a policy response.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/Artifacts.h"
#include "config/SectionConfigs.h"
#include "datamodel/Map.h"
#include "driver/wire/KernelMessage.h"
#include "fileanalysis/testing/ModelBlob.h"
#include "fileanalysis/testing/PeBuilder.h"
#include "foundation/Buffer.h"
#include "foundation/SharedHandle.h"
#include "foundation/Unicode.h"
#include "foundation/testing/Gate.h"
#include "foundation/testing/Wait.h"
#include "protection/FileScore.h"

namespace gardelin::testing {

// A one-leaf model scores every file 0.5: a threshold below it judges files malicious, one
// above it benign.
inline constexpr double kMaliciousThreshold = 0.4;
inline constexpr double kBenignThreshold = 0.6;

inline Buffer BufferOf(const std::string& text) { return Buffer(text.data(), text.size()); }

// The model artifact: identifier, the classifier's blob, an empty n-gram list, a version and
// one threshold under `thresholdName`.
inline std::string ModelArtifact(double threshold, const std::string& thresholdName = "normal",
                                 const std::string& identifier = "gardelinpe-v4-model") {
    Map model;
    const std::string blob = OneLeafModel(0.0f);
    (void)model.SetString("identifier", identifier);
    (void)model.SetBinary("model_data", BufferOf(blob));
    Map ngram;
    (void)ngram.SetBinary("model_data", Buffer());
    (void)model.SetMap("ngram_model", ngram);
    (void)model.SetString("version", "1.2.3");
    Map thresholds;
    (void)thresholds.SetDouble(thresholdName, threshold);
    (void)model.SetMap("thresholds", thresholds);
    std::string json;
    (void)model.ToJson(&json);
    return json;
}

// A whole global set for the model: model, its allow and block lists, the global exception
// list (all lists empty).
inline ArtifactContents ModelArtifacts(double threshold) {
    const std::string emptyList = R"({"entries":[]})";
    ArtifactContents artifacts;
    artifacts[Unicode("gardelinpe-v4-model")] = BufferOf(ModelArtifact(threshold));
    artifacts[Unicode("gardelinpe-v4-exceptionlist")] = BufferOf(emptyList);
    artifacts[Unicode("gardelinpe-v4-blocklist")] = BufferOf(emptyList);
    artifacts[Unicode("global-exceptionlist-windows")] = BufferOf(emptyList);
    return artifacts;
}

inline SharedHandle<FileScoreConfig> ScoreSettings(const std::string& mode, bool quarantine = true) {
    auto config = MakeShared<FileScoreConfig>();
    config->detect = mode == "detect" || mode == "prevent";
    config->prevent = mode == "prevent";
    config->quarantine = quarantine;
    return config;
}

// ---- Driver records ----------------------------------------------------------------------------

inline std::vector<uint8_t> FileModifiedRecord(const std::string& path, uint32_t action, uint32_t fileType,
                                               uint32_t processId,
                                               driver::KernelMessageType type =
                                                   driver::KernelMessageType::AsyncMsgFileModified) {
    driver::FileModifiedRecord record;
    record.type = type;
    record.processId = processId;
    record.sessionId = 1;
    record.action = action;
    record.fileType = fileType;
    record.name = Unicode(path).GetWide(true);
    return driver::EncodeKernelMessage(record);
}

inline std::vector<uint8_t> ProcessCreationRecord(const std::string& imagePath, uint32_t processId,
                                                  bool imageLoad = false, uint32_t trustedMark = 0) {
    driver::ProcessRecord record;
    record.type = driver::KernelMessageType::SyncMsgProcessCreation;
    record.processId = processId;
    record.parentId = 1;
    record.sessionId = 1;
    record.imageLoadCheck = imageLoad ? 1 : 0;
    record.creation = imageLoad ? 0 : 1;
    record.imagePath = Unicode(imagePath).GetWide(true);
    record.trustedMark = trustedMark;
    return driver::EncodeKernelMessage(record);
}

inline std::vector<uint8_t> FileOpenRecord(const std::string& path, uint32_t classification, uint32_t processId) {
    driver::FileOpenRecord record;
    record.type = driver::KernelMessageType::SyncMsgFileOpen;
    record.processId = processId;
    record.sessionId = 1;
    record.name = Unicode(path).GetWide(true);
    record.classification = classification;
    return driver::EncodeKernelMessage(record);
}

// ---- Files -------------------------------------------------------------------------------------

inline std::vector<uint8_t> PeImage(bool dll) {
    return PeBuilder().Dll(dll).AddSection(".text", std::vector<uint8_t>(64, 0xC3)).Build();
}

// ---- The alert road ----------------------------------------------------------------------------

// Holds the FileScore service's alert road while it lives, or until Release: whichever thread
// raises an alert waits at a gate before it builds the document (bounded by the wait limit, so
// that a question that waits for its alert fails its test instead of hanging it).
class HeldAlerts {
public:
    HeldAlerts() {
        FileScore::Instance().SetAlertHookForTesting([this] {
            {
                std::lock_guard guard(lock_);
                raisedOn_ = std::this_thread::get_id();
            }
            (void)gate_.WaitFor(kWaitLimit);
        });
    }
    ~HeldAlerts() {
        gate_.Open();
        // Waits for a hook still running: none comes to the gate after this.
        FileScore::Instance().SetAlertHookForTesting({});
    }
    HeldAlerts(const HeldAlerts&) = delete;
    HeldAlerts& operator=(const HeldAlerts&) = delete;

    void Release() { gate_.Open(); }
    // The thread that raised the last alert, once one was.
    std::optional<std::thread::id> RaisedOn() {
        std::lock_guard guard(lock_);
        return raisedOn_;
    }

private:
    std::mutex lock_;
    std::optional<std::thread::id> raisedOn_;
    Gate gate_;
};

// ---- Policy responses --------------------------------------------------------------------------

struct RecordedAction {
    std::string name;
    std::string status;
    std::string message;
};

// The action `name` of a response; status "<missing>" when it was not recorded.
inline RecordedAction ActionOf(const Map& response, const std::string& name) {
    Vector* actions = nullptr;
    if (response.GetVector("actions", &actions) == Status::Success) {
        for (size_t i = 0; i < actions->Size(); ++i) {
            Map entry;
            if (actions->GetMapAt(i, &entry) != Status::Success) continue;
            RecordedAction action;
            (void)entry.GetString("name", &action.name);
            if (action.name != name) continue;
            (void)entry.GetString("status", &action.status);
            (void)entry.GetString("message", &action.message);
            return action;
        }
    }
    return {name, "<missing>", ""};
}

}  // namespace gardelin::testing
