// The enrichment dispatch over the real process cache: the per-type steps chosen by type
// code, the acting process's facts (active and retired entries), the ancestry and creation
// time, the trusted-process drop and where it does not apply, the security step's own
// look-up, unsupported types, and the acting process of an alert document.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collection/EnrichmentCommon.h"
#include "collection/ProcessCache.h"
#include "datamodel/ApiEvent.h"
#include "datamodel/FileEvent.h"
#include "datamodel/ImageLoadEvent.h"
#include "datamodel/Map.h"
#include "datamodel/NetworkEvent.h"
#include "datamodel/ProcessCacheEntry.h"
#include "datamodel/ProcessEvent.h"
#include "datamodel/SecurityEvent.h"
#include "foundation/SharedHandle.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using gardelin::testing::LogCapture;

// Pids far above any this machine hands out, so the cache never opens a real process.
constexpr uint32_t kActingPid = 4190001;
constexpr uint32_t kOtherPid = 4190002;
constexpr uint64_t kTimestamp = 133500000000000000ULL;

// Records of the types no source here makes: an arbitrary type code (alerts, 6, the
// PowerShell trace events), and concrete API and CLR records.
class CodedEvent final : public Event {
public:
    explicit CodedEvent(int32_t code) : Event(static_cast<EventType>(code)) {}
    Status SerializeMsgpack(uint8_t**, uint32_t*) override { return Status::NotImplemented; }
};
class TestApiEvent final : public ApiEvent {
public:
    Status SerializeMsgpack(uint8_t**, uint32_t*) override { return Status::NotImplemented; }
};
class TestClrEvent final : public ClrEvent {
public:
    Status SerializeMsgpack(uint8_t**, uint32_t*) override { return Status::NotImplemented; }
};

// One record of every enriched type code.
std::unique_ptr<Event> MakeOfType(int32_t code) {
    switch (code) {
        case 1: return std::make_unique<DnsEvent>();
        case 2: return std::make_unique<FileEvent>();
        case 3: return std::make_unique<NetworkEvent>();
        case 4: return std::make_unique<ProcessEvent>();
        case 5: return std::make_unique<RegistryEvent>();
        case 7: return std::make_unique<SecurityEvent>();
        case 10: return std::make_unique<ImageLoadEvent>();
        case 11: return std::make_unique<TestClrEvent>();
        case 13: return std::make_unique<EtwEvent>();
        case 14: return std::make_unique<TestApiEvent>();
        case 15: return std::make_unique<RemovableDeviceEvent>();
        default: return std::make_unique<CodedEvent>(code);
    }
}

// The types whose step copies the acting process's facts.
const int32_t kCopyTypes[] = {1, 2, 3, 5, 7, 10, 11, 12, 14, 15};

class EnrichmentTest : public ::testing::Test {
protected:
    void SetUp() override { Cache::Clear(); }
    void TearDown() override { Cache::Clear(); }

    // A cached process with every fact the copy takes and an ancestry.
    SharedHandle<ProcessCacheEntry> AddProcess(uint32_t pid, const std::string& tag, bool trusted = false) {
        SharedHandle<ProcessCacheEntry> entry = MakeShared<ProcessCacheEntry>();
        EXPECT_FALSE(entry.IsEmpty());
        entry->SetPid(pid);
        entry->SetOpcode(1);
        entry->SetProcessEntityId("entity-" + tag);
        entry->SetUserSid(u"S-1-5-21-" + Utf16(tag));
        entry->SetUserDomain(u"DOMAIN-" + Utf16(tag));
        entry->SetUserName(u"user-" + Utf16(tag));
        entry->SetProcessPath(u"/opt/" + Utf16(tag) + u"/bin/tool");
        entry->SetProcessName(u"tool-" + Utf16(tag));
        entry->SetProcessAncestry({"parent-" + tag, "grandparent-" + tag});
        entry->SetIsTrusted(trusted);
        EXPECT_EQ(Cache::AddProcess(pid, entry), Status::Success);
        return entry;
    }

    static std::u16string Utf16(const std::string& ascii) {
        return std::u16string(ascii.begin(), ascii.end());
    }

