// File-score events: what a driver record makes of an event, loading the file, the
// classification and verdict, the temporary copy, and the malware alert document.
#include "protection/FileScoreEvent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "driver/wire/KernelMessage.h"
#include "fileanalysis/YaraLib.h"
#include "foundation/Hash.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "protection/MalwareModel.h"
#include "protection/tests/ModelTestSupport.h"

namespace gardelin {
namespace {

using testing::Artifacts;
using testing::ListMatchingPath;
using testing::ModelSpec;

std::vector<uint8_t> ProcessStart(uint32_t pid, uint32_t imageLoad) {
    driver::ProcessRecord record;
    record.processId = pid;
    record.sessionId = 3;
    record.imageLoadCheck = imageLoad;
    return driver::EncodeKernelMessage(record);
}

std::vector<uint8_t> FileWrite(uint32_t pid, uint32_t operation) {
    driver::FileModifiedRecord record;
    record.processId = pid;
    record.sessionId = 4;
    record.action = operation;
    record.name = u"/irrelevant";
    return driver::EncodeKernelMessage(record);
}

std::vector<uint8_t> DocumentOpen(uint32_t pid) {
    driver::FileOpenRecord record;
    record.type = driver::KernelMessageType::SyncMsgFileOpen;
    record.processId = pid;
    record.sessionId = 5;
    return driver::EncodeKernelMessage(record);
}

std::vector<std::string> Strings(const Map& map, const char* key) {
    std::vector<std::string> values;
    (void)map.GetStringList(key, &values);
    return values;
}

// The list at the key holds each of the values exactly once and none of the others.
void ExpectValues(const Map& map, const char* key, const std::vector<std::string>& present,
                  const std::vector<std::string>& absent) {
    const std::vector<std::string> values = Strings(map, key);
    for (const std::string& value : present) {
        EXPECT_EQ(std::count(values.begin(), values.end(), value), 1) << key << " " << value;
    }
    for (const std::string& value : absent) {
        EXPECT_EQ(std::count(values.begin(), values.end(), value), 0) << key << " " << value;
    }
}

const std::vector<std::string> kCategories = {"process", "library", "file"};
const std::vector<std::string> kTypes = {"start", "creation", "deletion", "change", "denied", "allowed"};

std::vector<std::string> Others(const std::vector<std::string>& all, const std::vector<std::string>& present) {
    std::vector<std::string> others;
    for (const std::string& value : all) {
        if (std::count(present.begin(), present.end(), value) == 0) others.push_back(value);
    }
    return others;
}

class FileScoreEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (YaraLib::Get() == nullptr) {
            ASSERT_EQ(YaraLib::Create(), Status::Success);
        }
        SetScoringCopyDirectoryForTesting(Unicode(dir_ / "copies"));
        pe_ = testing::WritePe(dir_ / "tool.exe", 0x90);
    }
    void TearDown() override {
        MalwareModelSlot::Global().SetModel({});
        MalwareModelSlot::Global().SetPrevention(false);
        SetScoringCopyDirectoryForTesting(Unicode(""));
    }

    void PutInForce(double threshold, const std::string& allow = testing::kEmptyList,
                    const std::string& block = testing::kEmptyList) {
        ModelSpec spec;
        spec.threshold = threshold;
        MalwareModelSlot::Global().SetModel(testing::ModelOf(Artifacts(spec, allow, block)));
    }

    SharedHandle<FileScoreExeEvent> Event(const std::string& path, const std::vector<uint8_t>& message,
                                          bool load = true) {
        SharedHandle<FileScoreExeEvent> event;
        EXPECT_EQ(FileScoreExeEvent::Create(Unicode(path), message, load, {}, &event), Status::Success);
        return event;
    }

    SharedHandle<Map> Render(FileScoreEvent& event, int32_t parts = FileScoreParts::Alert) {
        SharedHandle<Map> document;
        EXPECT_EQ(event.ToDocument(&document, parts), Status::Success);
        return document;
    }

