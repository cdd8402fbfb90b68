#include "datamodel/Event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/ApiEvent.h"
#include "datamodel/FileEvent.h"
#include "datamodel/ImageLoadEvent.h"
#include "datamodel/NetworkEvent.h"
#include "datamodel/ProcessCacheEntry.h"
#include "datamodel/ProcessEvent.h"
#include "datamodel/SecurityEvent.h"
#include "foundation/Memory.h"
#include "foundation/UniqueId.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

struct RecordKind {
    const char* name;
    std::function<std::unique_ptr<Event>()> make;
    EventType type;
    const char* kindName;
};

const std::vector<RecordKind>& RecordKinds() {
    static const std::vector<RecordKind> kinds = {
        {"Dns", [] { return std::make_unique<DnsEvent>(); }, EventType::Dns, "dns_event"},
        {"Etw", [] { return std::make_unique<EtwEvent>(); }, EventType::Etw, "etw_event"},
        {"File", [] { return std::make_unique<FileEvent>(); }, EventType::File, "file_event"},
        {"ImageLoad", [] { return std::make_unique<ImageLoadEvent>(); }, EventType::ImageLoad,
         "image_load_event"},
        {"Network", [] { return std::make_unique<NetworkEvent>(); }, EventType::Network, "network_event"},
        {"Process", [] { return std::make_unique<ProcessEvent>(); }, EventType::Process, "process_event"},
        {"ProcessCacheEntry", [] { return std::make_unique<ProcessCacheEntry>(); }, EventType::Process,
         "process_event"},
        {"Registry", [] { return std::make_unique<RegistryEvent>(); }, EventType::Registry, "registry_event"},
        {"RemovableDevice", [] { return std::make_unique<RemovableDeviceEvent>(); },
         EventType::RemovableDevice, "removable_device_event"},
        {"Security", [] { return std::make_unique<SecurityEvent>(); }, EventType::Security, "security_event"},
    };
    return kinds;
}

std::string UnassignedLine(const std::string& text) {
    return "Accessing [" + text + "] when unassigned!!!";
}

// ---- Base record ----------------------------------------------------------------------------

TEST(EventRecordTest, NewRecordOfEveryClassIsDirtyWithIdKindAndKindName) {
    for (const RecordKind& kind : RecordKinds()) {
        SCOPED_TRACE(kind.name);
        std::unique_ptr<Event> event = kind.make();
        EXPECT_EQ(event->Type(), kind.type);
        EXPECT_TRUE(event->IsDirty());
        // Exactly the id, the kind name and the kind are assigned.
        EXPECT_EQ(event->BaseAssignedCount(), 3u);
        EXPECT_TRUE(event->IsBaseAssigned(Event::kMarkEventUniqueId));
        EXPECT_EQ(event->EventTypeFull(), kind.kindName);
        EXPECT_EQ(event->EventKind(), "event");

        const Map& document = event->GetDocument();
        EXPECT_FALSE(event->IsDirty());
        std::string id, eventKind;
        ASSERT_EQ(Map::GetStringByPath(document, "event.id", &id), Status::Success);
        EXPECT_EQ(id.size(), UniqueId::kLength);
        ASSERT_EQ(Map::GetStringByPath(document, "event.kind", &eventKind), Status::Success);
        EXPECT_EQ(eventKind, "event");
    }
}

TEST(EventRecordTest, EveryRecordGetsItsOwnId) {
    ProcessEvent first;
    ProcessEvent second;
    LogCapture capture;
    EXPECT_TRUE(first.HasEventUniqueId());
    EXPECT_NE(first.GetDocument().ToJsonString(), second.GetDocument().ToJsonString());
}

