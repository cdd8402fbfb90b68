// Security events end to end inside the agent: login records appended to this test's wtmp
// and btmp files are read by the login-records feed, written to the "Security" channel,
// delivered to the security log's subscription, queued, enriched by the events queue thread
// and sent as documents. Every piece is the real one; only the document output is replaced
// by a sink that keeps what it is handed.
#include <gtest/gtest.h>
#include <pwd.h>

#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "collection/Events.h"
#include "collection/EventsState.h"
#include "collection/SecurityLog.h"
#include "config/PolicyManager.h"
#include "datamodel/Map.h"
#include "datamodel/SecurityEvent.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "platform/EventChannel.h"
#include "platform/LoginRecords.h"

namespace gardelin {
namespace {

namespace Channel = Platform::EventChannel;
namespace Login = Platform::LoginRecords;
using testing::Eventually;

constexpr char kCallbackName[] = "SecurityLogFeedTest";
// A pid no process of this machine has: the feed names no executable for it.
constexpr int32_t kSessionPid = 4193001;
constexpr uint16_t kProbeEventId = 4800;

// What a sent document says.
struct SentDocument {
    std::string action;
    std::string outcome;
    std::string message;
    std::vector<std::string> categories;
    bool hasTimestamp = false;
    bool hasPid = false;
    bool hasProcessName = false;
    std::string userName;
    std::string userId;
    std::string sourceIp;
    std::string sourceAddress;
    std::string terminal;
};

class Observed {
public:
    void Enriched(const SharedHandle<Event>& event) {
        std::lock_guard<std::mutex> guard(lock_);
        enriched_.push_back(event);
    }
    void Sent(SentDocument document) {
        std::lock_guard<std::mutex> guard(lock_);
        sent_.push_back(std::move(document));
    }
    // The enriched security event of this id, when one arrived.
    SharedHandle<SecurityEvent> EventOf(uint32_t eventId) {
        std::lock_guard<std::mutex> guard(lock_);
        for (const SharedHandle<Event>& event : enriched_) {
            if (event->HasEventId() && event->EventId() == eventId) return event.As<SecurityEvent>();
        }
        return SharedHandle<SecurityEvent>();
    }
    std::vector<SentDocument> Documents() {
        std::lock_guard<std::mutex> guard(lock_);
        return sent_;
    }

private:
    std::mutex lock_;
    std::vector<SharedHandle<Event>> enriched_;
    std::vector<SentDocument> sent_;
};

void OnEnriched(SharedHandle<Event>* event, void* context) {
    static_cast<Observed*>(context)->Enriched(*event);
}

Status OnSent(const Map& document, void* context) {
    SentDocument sent;
    (void)Map::GetStringByPath(document, "event.action", &sent.action);
    (void)Map::GetStringByPath(document, "event.outcome", &sent.outcome);
    (void)Map::GetStringByPath(document, "message", &sent.message);
    Map event;
    if (Map::GetMapByPath(document, "event", &event) == Status::Success) {
        (void)event.GetStringList("category", &sent.categories);
    }
    std::string timestamp;
    sent.hasTimestamp = document.GetString("@timestamp", &timestamp) == Status::Success && !timestamp.empty();
    Map process;
    uint32_t pid = 0;
    sent.hasPid = Map::GetMapByPath(document, "process", &process) == Status::Success &&
                  process.GetU32("pid", &pid) == Status::Success;
    std::string name;
    sent.hasProcessName = Map::GetStringByPath(document, "process.name", &name) == Status::Success;
    (void)Map::GetStringByPath(document, "user.name", &sent.userName);
    (void)Map::GetStringByPath(document, "user.id", &sent.userId);
    (void)Map::GetStringByPath(document, "source.ip", &sent.sourceIp);
    (void)Map::GetStringByPath(document, "source.address", &sent.sourceAddress);
    (void)Map::GetStringByPath(document, "user.terminal", &sent.terminal);
    static_cast<Observed*>(context)->Sent(std::move(sent));
    return Status::Success;
}

uint32_t IgnoreEntry(int, void*, const Channel::Entry*) {
    return 0;
}

class SecurityLogFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_ / "wtmp").close();
        std::ofstream(dir_ / "btmp").close();
        setenv("CORVANE_WTMP", (dir_ / "wtmp").c_str(), 1);
        setenv("CORVANE_BTMP", (dir_ / "btmp").c_str(), 1);
        Channel::ResetForTesting();
        // The feed starts with the channel's first subscription and reads only what is
        // appended after it: this one starts it now, before any record is written.
        ASSERT_EQ(Channel::Subscribe(u"Security", Channel::kSubscribeToFutureEvents, IgnoreEntry, nullptr,
                                     &feedHolder_),
                  0u);