    testing::TempDir dir_{"file-score-event"};
    std::string pe_;
};

TEST_F(FileScoreEventTest, TheDriverRecordGivesProcessAndAction) {
    struct Case {
        std::vector<uint8_t> message;
        uint64_t session;
        const char* action;
    };
    const std::vector<Case> cases = {
        {ProcessStart(41, 0), 3, "execution"}, {ProcessStart(41, 1), 3, "load"},
        {FileWrite(41, 0), 4, "creation"},     {FileWrite(41, 1), 4, "modification"},
        {FileWrite(41, 2), 4, "deletion"},     {FileWrite(41, 3), 4, "rename"},
        {FileWrite(41, 4), 4, "overwrite"},    {FileWrite(41, 9), 4, "unknown"},
    };
    uint64_t lastSequence = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        auto event = Event(pe_, c.message, false);
        ASSERT_FALSE(event.IsEmpty());
        EXPECT_EQ(event->GetPid(), 41u);
        EXPECT_EQ(event->GetSession(), c.session);
        EXPECT_EQ(event->GetAction(), c.action);
        EXPECT_EQ(event->GetPriority(), 1);
        EXPECT_GT(event->GetSequence(), lastSequence);
        lastSequence = event->GetSequence();
        EXPECT_FALSE(event->HasData());
    }

    SharedHandle<FileScoreExeEvent> event;
    EXPECT_EQ(FileScoreExeEvent::Create(Unicode(pe_), DocumentOpen(1), false, {}, &event), Status::InvalidInput);
    EXPECT_EQ(FileScoreExeEvent::Create(Unicode(pe_), std::vector<uint8_t>(64), false, {}, &event),
              Status::InvalidInput);
    event = Event(pe_, ProcessStart(1, 0), false);
    EXPECT_EQ(FileScoreExeEvent::Create(Unicode(pe_), ProcessStart(1, 0), false, {}, &event), Status::InvalidInput)
        << "an occupied out slot";
}

TEST_F(FileScoreEventTest, LoadingTakesPeFilesUpToFiftyMebibytes) {
    auto event = Event(pe_, FileWrite(1, 1));
    ASSERT_FALSE(event.IsEmpty());
    ASSERT_TRUE(event->HasData());
    EXPECT_EQ(event->GetLoadAttempts(), 1u);
    EXPECT_FALSE(event->GetOwner().IsEmpty());
    FileVersion version;
    EXPECT_EQ(event->GetFileVersion(&version), Status::Success);
    EXPECT_EQ(version.size, event->GetData()->Size());
    EXPECT_EQ(event->SetFileData({}), Status::AlreadyExists);
    PeInfo info;
    EXPECT_EQ(event->GetPeInfo(&info, 0), Status::Success);

    // Not an image (text, or a Linux program started on every exec): refused by its first
    // bytes, never read whole, and no warning: the model has nothing to score in it.
    const std::string text = dir_ / "notes.txt";
    std::ofstream(text) << "plain words, not an executable image at all";
    const std::string elf = dir_ / "program";
    std::ofstream(elf) << std::string("\x7f" "ELF\x02\x01\x01", 7) << std::string(4096, '\0');
    SharedHandle<FileScoreExeEvent> refused;
    for (const std::string& path : {text, elf}) {
        SCOPED_TRACE(path);
        testing::LogCapture log(Logging::Debug);
        EXPECT_EQ(FileScoreExeEvent::Create(Unicode(path), FileWrite(1, 1), true, {}, &refused), Status::NotSupported);
        EXPECT_TRUE(refused.IsEmpty());
        EXPECT_FALSE(log.Contains("into memory"));
        EXPECT_FALSE(log.Contains("Attempting to open"));
    }

    // One byte past the limit, on disk and in memory.
    const std::string big = dir_ / "big.exe";
    testing::WritePe(big, 0x90);
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxScoredFileSize + 1)), 0);
    EXPECT_EQ(FileScoreExeEvent::Create(Unicode(big), FileWrite(1, 1), true, {}, &refused), Status::TooBig);
    auto empty = Event(pe_, FileWrite(1, 1), false);
    auto oversized = MakeShared<Buffer>();
    ASSERT_EQ(oversized->Assign(std::string(kMaxScoredFileSize + 1, 'x').data(), kMaxScoredFileSize + 1),
              Status::Success);
    EXPECT_EQ(empty->SetFileData(oversized), Status::TooBig);
    EXPECT_FALSE(empty->HasData());
    EXPECT_EQ(empty->GetFileVersion(&version), Status::NotFound);
}