TEST(EventRecordTest, UnassignedGetterReturnsDefaultAndWarns) {
    FileEvent event;
    LogCapture capture;
    EXPECT_EQ(event.Pid(), 0u);
    const std::vector<testing::CapturedLine> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, Logging::Warning);
    EXPECT_NE(lines[0].text.find("EventLib_Events:"), std::string::npos);
    EXPECT_NE(lines[0].text.find(UnassignedLine("Event::Pid")), std::string::npos);
    EXPECT_EQ(lines[1].level, Logging::Trace);
    EXPECT_NE(lines[1].text.find("Function returned error status (Unexpected failure)"), std::string::npos);
    EXPECT_EQ(EventLib::ReportUnassigned("X::Y"), Status::UnexpectedFailure);
}

TEST(EventRecordTest, AssignedGetterIsSilent) {
    NetworkEvent event;
    event.SetEventAction("start");
    event.SetUserSid(u"S-1-5-18");
    LogCapture capture;
    EXPECT_EQ(event.EventAction(), "start");
    EXPECT_EQ(event.UserSid(), u"S-1-5-18");
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(EventRecordTest, ClearKeepsValueButClearsMark) {
    ProcessEvent event;
    event.SetPid(42);
    EXPECT_TRUE(event.HasPid());
    event.GetDocument();
    event.ClearPid();
    EXPECT_TRUE(event.IsDirty());
    EXPECT_FALSE(event.HasPid());
    LogCapture capture;
    EXPECT_EQ(event.Pid(), 42u);
    EXPECT_TRUE(capture.Contains(UnassignedLine("Event::Pid")));
}

TEST(EventRecordTest, BaseTestsDirtyTheRecordButOwnTestsDoNot) {
    ProcessEvent event;
    event.GetDocument();
    ASSERT_FALSE(event.IsDirty());
    EXPECT_FALSE(event.HasCommandLine());
    EXPECT_FALSE(event.IsDirty());
    EXPECT_FALSE(event.HasUserName());
    EXPECT_TRUE(event.IsDirty());
}

TEST(EventRecordTest, AddersInsertAtPositionAndAppendPastTheEnd) {
    NetworkEvent event;
    event.AddEventCategory("network", 0);
    event.AddEventCategory("process", 1);
    EXPECT_EQ(event.EventCategory(), (EventStringList{"network", "process"}));
    event.AddEventCategory("x", 0);
    EXPECT_EQ(event.EventCategory(), (EventStringList{"x", "network", "process"}));
    // A position beyond the list would write out of bounds: it appends.
    event.AddEventCategory("last", 99);
    EXPECT_EQ(event.EventCategory().back(), "last");

    event.AddEventTypeKordex("start", 0);
    event.AddProcessAncestry("a", 0);
    EXPECT_TRUE(event.HasEventTypeKordex());
    EXPECT_TRUE(event.HasProcessAncestry());
}

// A copy, a literal and a braced list are written into the storage a property already has,
// which a record used again keeps; only a moved-in value replaces it.
TEST(EventRecordTest, SettersWriteIntoTheStorageAPropertyHas) {
    NetworkEvent event;
    event.SetEventMessage(std::string(64, 'x'));
    event.SetEventCategory(EventStringList{"network", "process", "host"});
    const char* text = event.EventMessage().data();
    const std::string* elements = event.EventCategory().data();

    event.SetEventMessage("Gardelin network event");
    const std::string copied = "a copy of another text";
    event.SetEventMessage(copied);
    event.SetEventCategory({"network"});
    EXPECT_EQ(event.EventMessage(), copied);
    EXPECT_EQ(event.EventMessage().data(), text);
    EXPECT_EQ(event.EventCategory(), EventStringList{"network"});
    EXPECT_EQ(event.EventCategory().data(), elements);

    // A number of another type converts as it did when the setter took the property's type.
    event.SetPid(-1);
    EXPECT_EQ(event.Pid(), 0xFFFFFFFFu);
    std::string moved(64, 'y');
    const char* movedText = moved.data();
    event.SetEventMessage(std::move(moved));
    EXPECT_EQ(event.EventMessage().data(), movedText);
}

TEST(EventRecordTest, DocumentIsRenderedOnlyWhenDirty) {
    ProcessEvent event;
    event.SetPid(7);
    Map& first = event.GetDocument();
    EXPECT_FALSE(event.IsDirty());
    const std::string json = first.ToJsonString();
    // Writing into the cached document shows that a clean record does not render again.
    ASSERT_EQ(first.SetString("marker", "kept"), Status::Success);
    EXPECT_TRUE(event.GetDocument().HasKey("marker"));
    std::string text;
    ASSERT_EQ(event.ToJson(&text), Status::Success);
    EXPECT_NE(text.find("\"marker\""), std::string::npos);

    // Any setter makes the next request render from scratch.
    event.SetTid(9);
    EXPECT_FALSE(event.GetDocument().HasKey("marker"));
    EXPECT_NE(event.GetDocument().ToJsonString(), json);
}

TEST(EventRecordTest, SerializeMsgpackIsTheDocumentsMsgpackForm) {
    DnsEvent event;
    event.SetQueryName(u"example.org");
    event.SetDestinationPort32(53);

    uint8_t* bytes = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(event.SerializeMsgpack(&bytes, &count), Status::Success);
    ASSERT_NE(bytes, nullptr);
    std::string expected;
    ASSERT_EQ(event.GetDocument().ToMsgpack(&expected), Status::Success);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), count), expected);

    uint8_t* again = nullptr;
    uint32_t againCount = 0;
    ASSERT_EQ(event.SerializeMsgpack(&again, &againCount), Status::Success);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(again), againCount),
              std::string(reinterpret_cast<const char*>(bytes), count));
    Memory::Free(again);

    // The caller's pointer must be empty on entry, and the count must be given.
    LogCapture capture;
    uint32_t untouched = 5;
    EXPECT_EQ(event.SerializeMsgpack(&bytes, &untouched), Status::UnexpectedFailure);
    EXPECT_EQ(untouched, 5u);
    EXPECT_EQ(event.SerializeMsgpack(nullptr, &untouched), Status::UnexpectedFailure);
    uint8_t* none = nullptr;
    EXPECT_EQ(event.SerializeMsgpack(&none, nullptr), Status::UnexpectedFailure);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(capture.Count("Function returned error status (Unexpected failure)"), 3u);
    Memory::Free(bytes);
}