        PolicyManager::Instance().ResetForTesting();
        ASSERT_EQ(Callback::Register(kCallbackName, OnEnriched, &observed_), Status::Success);
        QueueThread::SetDocumentSink(OnSent, &observed_);
        EventsState& state = Events::State();
        {
            MutexGuard guard(state.lock);
            state.collectMask = 0x40;
            state.sendMask.store(0x40);
        }
        state.running.store(true);
        ASSERT_EQ(Events::Init(""), Status::Success);
        ASSERT_EQ(EventLog::StartSecurityLog(&state), Status::Success);

        // The subscription comes up on the security-log thread: an entry written straight to
        // the channel shows when it is there.
        ASSERT_TRUE(Eventually([&] {
            Channel::Entry probe;
            probe.system.providerName = u"Microsoft-Windows-Security-Auditing";
            probe.system.eventId = kProbeEventId;
            probe.system.processId = kSessionPid + 1;
            EXPECT_EQ(Channel::Write(u"Security", probe), 0u);
            return !observed_.EventOf(kProbeEventId).IsEmpty();
        }));
    }

    void TearDown() override {
        EventLog::SignalSecurityLogStop();
        EventLog::JoinSecurityLog();
        Events::Shutdown();
        QueueThread::SetDocumentSink(nullptr, nullptr);
        EXPECT_EQ(Callback::Unregister(kCallbackName), Status::Success);
        EventsState& state = Events::State();
        {
            MutexGuard guard(state.lock);
            state.collectMask = EventsState::kInitialMask;
            state.sendMask.store(EventsState::kInitialMask);
        }
        state.running.store(false);
        PolicyManager::Instance().ResetForTesting();
        (void)Channel::Close(feedHolder_);
        Channel::ResetForTesting();
        unsetenv("CORVANE_WTMP");
        unsetenv("CORVANE_BTMP");
    }

    void Append(const std::string& file, const Login::Record& record) {
        std::ofstream out(dir_ / file, std::ios::binary | std::ios::app);
        out << Login::Serialize(record);
    }

    static Login::Record SessionRecord(int16_t type) {
        Login::Record record;
        record.type = type;
        record.pid = kSessionPid;
        record.line = "pts/7";
        record.id = "ts/7";
        record.user = type == Login::kDeadProcess ? "" : "e2e-alice";
        record.host = "client.example.org";
        record.address = "192.0.2.10";
        record.seconds = static_cast<int64_t>(std::time(nullptr));
        return record;
    }

    // The document sent with this action and outcome, once it arrived.
    bool SentDocumentWith(const std::string& action, const std::string& outcome, SentDocument* out) {
        return Eventually([&] {
            for (const SentDocument& document : observed_.Documents()) {
                if (document.action == action && document.outcome == outcome) {
                    *out = document;
                    return true;
                }
            }
            return false;
        });
    }

    testing::TempDir dir_{"security-feed"};
    Channel::SubscriptionHandle feedHolder_ = 0;
    Observed observed_;
};