TEST_F(FileScoreEventTest, ClassificationAndVerdict) {
    struct Case {
        const char* name;
        double threshold;
        std::string allow;
        std::string block;
        float score;
        uint8_t benign;
        bool allowlisted;
        bool blocklisted;
    };
    const std::vector<Case> cases = {
        {"score equal to the threshold", 0.5, testing::kEmptyList, testing::kEmptyList, 0.5f, 1, false, false},
        {"score above the threshold", 0.4, testing::kEmptyList, testing::kEmptyList, 0.5f, 0, false, false},
        {"blocklisted", 0.6, testing::kEmptyList, ListMatchingPath(pe_), 1.0f, 0, false, true},
        {"allowlisted", 0.4, ListMatchingPath(pe_), ListMatchingPath(pe_), 0.0f, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PutInForce(c.threshold, c.allow, c.block);
        auto event = Event(pe_, ProcessStart(1, 0));
        uint8_t benign = 7;
        EXPECT_EQ(event->IsBenign(&benign), Status::InvalidState) << "not classified yet";
        ASSERT_EQ(event->Classify(), Status::Success);
        const FileScoreClassification& result = event->GetClassification();
        EXPECT_FLOAT_EQ(result.score, c.score);
        EXPECT_DOUBLE_EQ(result.threshold, c.threshold);
        EXPECT_EQ(result.identifier, kExeModelIdentifier);
        EXPECT_EQ(result.version, Version(1, 2, 3));
        EXPECT_EQ(result.allowlisted, c.allowlisted);
        EXPECT_EQ(result.blocklisted, c.blocklisted);
        ASSERT_EQ(event->IsBenign(&benign), Status::Success);
        EXPECT_EQ(benign, c.benign);
    }

    MalwareModelSlot::Global().SetModel({});
    EXPECT_EQ(Event(pe_, ProcessStart(1, 0))->Classify(), Status::InvalidState) << "no model in force";

    SharedHandle<FileScoreMacroEvent> macro;
    ASSERT_EQ(FileScoreMacroEvent::Create(Unicode(pe_), DocumentOpen(9), {}, &macro), Status::Success);
    EXPECT_EQ(macro->GetPid(), 9u);
    EXPECT_EQ(macro->GetSession(), 5u);
    EXPECT_EQ(macro->GetAction(), "unknown");
    EXPECT_EQ(macro->Classify(), Status::NotImplemented);
    uint8_t benign = 0;
    EXPECT_EQ(macro->IsBenign(&benign), Status::InvalidState);
}

// The lists were matched against the file object's digests: those of whatever the path held
// when that object read it (or none at all, when another reader had just dropped the
// details of a file still fresh). A start whose bytes were on the block list was then scored
// by the model alone and allowed. The digests, the size and the signature that an event
// renders are now those of the very bytes it holds and judges.
TEST_F(FileScoreEventTest, TheListsMatchTheBytesJudgedWhateverThePathHoldsByThen) {
    std::vector<uint8_t> blocked;
    {
        std::ifstream in(pe_, std::ios::binary);
        blocked.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    FileHashes digests;
    ASSERT_EQ(Hash::HashBuffer(blocked.data(), blocked.size(), &digests, true, true, true), Status::Success);
    const std::string list =
        R"({"entries":[{"type":"simple","entries":[{"field":"file.hash.sha256","type":"exact","operator":"included","value":")" +
        digests.sha256 + R"("}]}]})";
    PutInForce(0.9, testing::kEmptyList, list);

    // The start's bytes come from the descriptor the driver handed; the path is rewritten in
    // place before the event is rendered (same file, other content and size).
    const int file = ::open(pe_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    auto event = Event(pe_, ProcessStart(1, 0), false);
    ASSERT_EQ(event->LoadFromDescriptor(file), Status::Success);
    ::close(file);
    (void)testing::WritePe(dir_ / "other.exe", 0x91);
    {
        std::ifstream in(dir_ / "other.exe", std::ios::binary);
        std::ofstream(pe_, std::ios::binary | std::ios::trunc) << in.rdbuf() << "grown";
    }

    ASSERT_EQ(event->Classify(), Status::Success);
    EXPECT_TRUE(event->GetClassification().blocklisted);
    SharedHandle<Map> alert = Render(*event);
    std::string sha256;
    std::string md5;
    uint64_t size = 0;
    Map fileSection;
    EXPECT_EQ(Map::GetStringByPath(*alert, "file.hash.sha256", &sha256), Status::Success);
    EXPECT_EQ(Map::GetStringByPath(*alert, "file.hash.md5", &md5), Status::Success);
    ASSERT_EQ(Map::GetMapByPath(*alert, "file", &fileSection), Status::Success);
    EXPECT_EQ(fileSection.GetU64("size", &size), Status::Success);
    EXPECT_EQ(sha256, digests.sha256);
    EXPECT_EQ(md5, digests.md5);
    EXPECT_EQ(size, blocked.size());
}