    static void ExpectFactsOf(Event& event, const std::string& tag, bool withPathAndName = true) {
        ASSERT_TRUE(event.HasUserSid());
        EXPECT_EQ(event.UserSid(), u"S-1-5-21-" + Utf16(tag));
        EXPECT_EQ(event.UserDomain(), u"DOMAIN-" + Utf16(tag));
        EXPECT_EQ(event.UserName(), u"user-" + Utf16(tag));
        ASSERT_TRUE(event.IsBaseAssigned(Event::kMarkProcessEntityId));
        EXPECT_EQ(event.ProcessEntityIdValue(), "entity-" + tag);
        EXPECT_EQ(event.HasProcessPath(), withPathAndName);
        EXPECT_EQ(event.HasProcessName(), withPathAndName);
        if (withPathAndName) {
            EXPECT_EQ(event.ProcessPath(), u"/opt/" + Utf16(tag) + u"/bin/tool");
            EXPECT_EQ(event.ProcessName(), u"tool-" + Utf16(tag));
        }
        ASSERT_TRUE(event.HasProcessAncestry());
        EXPECT_EQ(event.ProcessAncestry(), (EventStringList{"parent-" + tag, "grandparent-" + tag}));
    }
};

TEST_F(EnrichmentTest, UnsupportedTypesAreRefusedWithTheirCode) {
    for (int32_t code : {6, 8, 0, 9, 16, 99, -1}) {
        SCOPED_TRACE(code);
        CodedEvent event(code);
        LogCapture capture;
        EXPECT_EQ(EnrichmentCommon::EnrichEvent(&event), Status::UnexpectedFailure);
        const std::string line = "Unsupported event type " + std::to_string(code);
        bool found = false;
        for (const auto& captured : capture.Lines()) {
            if (captured.text.find(line) == std::string::npos) continue;
            found = true;
            EXPECT_EQ(captured.level, Logging::Error);
        }
        EXPECT_TRUE(found);
        EXPECT_TRUE(capture.Contains("(Unexpected failure)"));
        EXPECT_FALSE(event.HasEventCreated()) << "nothing of the enrichment ran";
    }
    EXPECT_EQ(EnrichmentCommon::EnrichEvent(nullptr), Status::UnexpectedFailure);
}

TEST_F(EnrichmentTest, EventWithoutPidGetsEmptyAncestryAndItsTimestampAsCreation) {
    AddProcess(kActingPid, "acting");
    for (int32_t code : {1, 2, 3, 5, 7, 10, 11, 12, 13, 14, 15}) {
        SCOPED_TRACE(code);
        std::unique_ptr<Event> event = MakeOfType(code);
        event->SetTimestamp(kTimestamp);
        ASSERT_EQ(EnrichmentCommon::EnrichEvent(event.get()), Status::Success);
        ASSERT_TRUE(event->HasEventCreated());
        EXPECT_EQ(event->EventCreated(), kTimestamp);
        ASSERT_TRUE(event->HasProcessAncestry());
        EXPECT_TRUE(event->ProcessAncestry().empty());
        EXPECT_FALSE(event->HasUserSid());
        EXPECT_FALSE(event->IsBaseAssigned(Event::kMarkProcessEntityId));
    }
    // No timestamp at all: the creation time reads 0.
    DnsEvent event;
    ASSERT_EQ(EnrichmentCommon::EnrichEvent(&event), Status::Success);
    ASSERT_TRUE(event.HasEventCreated());
    EXPECT_EQ(event.EventCreated(), 0u);
}

TEST_F(EnrichmentTest, ActingProcessFactsAndAncestryFromActiveAndRetiredEntries) {
    for (bool retired : {false, true}) {
        SCOPED_TRACE(retired ? "retired" : "active");
        Cache::Clear();
        AddProcess(kActingPid, "acting");
        if (retired) {
            ASSERT_EQ(Cache::RetireProcess(kActingPid), Status::Success);
        }

        for (int32_t code : kCopyTypes) {
            if (code == 7) continue;  // the security step copies only some facts (below)
            SCOPED_TRACE(code);
            std::unique_ptr<Event> event = MakeOfType(code);
            event->SetPid(kActingPid);
            event->SetUserName(u"replaced");  // a copied value replaces the event's own
            LogCapture capture;
            ASSERT_EQ(EnrichmentCommon::EnrichEvent(event.get()), Status::Success);
            EXPECT_FALSE(capture.Contains("when unassigned"));
            ExpectFactsOf(*event, "acting");
        }
    }
}