TEST(EventRecordTest, MarksSetFromManyThreadsAreAllKept) {
    // Each thread sets its own property of one record; no mark may be lost.
    const std::vector<std::function<void(SecurityEvent&)>> setters = {
        [](SecurityEvent& e) { e.SetXmlMessage(u"x"); },
        [](SecurityEvent& e) { e.SetTaskName(u"t"); },
        [](SecurityEvent& e) { e.SetLevelName(u"l"); },
        [](SecurityEvent& e) { e.SetProviderName(u"p"); },
        [](SecurityEvent& e) { e.SetChannel(u"c"); },
        [](SecurityEvent& e) { e.SetComputer(u"c"); },
        [](SecurityEvent& e) { e.SetUserSID(u"s"); },
        [](SecurityEvent& e) { e.SetProviderGuid("g"); },
        [](SecurityEvent& e) { e.SetActivityId("a"); },
        [](SecurityEvent& e) { e.SetRelatedActivityId("r"); },
        [](SecurityEvent& e) { e.SetPid64(1); },
        [](SecurityEvent& e) { e.SetSystemProcessName(u"n"); },
    };
    // Every thread walks the same records, so the mark updates of one record interleave.
    std::vector<std::unique_ptr<SecurityEvent>> events;
    for (int i = 0; i < 2000; ++i) events.push_back(std::make_unique<SecurityEvent>());
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const auto& setter : setters) {
        threads.emplace_back([&events, &go, &setter] {
            while (!go.load()) std::this_thread::yield();
            for (auto& event : events) setter(*event);
        });
    }
    go.store(true);
    for (std::thread& thread : threads) thread.join();
    for (const auto& event : events) ASSERT_EQ(event->OwnAssignedCount(), setters.size());
}