TEST_F(FileScoreEventTest, TheAlertSaysWhatWasDoneAndByWhom) {
    struct Case {
        bool prevention;
        std::vector<uint8_t> message;
        const char* action;
        const char* message_;
        const char* category;
        std::vector<std::string> type;
        uint64_t risk;
    };
    const uint32_t self = static_cast<uint32_t>(::getpid());
    const std::vector<Case> cases = {
        {true, ProcessStart(self, 0), "execution", "Malware Prevention Alert", "process", {"start", "denied"}, 73},
        {false, ProcessStart(self, 0), "execution", "Malware Detection Alert", "process", {"start", "allowed"}, 99},
        {true, ProcessStart(self, 1), "load", "Malware Prevention Alert", "library", {"start", "denied"}, 73},
        {false, FileWrite(self, 3), "rename", "Malware Detection Alert", "file", {"change", "allowed"}, 99},
        {false, FileWrite(self, 0), "creation", "Malware Detection Alert", "file", {"creation", "allowed"}, 99},
        {true, FileWrite(self, 2), "deletion", "Malware Prevention Alert", "file", {"deletion", "denied"}, 73},
    };
    PutInForce(0.4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        MalwareModelSlot::Global().SetPrevention(c.prevention);
        auto event = Event(pe_, c.message);
        ASSERT_EQ(event->Classify(), Status::Success);
        auto document = Render(*event);
        ASSERT_FALSE(document.IsEmpty());
        std::string text;
        EXPECT_EQ(document->GetString("message", &text), Status::Success);
        EXPECT_EQ(text, c.message_);
        Map eventGroup;
        ASSERT_EQ(document->GetMap("event", &eventGroup), Status::Success);
        EXPECT_EQ(eventGroup.GetString("action", &text), Status::Success);
        EXPECT_EQ(text, c.action);
        EXPECT_EQ(eventGroup.GetString("code", &text), Status::Success);
        EXPECT_EQ(text, "malicious_file");
        ExpectValues(eventGroup, "category", {c.category}, Others(kCategories, {c.category}));
        ExpectValues(eventGroup, "type", c.type, Others(kTypes, c.type));
        ExpectValues(eventGroup, "outcome", {"success"}, {});
        uint64_t risk = 0;
        EXPECT_EQ(eventGroup.GetU64("risk_score", &risk), Status::Success);
        EXPECT_EQ(risk, c.risk);
        EXPECT_EQ(eventGroup.GetU64("severity", &risk), Status::Success);
        EXPECT_EQ(risk, c.risk);
        std::string id;
        EXPECT_EQ(eventGroup.GetString("id", &id), Status::Success);
        EXPECT_EQ(id.size(), 24u);

        Map file;
        ASSERT_EQ(document->GetMap("file", &file), Status::Success);
        EXPECT_EQ(Map::GetStringByPath(file, "path", &text), Status::Success);
        EXPECT_EQ(text, pe_);
        EXPECT_EQ(Map::GetStringByPath(file, "name", &text), Status::Success);
        EXPECT_EQ(text, "tool.exe");
        EXPECT_EQ(Map::GetStringByPath(file, "extension", &text), Status::Success);
        EXPECT_EQ(Map::GetStringByPath(file, "directory", &text), Status::Success);
        EXPECT_EQ(text, dir_.Path());
        EXPECT_EQ(Map::GetStringByPath(file, "hash.sha256", &text), Status::Success);
        EXPECT_EQ(text.size(), 64u);
        EXPECT_TRUE(file.HasKey("code_signature"));
        EXPECT_TRUE(file.HasKey("pe"));
        EXPECT_FALSE(file.HasKey("drive_letter"));
        uint64_t size = 0;
        EXPECT_EQ(file.GetU64("size", &size), Status::Success);
        EXPECT_EQ(size, event->GetData()->Size());
        EXPECT_EQ(Map::GetStringByPath(file, "Ext.temp_file_path", &text), Status::Success);
        EXPECT_EQ(text, "");
        Map classification;
        ASSERT_EQ(Map::GetMapByPath(file, "Ext.malware_classification", &classification), Status::Success);
        double value = 0;
        EXPECT_EQ(classification.GetDouble("score", &value), Status::Success);
        EXPECT_DOUBLE_EQ(value, 0.5);
        EXPECT_EQ(classification.GetDouble("threshold", &value), Status::Success);
        EXPECT_DOUBLE_EQ(value, 0.4);
        EXPECT_EQ(classification.GetString("version", &text), Status::Success);
        EXPECT_EQ(text, "1.2.3");
        EXPECT_EQ(classification.GetString("identifier", &text), Status::Success);
        EXPECT_EQ(text, kExeModelIdentifier);

        Map process;
        ASSERT_EQ(document->GetMap("process", &process), Status::Success);
        int64_t pid = 0;
        EXPECT_EQ(process.GetS64("pid", &pid), Status::Success);
        EXPECT_EQ(pid, static_cast<int64_t>(self));
        EXPECT_TRUE(process.HasKey("executable"));
        EXPECT_TRUE(process.HasKey("parent"));
    }
}