TEST_F(EnrichmentTest, UnknownPidGetsNoFactsButStillGoesOn) {
    AddProcess(kActingPid, "acting");
    FileEvent event;
    event.SetPid(kOtherPid);
    event.SetOpcode(0);
    event.SetFilePath(u"/tmp/new.txt");
    ASSERT_EQ(EnrichmentCommon::EnrichEvent(&event), Status::Success);
    EXPECT_FALSE(event.HasUserSid());
    EXPECT_TRUE(event.ProcessAncestry().empty());
    // The categoriser ran: the step reached its end.
    EXPECT_EQ(event.EventAction(), "creation");
    EXPECT_EQ(event.FileExtension(), u"txt");
}

TEST_F(EnrichmentTest, TrustedActingProcessDropsEveryTypeWithACopy) {
    AddProcess(kActingPid, "trusted", true);
    for (int32_t code : kCopyTypes) {
        SCOPED_TRACE(code);
        std::unique_ptr<Event> event = MakeOfType(code);
        event->SetPid(kActingPid);
        LogCapture capture;
        EXPECT_EQ(EnrichmentCommon::EnrichEvent(event.get()), Status::ProcessTrusted);
        EXPECT_TRUE(capture.Contains("(Process is trusted)"));
        EXPECT_FALSE(event->HasUserSid()) << "nothing is copied from a trusted process";
    }
}

TEST_F(EnrichmentTest, TrustedProcessDoesNotDropTraceOrProcessEvents) {
    AddProcess(kActingPid, "trusted", true);

    // A generic trace event has no step: it goes on with the post-step's ancestry.
    EtwEvent etw;
    etw.SetPid(kActingPid);
    ASSERT_EQ(EnrichmentCommon::EnrichEvent(&etw), Status::Success);
    ASSERT_TRUE(etw.HasProcessAncestry());
    EXPECT_EQ(etw.ProcessAncestry(), (EventStringList{"parent-trusted", "grandparent-trusted"}));
    EXPECT_FALSE(etw.HasUserSid());

    // The process step has no trust test and no post-step: no ancestry from here.
    ProcessEvent process;
    process.SetPid(kActingPid);
    process.SetOpcode(1);
    ASSERT_EQ(EnrichmentCommon::EnrichEvent(&process), Status::Success);
    EXPECT_FALSE(process.HasProcessAncestry());
    EXPECT_FALSE(process.HasUserSid());
    EXPECT_EQ(process.EventAction(), "start");
    EXPECT_TRUE(process.HasEventCreated());
}

