// The security log over the real in-process "Security" channel: the event-id list, the
// rendering of an entry's system values and texts, the agent's own entries, an entry whose
// publisher is unknown, and the subscription thread from start to join.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "collection/Events.h"
#include "collection/EventsState.h"
#include "collection/SecurityLog.h"
#include "datamodel/SecurityEvent.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "platform/EventChannel.h"

namespace gardelin {
namespace {

namespace Channel = Platform::EventChannel;
using testing::Eventually;
using testing::LogCapture;

constexpr uint32_t kOwnPid = 4191001;
constexpr uint32_t kOtherPid = 4191002;
constexpr char16_t kPublisher[] = u"Microsoft-Windows-Security-Auditing";

// A logon entry of another process with every system value and every formatted text.
Channel::Entry LogonEntry(uint32_t pid = kOtherPid) {
    Channel::Entry entry;
    Channel::SystemValues& system = entry.system;
    system.providerName = kPublisher;
    system.providerGuid = Guid{0x54849625, 0x5478, 0x4994, {0xA5, 0xBA, 0x3E, 0x3B, 0x03, 0x28, 0xC3, 0x0D}};
    system.eventId = 4624;
    system.version = 2;
    system.level = 4;
    system.task = 12544;
    system.opcode = 0;
    system.keywords = 0x8020000000000001ULL;
    system.timeCreated = 0x01DA2B3C4D5E6F70ULL;
    system.eventRecordId = 0x0000000500000007ULL;
    system.activityId = Guid{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    system.processId = pid;
    system.threadId = 77;
    system.channel = u"Security";
    system.computer = u"host.example";
    std::vector<uint8_t> sid;
    EXPECT_TRUE(Channel::SidFromString(u"S-1-5-18", &sid));
    system.userSid = sid;
    entry.eventData = {{u"TargetUserName", u"alice"}, {u"LogonType", u"10"}};
    entry.message = u"An account was successfully logged on. \u00e9";
    entry.levelName = u"Information";
    entry.taskName = u"Logon";
    entry.opcodeName = u"Info";
    return entry;
}

std::vector<SharedHandle<Event>> Drain() {
    std::vector<SharedHandle<Event>> events;
    (void)Events::State().queue.PopManyFor(1, events, EventsState::kQueueCapacity);
    return events;
}

class SecurityLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The channel's login feed follows files of this test, not the machine's.
        setenv("CORVANE_WTMP", (dir_ / "wtmp").c_str(), 1);
        setenv("CORVANE_BTMP", (dir_ / "btmp").c_str(), 1);
        Channel::ResetForTesting();
        EventsState& state = Events::State();
        state.queue.Reset();
        state.stopping.store(false);
        state.agentPid = kOwnPid;
        bool changed = false;
        ASSERT_EQ(EventLog::SetSecurityEventIds("", &changed), Status::Success);
    }
    void TearDown() override {
        EventLog::SignalSecurityLogStop();
        EventLog::JoinSecurityLog();
        Channel::ResetForTesting();
        Events::State().queue.Reset();
        unsetenv("CORVANE_WTMP");
        unsetenv("CORVANE_BTMP");
    }