// A rendering into a held document whose fields cannot be written fails, and the caller
// sends nothing: going on would send an alert with the id of its earlier rendering (or none)
// and without its time or header.
TEST_F(FileScoreEventTest, ARenderingThatCannotWriteTheAlertsOwnFieldsFails) {
    auto event = Event(pe_, FileWrite(static_cast<uint32_t>(::getpid()), 1));
    auto document = MakeShared<Map>();
    ASSERT_EQ(document->SetU64("event", 7), Status::Success);  // a number where the group belongs
    EXPECT_NE(event->ToDocument(&document, FileScoreParts::Alert), Status::Success);
    EXPECT_FALSE(document->HasKey("file")) << "the rendering stopped at the alert's own fields";
}

TEST_F(FileScoreEventTest, RenderingsAndTheirLimits) {
    auto event = Event(pe_, FileWrite(static_cast<uint32_t>(::getpid()), 1));
    auto forLists = Render(*event, FileScoreParts::ExceptionTest);
    EXPECT_FALSE(forLists->HasKey("process"));
    EXPECT_TRUE(forLists->HasKey("file"));
    auto forTrust = Render(*event, FileScoreParts::TrustTest);
    EXPECT_TRUE(forTrust->HasKey("process"));
    Map trustFile;
    ASSERT_EQ(forTrust->GetMap("file", &trustFile), Status::Success);
    EXPECT_FALSE(trustFile.HasKey("hash")) << "no file details for the trust lists";
    EXPECT_FALSE(trustFile.HasKey("pe"));

    // A rendering into a held document updates it: lists keep one of each value.
    auto document = Render(*event);
    std::string firstId;
    ASSERT_EQ(Map::GetStringByPath(*document, "event.id", &firstId), Status::Success);
    ASSERT_EQ(event->ToDocument(&document, FileScoreParts::Alert), Status::Success);
    std::string secondId;
    ASSERT_EQ(Map::GetStringByPath(*document, "event.id", &secondId), Status::Success);
    EXPECT_NE(firstId, secondId);
    Map eventGroup;
    ASSERT_EQ(document->GetMap("event", &eventGroup), Status::Success);
    ExpectValues(eventGroup, "type", {"change", "allowed"}, Others(kTypes, {"change", "allowed"}));

    SharedHandle<Map> none;
    EXPECT_EQ(event->ToDocument(&none, 3), Status::InvalidParameter);
    event->ClearPaths();
    EXPECT_EQ(event->ToDocument(&none, FileScoreParts::Alert), Status::InvalidState);

    // A ':' in a native file name is no drive letter.
    const std::string colon = testing::WritePe(dir_ / "a:b.exe", 0x90);
    auto colonEvent = Event(colon, FileWrite(1, 1));
    Map colonFile;
    ASSERT_EQ(Render(*colonEvent, FileScoreParts::ExceptionTest)->GetMap("file", &colonFile), Status::Success);
    EXPECT_FALSE(colonFile.HasKey("drive_letter"));
}

