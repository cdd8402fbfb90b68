// The global artifact set that a local run serves: the agent must load its malware model
// (with the model's YARA rules), turn ransomware protection on from its diagnostic
// configuration and install its detection script, which alerts on a process writing
// content that looks encrypted into many files and on nothing else.
#include "tests/peers/RunArtifacts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/SectionConfigs.h"
#include "datamodel/Map.h"
#include "datamodel/YamlLib.h"
#include "fileanalysis/YaraLib.h"
#include "foundation/testing/TempDir.h"
#include "protection/MalwareModel.h"
#include "protection/Ransomware.h"
#include "protection/RansomwareScript.h"
#include "protection/tests/ModelTestSupport.h"

namespace gardelin {
namespace {

ArtifactContents ServedSet() {
    ArtifactContents artifacts;
    for (const auto& [identifier, bytes] : testing::RunGlobalArtifacts()) {
        artifacts[Unicode(identifier)] = testing::BufferOf(bytes);
    }
    return artifacts;
}

TEST(RunArtifactsTest, TheModelLoadsWithItsRulesAndFindsAnExecutableBenign) {
    if (YaraLib::Get() == nullptr) {
        ASSERT_EQ(YaraLib::Create(), Status::Success);
    }
    std::string error;
    bool unchanged = false;
    const SharedHandle<MalwareModel> model =
        MalwareModel::LoadFromArtifacts(ServedSet(), &error, &unchanged, kDefaultThresholdName, {}, ModelRules::Validate);
    ASSERT_FALSE(model.IsEmpty()) << error;
    EXPECT_EQ(model->GetIdentifier(), kExeModelIdentifier);
    EXPECT_DOUBLE_EQ(model->GetThreshold(), 0.5);
    // Rule failures never fail a model: installing them shows that they compile.
    ASSERT_EQ(model->InstallRules(), Status::Success);

    testing::TempDir dir("run-artifacts");
    MalwareClassification result;
    ASSERT_EQ(model->Classify({}, Unicode(testing::WritePe(dir / "tool.exe", 0x90)), &result), Status::Success);
    EXPECT_LT(result.score, 0.05f);
    EXPECT_TRUE(model->IsBenignScore(result.score));
    (void)YaraLib::Get()->RemoveRules(kModelRuleSetIdentifier);
}

// make run blocks one harmless program by its digest: the served block list must match
// exactly the files with that SHA-256.
TEST(RunArtifactsTest, TheServedBlockListNamesTheGivenDigests) {
    const std::string digest(64, 'a');
    ArtifactContents artifacts;
    for (const auto& [identifier, bytes] : testing::RunGlobalArtifacts({digest})) {
        artifacts[Unicode(identifier)] = testing::BufferOf(bytes);
    }
    std::string error;
    bool unchanged = false;
    const SharedHandle<MalwareModel> model =
        MalwareModel::LoadFromArtifacts(artifacts, &error, &unchanged, kDefaultThresholdName, {}, ModelRules::Validate);
    ASSERT_FALSE(model.IsEmpty()) << error;
    for (const auto& [sha256, blocked] : {std::pair{digest, true}, std::pair{std::string(64, 'b'), false}}) {
        Map document;
        Map file;
        Map hash;
        ASSERT_EQ(hash.SetString("sha256", sha256), Status::Success);
        ASSERT_EQ(file.SetMap("hash", hash), Status::Success);
        ASSERT_EQ(document.SetMap("file", file), Status::Success);
        EXPECT_EQ(model->MatchesBlocklist(document), blocked) << sha256;
    }
}

TEST(RunArtifactsTest, TheDiagnosticConfigurationTurnsRansomwareDetectionOn) {
    const ArtifactContents artifacts = ServedSet();
    Map diagnostic;
    ASSERT_EQ(YamlLib::LoadBuffer(artifacts.at(Unicode("diagnostic-configuration-v1")), diagnostic), Status::Success);
    Map document;
    ASSERT_EQ(document.SetMapMoved("diagnostic", std::move(diagnostic)), Status::Success);
    Map response;
    RansomwareConfig config;
    ASSERT_EQ(config.Read(document, response), Status::Success);
    EXPECT_EQ(config.mode, "detect");
}

std::vector<std::string> gEmitted;

Status RecordEmit(const uint8_t* bytes, size_t length, uintptr_t) {
    gEmitted.emplace_back(reinterpret_cast<const char*>(bytes), length);
    return Status::Success;
}

class RunRansomwareScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        gEmitted.clear();
        slot_.onEmit = &RecordEmit;
        const ArtifactContents artifacts = ServedSet();
        std::string script;
        std::string version;
        std::string message;
        ASSERT_EQ(Ransomware::ReadArtifact(&artifacts, &script, &version, &message), Status::Success) << message;
        EXPECT_EQ(script, testing::RansomwareScript());
        ASSERT_EQ(RansomwareMain::LoadScript(&slot_, script, version), Status::Success);
        gEmitted.clear();
    }

    void Write(uint32_t pid, const std::string& path, double entropy, uint32_t operation = 1) {
        RansomwareScriptEvent event;
        event.processId = pid;
        event.fileOperation = operation;
        event.entropy = entropy;
        event.filePath = path;
        ASSERT_EQ(MonitorFunctions::CallMain(&slot_, event), Status::Success);
    }

    // The pids of the alerts emitted so far.
    std::vector<int64_t> Alerts() {
        std::vector<int64_t> pids;
        for (const std::string& bytes : gEmitted) {
            Map message;
            RansomwareMessages::Verdict verdict;
            EXPECT_EQ(RansomwareMessages::Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &message),
                      Status::Success);
            EXPECT_EQ(RansomwareMessages::ReadVerdict(message, &verdict), Status::Success);
            EXPECT_TRUE(verdict.isAlert);
            pids.push_back(verdict.pid);
        }
        return pids;
    }

    RansomwareScriptSlot slot_;
};

TEST_F(RunRansomwareScriptTest, AlertsOnceOnAProcessWritingEncryptedContentIntoManyFiles) {
    const double high = testing::kRansomwareEntropy + 0.3;
    for (int i = 0; i + 1 < testing::kRansomwareFiles; ++i) Write(42, "/home/u/doc" + std::to_string(i), high);
    // What does not count: the same file again, low entropy, a deletion, a rename, no bytes,
    // and another process.
    Write(42, "/home/u/doc0", high);
    Write(42, "/home/u/plain", testing::kRansomwareEntropy - 1.0);
    Write(42, "/home/u/gone", high, 2);
    Write(42, "/home/u/moved", high, 3);
    Write(42, "/home/u/empty", -1.0);
    Write(43, "/home/u/other", high);
    EXPECT_TRUE(Alerts().empty());

    Write(42, "/home/u/last", high, 4);  // an overwrite is a write
    EXPECT_EQ(Alerts(), std::vector<int64_t>{42});
    Write(42, "/home/u/more", high);
    EXPECT_EQ(Alerts(), std::vector<int64_t>{42});

    // A process forgotten (it exited; its id may come back) starts counting again.
    ASSERT_EQ(MonitorFunctions::RemoveProcessData(&slot_, 42), Status::Success);
    for (int i = 0; i < testing::kRansomwareFiles; ++i) Write(42, "/home/u/again" + std::to_string(i), high);
    EXPECT_EQ(Alerts(), (std::vector<int64_t>{42, 42}));
}

}  // namespace
}  // namespace gardelin