    testing::TempDir dir_{"security-log"};
};

TEST_F(SecurityLogTest, EventIdTexts) {
    struct Case {
        const char* text;
        Status status;
        bool changed;
        std::vector<uint32_t> ids;
    };
    // In order: each case starts from what the one before stored.
    const Case cases[] = {
        {"4624,4625", Status::Success, true, {4624, 4625}},
        {"4624,4625", Status::Success, false, {4624, 4625}},
        {"4634", Status::Success, true, {4634}},
        {"4624,,4625,", Status::Success, true, {4624, 4625}},
        // The second piece is no number: the first stays and the text fails.
        {"4624,x", Status::InvalidInput, true, {4624}},
        // The same bad text again fails again rather than passing as unchanged.
        {"4624,x", Status::InvalidInput, true, {4624}},
        {"x", Status::InvalidInput, true, {}},
        {"4624, 4625", Status::InvalidInput, true, {4624}},
        {"4294967296", Status::Overflow, true, {}},
        {"4294967295", Status::Success, true, {4294967295u}},
        {"", Status::Success, true, {}},
        {"", Status::Success, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bool changed = !c.changed;
        EXPECT_EQ(EventLog::SetSecurityEventIds(c.text, &changed), c.status);
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(EventLog::SecurityEventIds(), c.ids);
    }
    EXPECT_EQ(EventLog::SetSecurityEventIds("1", nullptr), Status::InvalidParameter);
}

TEST_F(SecurityLogTest, BadIdTextFailsTheApplyBeforeAnySourceMoves) {
    EventsState& state = Events::State();
    {
        MutexGuard guard(state.lock);
        state.collectMask = 0x40;
    }
    Events::Settings settings;
    settings.collectMask = 0x8;
    settings.securityEventIds = "4624;4625";
    Events::ClassResult results[14];
    EXPECT_EQ(Events::ApplySettings(settings, results), Status::InvalidInput);
    EXPECT_FALSE(state.running.load());
    for (const Events::ClassResult& result : results) EXPECT_FALSE(result.enabled);
    MutexGuard guard(state.lock);
    EXPECT_EQ(state.collectMask, 0x40u) << "the mask was not touched";
    state.collectMask = EventsState::kInitialMask;
}

TEST_F(SecurityLogTest, RendersEverySystemValueAndText) {
    const Channel::Entry entry = LogonEntry();
    SecurityEvent event;
    ASSERT_EQ(EventLog::RenderSecurityEvent(&entry, kOwnPid, &event), Status::Success);

    EXPECT_EQ(event.ProviderName(), kPublisher);
    EXPECT_FALSE(event.IsOwnAssigned(SecurityEvent::kMarkRelatedActivityId)) << "absent: left out";
    EXPECT_EQ(event.EventId(), 4624u);
    EXPECT_EQ(event.Version(), 2u);
    EXPECT_EQ(event.Level(), 4u);
    EXPECT_EQ(event.Task(), 12544u);
    ASSERT_TRUE(event.HasOpcode());
    EXPECT_EQ(event.Opcode(), 0u);
    EXPECT_EQ(event.TimestampValue(), 0x01DA2B3C4D5E6F70ULL);
    EXPECT_EQ(event.Pid(), kOtherPid);
    EXPECT_EQ(event.SystemProcessIdS64(), static_cast<int64_t>(kOtherPid));
    EXPECT_EQ(event.Pid64(), kOtherPid);
    EXPECT_EQ(event.UserSID(), u"S-1-5-18");
    EXPECT_EQ(event.EventMessage(), "An account was successfully logged on. \xc3\xa9");
    EXPECT_EQ(event.OpcodeName(), u"Info");
    // The XML is the channel's rendering of the entry.
    EXPECT_EQ(event.XmlMessage(), Channel::RenderXml(entry));
    EXPECT_NE(event.XmlMessage().find(u"<Data Name='TargetUserName'>alice</Data>"), std::u16string::npos);

    // The record has no getters for these: they are set.
    for (size_t mark : {SecurityEvent::kMarkKeywordsHigh, SecurityEvent::kMarkKeywordsLow,
                        SecurityEvent::kMarkTimeCreatedHigh, SecurityEvent::kMarkTimeCreatedLow,
                        SecurityEvent::kMarkEventRecordIdHigh, SecurityEvent::kMarkEventRecordIdLow,
                        SecurityEvent::kMarkThreadId, SecurityEvent::kMarkChannel, SecurityEvent::kMarkComputer,
                        SecurityEvent::kMarkLevelName, SecurityEvent::kMarkTaskName,
                        SecurityEvent::kMarkProviderGuid, SecurityEvent::kMarkActivityId}) {
        EXPECT_TRUE(event.IsOwnAssigned(mark)) << mark;
    }
}

TEST_F(SecurityLogTest, OwnEntriesAreIgnoredOthersArePushed) {
    EventsState& state = Events::State();
    const Channel::Entry own = LogonEntry(kOwnPid);
    SecurityEvent ignored;
    {
        LogCapture capture;
        EXPECT_EQ(EventLog::RenderSecurityEvent(&own, kOwnPid, &ignored), Status::ProcessesMustContinue);
        EXPECT_TRUE(capture.Contains("ignoring events from us"));
    }
    EXPECT_EQ(EventLog::OnSecurityEvent(Channel::kActionDeliver, &state, &own), 0u);
    EXPECT_TRUE(Drain().empty());

    // An entry without a process id is nobody's: an agent pid of 0 does not swallow it.
    Channel::Entry anonymous = LogonEntry();
    anonymous.system.processId.reset();
    SecurityEvent kept;
    EXPECT_EQ(EventLog::RenderSecurityEvent(&anonymous, 0, &kept), Status::Success);
    EXPECT_FALSE(kept.HasPid());

    const Channel::Entry other = LogonEntry();
    EXPECT_EQ(EventLog::OnSecurityEvent(Channel::kActionDeliver, &state, &other), 0u);
    // Other actions, a null state or entry, and a stopping plugin push nothing.
    EXPECT_EQ(EventLog::OnSecurityEvent(Channel::kActionError, &state, &other), 0u);
    EXPECT_EQ(EventLog::OnSecurityEvent(Channel::kActionDeliver, nullptr, &other), 0u);
    EXPECT_EQ(EventLog::OnSecurityEvent(Channel::kActionDeliver, &state, nullptr), 0u);
    state.stopping.store(true);
    EXPECT_EQ(EventLog::OnSecurityEvent(Channel::kActionDeliver, &state, &other), 0u);
    state.stopping.store(false);

    const std::vector<SharedHandle<Event>> events = Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->Type(), EventType::Security);
    EXPECT_EQ(events[0]->Pid(), kOtherPid);
}

TEST_F(SecurityLogTest, UnknownPublisherKeepsTheSystemValuesAndIsStillPushed) {
    Channel::Entry entry = LogonEntry();
    entry.system.providerName = u"Some-Unregistered-Provider";
    SecurityEvent event;
    {
        LogCapture capture;
        EXPECT_EQ(EventLog::RenderSecurityEvent(&entry, kOwnPid, &event), Status::ExternalFailure);
        EXPECT_TRUE(capture.Contains("EvtOpenPublisherMetadata failed with Some-Unregistered-Provider 15002"));
    }
    EXPECT_EQ(event.EventId(), 4624u);
    EXPECT_EQ(event.Pid64(), kOtherPid);
    EXPECT_EQ(event.UserSID(), u"S-1-5-18");
    EXPECT_FALSE(event.IsOwnAssigned(SecurityEvent::kMarkXmlMessage));
    EXPECT_FALSE(event.HasEventMessage());

    EXPECT_EQ(EventLog::OnSecurityEvent(Channel::kActionDeliver, &Events::State(), &entry), 0u);
    const std::vector<SharedHandle<Event>> events = Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->EventId(), 4624u);
}