TEST_F(FileScoreEventTest, TheTemporaryCopyIsPrivateAndGoesWithTheEvent) {
    auto event = Event(pe_, FileWrite(1, 1));
    ASSERT_EQ(event->MakeTempCopy(), Status::Success);
    const std::string copy = event->GetScanPath().GetUtf8(true);
    EXPECT_NE(copy, pe_);
    EXPECT_EQ(event->GetFilePath().GetUtf8(true), pe_);

    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "copies").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<size_t>(info.st_size), event->GetData()->Size());

    auto document = Render(*event, FileScoreParts::ExceptionTest);
    std::string text;
    EXPECT_EQ(Map::GetStringByPath(*document, "file.path", &text), Status::Success);
    EXPECT_EQ(text, pe_);
    EXPECT_EQ(Map::GetStringByPath(*document, "file.Ext.temp_file_path", &text), Status::Success);
    EXPECT_EQ(text, copy);

    ASSERT_EQ(event->RemoveTempCopy(), Status::Success);
    EXPECT_NE(::access(copy.c_str(), F_OK), 0);
    EXPECT_EQ(event->GetScanPath().GetUtf8(true), pe_);
    EXPECT_EQ(event->RemoveTempCopy(), Status::InvalidState);

    ASSERT_EQ(event->MakeTempCopy(), Status::Success);
    const std::string second = event->GetScanPath().GetUtf8(true);
    event.Reset();
    EXPECT_NE(::access(second.c_str(), F_OK), 0) << "the copy goes with the event";
    EXPECT_EQ(::access(pe_.c_str(), F_OK), 0);

    auto unloaded = Event(pe_, FileWrite(1, 1), false);
    EXPECT_EQ(unloaded->MakeTempCopy(), Status::InvalidState);
}

}  // namespace
}  // namespace gardelin