TEST_F(EnrichmentTest, EveryCategorisedTypeIsCategorisedThroughTheDispatch) {
    const struct {
        int32_t code;
        int32_t docKind;
    } cases[] = {{1, 4}, {2, 2}, {3, 4}, {4, 5}, {5, 6}, {7, 7}, {10, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::unique_ptr<Event> event = MakeOfType(c.code);
        ASSERT_EQ(EnrichmentCommon::EnrichEvent(event.get()), Status::Success);
        ASSERT_TRUE(event->HasEventDocType());
        EXPECT_EQ(event->EventDocType(), c.docKind);
    }
    for (int32_t code : {11, 12, 13, 14, 15}) {
        std::unique_ptr<Event> event = MakeOfType(code);
        ASSERT_EQ(EnrichmentCommon::EnrichEvent(event.get()), Status::Success);
        EXPECT_FALSE(event->HasEventDocType()) << code;
    }
}

TEST_F(EnrichmentTest, SecurityEventTakesUserAndAncestryOfItsOwnProcess) {
    AddProcess(kActingPid, "base");
    AddProcess(kOtherPid, "own");

    // Its own process id names another process than the base pid: that one's facts count.
    SecurityEvent event;
    event.SetPid(kActingPid);
    event.SetPid64(kOtherPid);
    event.SetOpcode(4624);
    ASSERT_EQ(EnrichmentCommon::EnrichEvent(&event), Status::Success);
    ExpectFactsOf(event, "own", /*withPathAndName=*/false);
    EXPECT_EQ(event.EventAction(), "log_on");

    // Without its own id the base pid is its process.
    SecurityEvent basePidOnly;
    basePidOnly.SetPid(kActingPid);
    ASSERT_EQ(EnrichmentCommon::EnrichEvent(&basePidOnly), Status::Success);
    ExpectFactsOf(basePidOnly, "base", /*withPathAndName=*/false);

    // A trusted own process drops it even when the base pid's process is not trusted.
    Cache::Clear();
    AddProcess(kActingPid, "base");
    AddProcess(kOtherPid, "own", true);
    SecurityEvent trusted;
    trusted.SetPid(kActingPid);
    trusted.SetPid64(kOtherPid);
    EXPECT_EQ(EnrichmentCommon::EnrichEvent(&trusted), Status::ProcessTrusted);
}

TEST_F(EnrichmentTest, PreAndPostStepsOnTheirOwn) {
    SharedHandle<ProcessCacheEntry> entry = AddProcess(kActingPid, "acting");

    // The pre-step finds the entry and sets the creation time.
    FileEvent event;
    event.SetPid(kActingPid);
    event.SetTimestamp(kTimestamp);
    SharedHandle<ProcessCacheEntry> found;
    ASSERT_EQ(EnrichmentCommon::PrepareEnrichment(&event, &found), Status::Success);
    EXPECT_TRUE(found == entry);
    EXPECT_EQ(event.EventCreated(), kTimestamp);

    // A miss leaves the handle empty, even one that held an entry before.
    event.SetPid(kOtherPid);
    ASSERT_EQ(EnrichmentCommon::PrepareEnrichment(&event, &found), Status::Success);
    EXPECT_TRUE(found.IsEmpty());

    // The post-step keeps an event's own ancestry when the entry has none to give.
    FileEvent own;
    own.SetProcessAncestry({"mine"});
    ASSERT_EQ(EnrichmentCommon::FinishEnrichment(&own, SharedHandle<ProcessCacheEntry>()), Status::Success);
    EXPECT_EQ(own.ProcessAncestry(), EventStringList{"mine"});
    SharedHandle<ProcessCacheEntry> bare = MakeShared<ProcessCacheEntry>();
    ASSERT_EQ(EnrichmentCommon::FinishEnrichment(&own, bare), Status::Success);
    EXPECT_EQ(own.ProcessAncestry(), EventStringList{"mine"});

    EXPECT_EQ(EnrichmentCommon::PrepareEnrichment(nullptr, &found), Status::UnexpectedFailure);
    EXPECT_EQ(EnrichmentCommon::PrepareEnrichment(&event, nullptr), Status::InvalidParameter);
    EXPECT_EQ(EnrichmentCommon::FinishEnrichment(nullptr, entry), Status::UnexpectedFailure);
    EXPECT_EQ(EnrichmentCommon::CopyActingProcess(nullptr, entry), Status::UnexpectedFailure);
}

TEST(AlertEventTest, ActingProcessPidOfAnAlertDocument) {
    const struct {
        const char* json;
        Status expected;
        int64_t pid;
    } cases[] = {
        {R"({"data":{"alert_details":{"acting_process":{"pid":4242}}}})", Status::Success, 4242},
        {R"({"data":{"alert_details":{"acting_process":{"pid":-5,"name":"x"}}}})", Status::Success, -5},
        {R"({"data":{"alert_details":{"acting_process":{"pid":9223372036854775807}}}})", Status::Success,
         INT64_MAX},
        {R"({})", Status::NotFound, 0},
        {R"({"data":{}})", Status::NotFound, 0},
        {R"({"data":{"alert_details":{}}})", Status::NotFound, 0},
        {R"({"data":{"alert_details":{"acting_process":{}}}})", Status::NotFound, 0},
        {R"({"data":[1]})", Status::InvalidType, 0},
        {R"({"data":{"alert_details":"text"}})", Status::InvalidType, 0},
        {R"({"data":{"alert_details":{"acting_process":7}}})", Status::InvalidType, 0},
        {R"({"data":{"alert_details":{"acting_process":{"pid":true}}}})", Status::InvalidType, 0},
        {R"({"data":{"alert_details":{"acting_process":{"pid":{"value":1}}}}})", Status::InvalidType, 0},
        {R"({"data":{"alert_details":{"acting_process":{"pid":18446744073709551615}}}})", Status::InvalidType,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Map alert;
        ASSERT_EQ(alert.FromJson(c.json), Status::Success);
        int64_t pid = 77;
        LogCapture capture;
        EXPECT_EQ(AlertEvent::GetActingProcessPid(alert, &pid), c.expected);
        if (c.expected == Status::Success) {
            EXPECT_EQ(pid, c.pid);
        } else {
            EXPECT_EQ(pid, 77) << "the output is written only on success";
            EXPECT_TRUE(capture.Contains(std::string("Function returned error status (") +
                                         Status::ToString(c.expected) + ")"));
        }
    }
    Map empty;
    EXPECT_EQ(AlertEvent::GetActingProcessPid(empty, nullptr), Status::InvalidParameter);
}

}  // namespace
}  // namespace gardelin