TEST(EventRecordTest, StringStartsWithNoCase) {
    struct Case {
        std::u16string text;
        std::u16string prefix;
        bool expected;
    } cases[] = {
        {u"\\REGISTRY\\MACHINE\\Software", u"\\registry\\machine", true},
        {u"\\Registry\\User", u"\\REGISTRY\\USER\\", false},
        {u"abc", u"", true},
        {u"", u"", true},
        {u"ab", u"abc", false},
        {u"abd", u"abc", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StringStartsWithNoCase(c.text, c.prefix), c.expected);
    }
}

// ---- Process records --------------------------------------------------------------------------

TEST(ProcessEventTest, NewRecordHasNoOwnMarks) {
    ProcessEvent event;
    EXPECT_EQ(ProcessEvent::kMarkCount, 34u);
    EXPECT_EQ(event.OwnAssignedCount(), 0u);
    EXPECT_FALSE(event.HasArgs());
    LogCapture capture;
    EXPECT_TRUE(event.Args().empty());
    EXPECT_TRUE(capture.Contains(UnassignedLine("ProcessEvent::Args")));
    EXPECT_EQ(event.UniqueTruePpid(), "");
    EXPECT_TRUE(capture.Contains(UnassignedLine("ProcessEvent::UniqueTruePpid")));
    // IsTrusted is read by every stage without a report.
    capture.Clear();
    EXPECT_FALSE(event.IsTrusted());
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(ProcessEventTest, FillUnassignedFromCompletesWithoutOverwriting) {
    ProcessEvent target;
    ProcessCacheEntry source;
    target.SetCommandLine(u"target.exe /a");
    target.SetPid(100);
    source.SetCommandLine(u"source.exe /b");
    source.SetPid(200);
    source.SetPpid(4);
    source.SetUserName(u"alice");
    source.SetTimestamp(132000000000000000ULL);
    source.SetProcessEntityId("ZW50aXR5");
    source.SetIsTrusted(true);
    source.SetSessionId(3);
    source.SetProcessIntegrityLevel(Unicode("High"));
    source.SetArgs({u"source.exe", u"/b"});
    std::string idBefore;
    (void)Map::GetStringByPath(target.GetDocument(), "event.id", &idBefore);
    source.GetDocument();
    const size_t sourceOwnMarks = source.OwnAssignedCount();
    const size_t sourceBaseMarks = source.BaseAssignedCount();

    LogCapture capture;
    ASSERT_EQ(ProcessEvent::FillUnassignedFrom(&target, &source), Status::Success);
    EXPECT_TRUE(capture.Lines().empty()) << "completion reads only assigned properties";
    EXPECT_EQ(target.CommandLine(), u"target.exe /a");
    EXPECT_EQ(target.Pid(), 100u);
    EXPECT_EQ(target.Ppid(), 4u);
    EXPECT_EQ(target.UserName(), u"alice");
    EXPECT_TRUE(target.HasTimestamp());
    EXPECT_TRUE(target.HasProcessEntityId());
    EXPECT_TRUE(target.IsTrusted());
    EXPECT_EQ(target.SessionId(), 3u);
    EXPECT_EQ(target.ProcessIntegrityLevel().GetUtf8(false), "High");
    EXPECT_EQ(target.Args(), (WideStringList{u"source.exe", u"/b"}));
    EXPECT_FALSE(target.HasExit());
    // The id every record has from birth stays the target's own.
    std::string idAfter;
    (void)Map::GetStringByPath(target.GetDocument(), "event.id", &idAfter);
    EXPECT_EQ(idAfter, idBefore);
    // The source's marks are untouched; the base tests left it dirty.
    EXPECT_EQ(source.OwnAssignedCount(), sourceOwnMarks);
    EXPECT_EQ(source.BaseAssignedCount(), sourceBaseMarks);
    EXPECT_TRUE(source.IsDirty());

    EXPECT_EQ(ProcessEvent::FillUnassignedFrom(nullptr, &source), Status::UnexpectedFailure);
    EXPECT_EQ(ProcessEvent::FillUnassignedFrom(&target, nullptr), Status::UnexpectedFailure);
    EXPECT_TRUE(capture.Contains("Function returned error status (Unexpected failure)"));
}

// Taking completes the target exactly as copying does, and leaves the source its marks only.
TEST(ProcessEventTest, TakeUnassignedFromMovesWhatFillingWouldCopy) {
    auto makeSource = [](ProcessCacheEntry* source) {
        source->SetCommandLine(u"source.exe /b");
        source->SetProcessPath(u"/usr/bin/source.exe");
        source->SetPid(200);
        source->SetPpid(4);
        source->SetUserName(u"alice");
        source->SetTimestamp(132000000000000000ULL);
        source->SetProcessEntityId("ZW50aXR5IG9mIGEgcHJvY2VzcyB3aXRoIGEgbG9uZyBpZA");
        source->SetProcessAncestry({"cGFyZW50IGVudGl0eSBpZCBvZiBsZW5ndGg", "Z3JhbmRwYXJlbnQgZW50aXR5IGlk"});
        source->SetProcessIntegrityLevel(Unicode("High"));
        source->SetArgs({u"source.exe", u"/b"});
    };
    auto makeTarget = [](ProcessEvent* target) {
        target->SetCommandLine(u"target.exe /a");
        target->SetPid(100);
    };
    ProcessCacheEntry copied;
    ProcessCacheEntry taken;
    makeSource(&copied);
    makeSource(&taken);
    ProcessEvent filled;
    ProcessEvent took;
    makeTarget(&filled);
    makeTarget(&took);
    ASSERT_EQ(ProcessEvent::FillUnassignedFrom(&filled, &copied), Status::Success);
    ASSERT_EQ(ProcessEvent::TakeUnassignedFrom(&took, &taken), Status::Success);

    // The documents differ only in each record's own id.
    std::string filledId;
    std::string tookId;
    ASSERT_EQ(Map::GetStringByPath(filled.GetDocument(), "event.id", &filledId), Status::Success);
    ASSERT_EQ(Map::GetStringByPath(took.GetDocument(), "event.id", &tookId), Status::Success);
    std::string filledJson;
    std::string tookJson;
    ASSERT_EQ(filled.ToJson(&filledJson), Status::Success);
    ASSERT_EQ(took.ToJson(&tookJson), Status::Success);
    filledJson.replace(filledJson.find(filledId), filledId.size(), tookId);
    EXPECT_EQ(tookJson, filledJson);
    EXPECT_EQ(took.CommandLine(), u"target.exe /a");
    EXPECT_EQ(took.ProcessAncestry(), copied.ProcessAncestry());
    EXPECT_EQ(took.Args(), (WideStringList{u"source.exe", u"/b"}));

    // The source keeps its marks and what the target held already; the rest moved out.
    EXPECT_EQ(taken.OwnAssignedCount(), copied.OwnAssignedCount());
    EXPECT_EQ(taken.CommandLine(), u"source.exe /b");
    EXPECT_TRUE(taken.ProcessPath().empty());
    EXPECT_TRUE(taken.ProcessAncestry().empty());

    LogCapture capture;
    EXPECT_EQ(ProcessEvent::TakeUnassignedFrom(nullptr, &taken), Status::UnexpectedFailure);
    EXPECT_EQ(ProcessEvent::TakeUnassignedFrom(&took, nullptr), Status::UnexpectedFailure);
}

TEST(ProcessEventTest, ImageLoadIsDriverLeavesOpcodeAlone) {
    ImageLoadEvent event;
    event.SetIsDriver(true);
    EXPECT_FALSE(event.HasOpcode());
    EXPECT_TRUE(event.IsOwnAssigned(ImageLoadEvent::kMarkIsDriver));
    LogCapture capture;
    EXPECT_FALSE(event.AuthenticodeExistsDup());
    EXPECT_TRUE(capture.Contains(UnassignedLine("ImageLoadEvent::AuthenticodeExistsDup")));
}

TEST(ProcessCacheEntryTest, TheHandleIsSetOnceAndHoldsNoDescriptor) {
    ProcessCacheEntry entry;
    EXPECT_EQ(entry.ProcessHandle(), ProcessCacheEntry::kInvalidProcessHandle);
    EXPECT_EQ(entry.RetireDeadline(), 0u);
    EXPECT_FALSE(entry.TrySetProcessHandle(ProcessCacheEntry::kInvalidProcessHandle));
    EXPECT_TRUE(entry.TrySetProcessHandle(4242));
    EXPECT_FALSE(entry.TrySetProcessHandle(4343));  // another thread's value stands
    EXPECT_EQ(entry.ProcessHandle(), 4242u);
    entry.SetRetireDeadline(12345);
    EXPECT_EQ(entry.RetireDeadline(), 12345u);
}

TEST(ProcessCacheEntryTest, TablesAreReachedUnderTheirLocks) {
    ProcessCacheEntry entry;
    EXPECT_EQ(entry.EventTypeFull(), "process_event");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&entry] {
            for (int i = 0; i < 200; ++i) {
                entry.WithFileTable([](ProcessCacheEntry::PathCountTable& table) { ++table[u"C:\\a.txt"]; });
                entry.WithRegistryTable([i](ProcessCacheEntry::PathCountTable& table) {
                    ++table[u"\\REGISTRY\\" + std::u16string(1, static_cast<char16_t>(u'a' + i % 3))];
                });
                entry.WithImageSet([](ProcessCacheEntry::ImageSet& set) { set.insert(u"C:\\x.dll"); });
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(entry.WithFileTableShared(
                  [](const ProcessCacheEntry::PathCountTable& t) { return t.at(u"C:\\a.txt"); }),
              800u);
    EXPECT_EQ(
        entry.WithRegistryTableShared([](const ProcessCacheEntry::PathCountTable& t) { return t.size(); }),
        3u);
    EXPECT_EQ(entry.WithImageSet([](ProcessCacheEntry::ImageSet& s) { return s.size(); }), 1u);
}

// ---- File, registry, network and DNS records --------------------------------------------------

TEST(RegistryEventTest, SetRegistryDataStringsReplacesOrAppends) {
    struct Case {
        WideStringList before;
        size_t index;
        WideStringList after;
    } cases[] = {
        {{}, 0, {u"new"}},
        {{u"a", u"b"}, 0, {u"new", u"b"}},
        {{u"a", u"b"}, 1, {u"a", u"new"}},
        {{u"a", u"b"}, 5, {u"a", u"b", u"new"}},
    };
    for (const Case& c : cases) {
        RegistryEvent event;
        for (size_t i = 0; i < c.before.size(); ++i) event.SetRegistryDataStrings(c.before[i], i);
        event.GetDocument();
        event.SetRegistryDataStrings(u"new", c.index);
        EXPECT_TRUE(event.IsDirty());
        EXPECT_TRUE(event.HasRegistryDataStrings());
        EXPECT_EQ(event.RegistryDataStrings(), c.after);
    }
}

TEST(RegistryEventTest, GettersReportWithTheirClassName) {
    RegistryEvent registry;
    FileEvent file;
    NetworkEvent network;
    DnsEvent dns;
    LogCapture capture;
    EXPECT_TRUE(registry.BytesWrittenStringList().empty());
    EXPECT_EQ(file.ZoneId(), 0);
    EXPECT_EQ(network.NetworkProtocolKordex(), "");
    EXPECT_EQ(dns.QueryTypeKordex(), "");
    for (const char* text : {"RegistryEvent::BytesWrittenStringList", "FileEvent::ZoneId",
                             "NetworkEvent::NetworkProtocolKordex", "DnsEvent::QueryTypeKordex"}) {
        EXPECT_TRUE(capture.Contains(UnassignedLine(text))) << text;
    }
}

TEST(RegistryEventTest, MarkSetsKeepTheirGaps) {
    EXPECT_EQ(FileEvent::kMarkCount, 21u);
    EXPECT_EQ(FileEvent::kMarkCreateValue1, 10u);
    EXPECT_EQ(NetworkEvent::kMarkCount, 36u);
    EXPECT_EQ(NetworkEvent::kMarkConnectionValue, 3u);
    EXPECT_EQ(NetworkEvent::kMarkNetworkDirection, 29u);
    EXPECT_EQ(NetworkEvent::kMarkSourceBytes, 34u);
    EXPECT_EQ(RegistryEvent::kMarkCount, 15u);
    EXPECT_EQ(DnsEvent::kMarkCount, 8u);
    EXPECT_EQ(SecurityEvent::kMarkCount, 37u);

    NetworkEvent network;
    network.SetConnectionValue(7);
    network.SetSourceBytes(-1);
    EXPECT_TRUE(network.IsOwnAssigned(3));
    EXPECT_TRUE(network.IsOwnAssigned(34));
    EXPECT_EQ(network.OwnAssignedCount(), 2u);

    DnsEvent dns;
    dns.SetQueryResults({u"1.2.3.4"});
    EXPECT_TRUE(dns.HasQueryResults());
}

// ---- Security-log, ETW, removable-device, API and CLR records ---------------------------------

TEST(SecurityEventTest, ClearUserSidKeepsTheText) {
    SecurityEvent event;
    event.SetUserSID(u"S-1-5-21-1");
    event.GetDocument();
    event.ClearUserSID();
    EXPECT_TRUE(event.IsDirty());
    EXPECT_FALSE(event.HasUserSID());
    LogCapture capture;
    EXPECT_EQ(event.UserSID(), u"S-1-5-21-1");
    EXPECT_TRUE(capture.Contains(UnassignedLine("SecurityEvent::UserSID")));
}

TEST(SecurityEventTest, EtwSetPropertiesReplacesTheMap) {
    EtwEvent event;
    event.SetProperties({});
    EXPECT_TRUE(event.IsOwnAssigned(EtwEvent::kMarkProperties));
    EtwPropertyMap properties;
    properties[u"QueryId"] = EtwValue{u"", 7, true};
    event.SetProperties(properties);
    properties[u"Other"] = EtwValue{u"text", 0, false};
    EXPECT_EQ(event.OwnAssignedCount(), 1u);
}

// A source that makes API and CLR records derives from the abstract classes.
class TestApiEvent final : public ApiEvent {
public:
    GARDELIN_EVENT_RECORD_OPERATIONS()
    void Fill(ApiEventHandle raw) {
        propEventPtr_ = std::move(raw);
        ownMarks_.Set(kMarkEventPtr);
    }
};
Status TestApiEvent::Render() {
    return RenderCommon();
}

class TestClrEvent final : public ClrEvent {
public:
    GARDELIN_EVENT_RECORD_OPERATIONS()
};
Status TestClrEvent::Render() {
    return RenderCommon();
}

TEST(SecurityEventTest, ApiAndClrAccessors) {
    TestApiEvent api;
    TestClrEvent clr;
    EXPECT_EQ(api.Type(), EventType::Api);
    EXPECT_EQ(clr.Type(), EventType::Clr);
    EXPECT_EQ(ClrEvent::kMarkPayload, 6u);
    LogCapture capture;
    EXPECT_TRUE(api.EventPtr().IsEmpty());
    EXPECT_TRUE(clr.Payload().IsEmpty());
    EXPECT_TRUE(capture.Contains(UnassignedLine("ApiEvent::EventPtr")));
    EXPECT_TRUE(capture.Contains(UnassignedLine("ClrEvent::Payload")));

    api.SetTargetProcessName(Unicode("target.exe"));
    api.SetFilteredFields(ApiFilteredFieldsHandle(new ApiFilteredFields()));
    api.Fill(ApiEventHandle(new RawApiEvent()));
    EXPECT_TRUE(api.HasEventPtr());
    EXPECT_EQ(api.OwnAssignedCount(), 3u);
}

}  // namespace
}  // namespace gardelin