TEST_F(SecurityLogTest, TextsThePublisherLacksAreLeftOutAndLogged) {
    Channel::Entry entry = LogonEntry();
    entry.message.reset();
    entry.taskName.reset();
    SecurityEvent event;
    LogCapture capture;
    ASSERT_EQ(EventLog::RenderSecurityEvent(&entry, kOwnPid, &event), Status::Success);
    EXPECT_FALSE(event.HasEventMessage());
    EXPECT_FALSE(event.IsOwnAssigned(SecurityEvent::kMarkTaskName));
    EXPECT_TRUE(event.IsOwnAssigned(SecurityEvent::kMarkLevelName));
    EXPECT_TRUE(event.IsOwnAssigned(SecurityEvent::kMarkXmlMessage));
    bool found = false;
    for (const auto& line : capture.Lines()) {
        if (line.text.find("EvtFormatMessage failed with 15028 (message not found (15027) or message id not "
                           "found (15028))") == std::string::npos) {
            continue;
        }
        found = true;
        EXPECT_EQ(line.level, Logging::Error);
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(capture.Contains("EvtFormatMessage failed with 15027 (message not found"));

    // An unknown flag is another failure.
    Channel::PublisherHandle publisher = 0;
    ASSERT_EQ(Channel::OpenPublisher(kPublisher, &publisher), 0u);
    std::u16string text = u"unchanged";
    EXPECT_FALSE(EventLog::FormatEventMessage(publisher, &entry, 77, &text));
    EXPECT_EQ(text, u"unchanged");
    EXPECT_TRUE(capture.Contains("EvtFormatMessage failed with 87"));
    EXPECT_EQ(Channel::ClosePublisher(publisher), 0u);
}

TEST_F(SecurityLogTest, ThreadDeliversNewEntriesUntilJoined) {
    EventsState& state = Events::State();
    // An entry written before the start is never delivered.
    ASSERT_EQ(Channel::Write(u"Security", LogonEntry()), 0u);
    ASSERT_EQ(EventLog::StartSecurityLog(&state), Status::Success);
    EXPECT_NE(EventLog::StartSecurityLog(&state), Status::Success) << "one thread at a time";

    // The subscription comes up on the thread: write until an entry arrives.
    std::vector<SharedHandle<Event>> events;
    ASSERT_TRUE(Eventually([&] {
        Channel::Entry own = LogonEntry(kOwnPid);
        EXPECT_EQ(Channel::Write(u"Security", own), 0u);
        Channel::Entry other = LogonEntry();
        other.system.threadId = 1;
        EXPECT_EQ(Channel::Write(u"Security", other), 0u);
        std::vector<SharedHandle<Event>> more = Drain();
        events.insert(events.end(), more.begin(), more.end());
        return !events.empty();
    }));
    for (const SharedHandle<Event>& event : events) {
        EXPECT_EQ(event->Pid(), kOtherPid) << "the agent's own entries never arrive";
    }

    EventLog::SignalSecurityLogStop();
    EventLog::JoinSecurityLog();
    (void)Drain();
    ASSERT_EQ(Channel::Write(u"Security", LogonEntry()), 0u);
    EXPECT_TRUE(Drain().empty()) << "the subscription closed with the thread";

    // Started again after the join.
    ASSERT_EQ(EventLog::StartSecurityLog(&state), Status::Success);
    EventLog::SignalSecurityLogStop();
    EventLog::JoinSecurityLog();
    EventLog::JoinSecurityLog();  // nothing left to join
}

TEST_F(SecurityLogTest, ThreadWithoutStateEndsAtOnce) {
    LogCapture capture;
    EXPECT_EQ(EventLog::SecurityLogThread(nullptr), 0u);
    EXPECT_TRUE(capture.Contains("passed in an invalid globals"));
    EXPECT_EQ(EventLog::StartSecurityLog(nullptr), Status::InvalidParameter);
}

}  // namespace
}  // namespace gardelin