TEST_F(SecurityLogFeedTest, LoginRecordsBecomeSecurityEventDocuments) {
    Append("wtmp", SessionRecord(Login::kUserProcess));

    SentDocument logon;
    ASSERT_TRUE(SentDocumentWith("log_on", "success", &logon));
    EXPECT_EQ(logon.message, "Gardelin security event");
    EXPECT_EQ(logon.categories, (std::vector<std::string>{"authentication", "session"}));
    EXPECT_TRUE(logon.hasTimestamp);
    EXPECT_FALSE(logon.hasPid) << "a security event names its process by its own id";
    // Each document carries the account, where it came from and the terminal, and never
    // names the unknown session process "-".
    struct Expected {
        const SentDocument* document;
        const char* userName;
        const char* sourceIp;
        const char* sourceAddress;
        std::string userId;
    };

    // The enriched event behind the document: the logon's facts from its XML.
    const SharedHandle<SecurityEvent> event = observed_.EventOf(4624);
    ASSERT_FALSE(event.IsEmpty());
    EXPECT_EQ(event->Opcode(), 4624u);
    ASSERT_TRUE(event->HasEventDataProcessId64());
    EXPECT_EQ(event->Pid64(), static_cast<uint64_t>(kSessionPid));
    EXPECT_FALSE(event->HasEventDataProcessName()) << "the record names no running process";
    EXPECT_EQ(event->UserSID(), u"S-1-5-18");
    EXPECT_TRUE(event->IsOwnAssigned(SecurityEvent::kMarkTargetUserName));
    EXPECT_TRUE(event->IsOwnAssigned(SecurityEvent::kMarkLogonType));
    EXPECT_TRUE(event->IsOwnAssigned(SecurityEvent::kMarkSystemTime));
    const std::u16string& xml = event->XmlMessage();
    EXPECT_NE(xml.find(u"<Data Name='TargetUserName'>e2e-alice</Data>"), std::u16string::npos);
    EXPECT_NE(xml.find(u"<Data Name='LogonType'>10</Data>"), std::u16string::npos);
    EXPECT_NE(xml.find(u"<Data Name='IpAddress'>192.0.2.10</Data>"), std::u16string::npos);
    EXPECT_NE(xml.find(u"<Data Name='ProcessName'>-</Data>"), std::u16string::npos);

    // The session's end, and a failed logon.
    Append("wtmp", SessionRecord(Login::kDeadProcess));
    SentDocument logoff;
    ASSERT_TRUE(SentDocumentWith("log_off", "success", &logoff));
    const SharedHandle<SecurityEvent> ended = observed_.EventOf(4634);
    ASSERT_FALSE(ended.IsEmpty());
    EXPECT_NE(ended->XmlMessage().find(u"<Data Name='TargetUserName'>e2e-alice</Data>"), std::u16string::npos);

    Login::Record failed = SessionRecord(Login::kLoginProcess);
    failed.user = "e2e-mallory";
    Append("btmp", failed);
    SentDocument failure;
    ASSERT_TRUE(SentDocumentWith("log_on", "failure", &failure));
    const SharedHandle<SecurityEvent> refused = observed_.EventOf(4625);
    ASSERT_FALSE(refused.IsEmpty());
    EXPECT_NE(refused->XmlMessage().find(u"<Data Name='TargetUserName'>e2e-mallory</Data>"), std::u16string::npos);

    // A failed logon of an account the database knows gives its id (it used to give none).
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    failed.user = "nobody";
    Append("btmp", failed);
    SentDocument knownFailure;
    ASSERT_TRUE(Eventually([&] {
        for (const SentDocument& document : observed_.Documents()) {
            if (document.outcome == "failure" && document.userName == "nobody") {
                knownFailure = document;
                return true;
            }
        }
        return false;
    }));

    const Expected cases[] = {
        {&logon, "e2e-alice", "192.0.2.10", "client.example.org", ""},
        {&logoff, "e2e-alice", "", "", ""},  // the logoff names the session, not its source
        {&failure, "e2e-mallory", "192.0.2.10", "client.example.org", ""},
        {&knownFailure, "nobody", "192.0.2.10", "client.example.org", std::to_string(nobody->pw_uid)},
    };
    for (const Expected& expected : cases) {
        SCOPED_TRACE(expected.userName);
        EXPECT_EQ(expected.document->userName, expected.userName);
        // No id for accounts the database does not know.
        EXPECT_EQ(expected.document->userId, expected.userId);
        EXPECT_EQ(expected.document->sourceIp, expected.sourceIp);
        EXPECT_EQ(expected.document->sourceAddress, expected.sourceAddress);
        EXPECT_EQ(expected.document->terminal, "pts/7");
        EXPECT_FALSE(expected.document->hasProcessName);
    }
}

}  // namespace
}  // namespace gardelin
