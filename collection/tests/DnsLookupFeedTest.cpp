// The machine's DNS lookups as DNS events: a process in the test's own cgroup asks the
// loopback DNS peer (over UDP with sendto, connected UDP and TCP), and each answer becomes a
// DnsEvent of that process (its name, type, status and answers), whose document names the
// process; a process outside the cgroup is not seen; the capture stops with the sources, and
// a capture that cannot start costs the DNS class alone. Root only: the capture loads eBPF
// programs and attaches them to a cgroup the test makes and removes.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "collection/DnsLookupFeed.h"
#include "collection/EnrichmentCommon.h"
#include "collection/EventSources.h"
#include "collection/Events.h"
#include "collection/EventsState.h"
#include "collection/ProcessCache.h"
#include "datamodel/NetworkEvent.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TestCgroup.h"
#include "foundation/testing/Wait.h"
#include "platform/ByteReader.h"
#include "platform/DnsMessage.h"
#include "platform/TraceSession.h"
#include "tests/peers/DnsPeer.h"

namespace gardelin {
namespace {

using testing::DnsPeer;
using testing::DnsTransport;
using testing::Eventually;

// The DNS peer's loopback address, one of this test process's own: two copies of this suite
// (two build folders tested at once) would otherwise both bind port 53 of one address, and one
// of them fail for it.
const char* PeerAddress() {
    static const std::string address = [] {
        const auto pid = static_cast<unsigned>(::getpid());
        return "127.55." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid % 254 + 1);
    }();
    return address.c_str();
}
constexpr uint16_t kDnsPort = 53;

// A gardelin-dns-ask process started inside a cgroup: it asks once, says whether it was
// answered, and stays until its input closes.
class Asker {
public:
    Asker(const std::string& cgroup, const std::string& name, uint16_t type, const char* transport, int count = 1) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        const std::string procs = cgroup + "/cgroup.procs";
        const std::string typeText = std::to_string(type);
        const std::string portText = std::to_string(kDnsPort);
        const std::string countText = std::to_string(count);
        const char* argv[] = {GARDELIN_DNS_ASK_PROGRAM, PeerAddress(), portText.c_str(), name.c_str(),
                              typeText.c_str(), transport, countText.c_str(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            // Into the cgroup before anything is asked.
            const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(126);
            ::close(fd);
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = output[0];
    }
    ~Asker() { Finish(); }

    pid_t Pid() const { return pid_; }

    // Its one line ("answered <bytes>" or "no answer: ...").
    std::string Line() {
        std::string line;
        char byte;
        while (line.find('\n') == std::string::npos) {
            pollfd waiting{output_, POLLIN, 0};
            if (::poll(&waiting, 1, 10000) <= 0 || ::read(output_, &byte, 1) != 1) break;
            line.push_back(byte);
        }
        return line;
    }

    // Closes its input and waits for it: its exit status.
    int Finish() {
        if (pid_ <= 0) return -1;
        ::close(input_);
        ::close(output_);
        int status = 0;
        (void)::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

SharedHandle<DnsEvent> NextDns() {
    SharedHandle<Event> event;
    if (!Eventually([&] { return Events::State().queue.TryPop(event); }, std::chrono::seconds(5))) return {};
    return event.As<DnsEvent>();
}

class DnsLookupFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to load eBPF programs and make a cgroup";
        testCgroup_ = std::make_unique<testing::TestCgroup>("gardelin-dnsfeed");
        ASSERT_TRUE(testCgroup_->Ok()) << testCgroup_->Error();
        cgroup_ = testCgroup_->Path();
        DnsLookupFeed::SetCgroup(cgroup_);
        Platform::Trace::ResetForTesting();
        Events::State().queue.Reset();
        peer_.Add("a.dnsfeed.test", {{"192.0.2.1", "192.0.2.2"}, {}, ""});
        peer_.Add("v6.dnsfeed.test", {{}, {"2001:db8::1"}, ""});
        peer_.Add("alias.dnsfeed.test", {{}, {}, "a.dnsfeed.test"});
        std::string error;
        ASSERT_TRUE(peer_.Start(PeerAddress(), kDnsPort, &error)) << error;
    }

    void TearDown() override {
        if (cgroup_.empty()) return;
        EXPECT_EQ(ETW::StopAllSources(), Status::Success);
        peer_.Stop();
        DnsLookupFeed::SetCgroup("");
        Platform::Trace::ResetForTesting();
        Events::State().queue.Reset();
    }

    // Removed empty once every asker has been waited for.
    std::unique_ptr<testing::TestCgroup> testCgroup_;
    std::string cgroup_;
    DnsPeer peer_;
};

TEST_F(DnsLookupFeedTest, ALookupOfAProcessBecomesADnsEventOfThatProcess) {
    uint32_t mask = 0x1;
    std::string text;
    ASSERT_EQ(ETW::StartAllSources(&mask, &text), Status::Success) << text;
    ASSERT_TRUE(DnsLookupFeed::Capturing());

    struct Case {
        const char* name;
        uint16_t type;
        const char* transport;
        uint32_t status;
        std::vector<std::u16string> results;
    };
    const Case cases[] = {
        {"a.dnsfeed.test", 1, "udp", 0, {u"192.0.2.1", u"192.0.2.2"}},
        {"v6.dnsfeed.test", 28, "connected", 0, {u"2001:db8::1"}},
        {"alias.dnsfeed.test", 1, "tcp", 0, {u"a.dnsfeed.test", u"192.0.2.1", u"192.0.2.2"}},
        // A name error, and a known name without records of the type asked.
        {"missing.dnsfeed.test", 1, "udp", 9003, {}},
        {"v6.dnsfeed.test", 1, "udp", 9501, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " over " + c.transport);
        Asker asker(cgroup_, c.name, c.type, c.transport);
        ASSERT_GT(asker.Pid(), 0);
        ASSERT_EQ(asker.Line().rfind("answered", 0), 0u);
        SharedHandle<DnsEvent> event = NextDns();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->Pid(), static_cast<uint32_t>(asker.Pid()));
        EXPECT_EQ(event->Opcode(), 3008u);
        EXPECT_EQ(event->QueryName(), std::u16string(c.name, c.name + std::strlen(c.name)));
        EXPECT_EQ(event->QueryType(), c.type);
        EXPECT_EQ(event->QueryStatus(), c.status);
        EXPECT_EQ(event->HasQueryResults(), !c.results.empty());
        if (!c.results.empty()) {
            EXPECT_EQ(event->QueryResults(), c.results);
        }
        EXPECT_EQ(event->DestinationPort32(), 53u);

        if (&c == &cases[0]) {
            // The document names the asking process, as the process cache knows it.
            uint32_t count = 0;
            ASSERT_EQ(Cache::SeedFromSnapshot(&count), Status::Success);
            ASSERT_EQ(EnrichmentCommon::EnrichEvent(event.Get()), Status::Success);
            std::string json;
            ASSERT_EQ(event->ToJson(&json), Status::Success);
            EXPECT_NE(json.find(R"("pid":)" + std::to_string(asker.Pid())), std::string::npos) << json;
            EXPECT_NE(json.find(std::string("\"") + GARDELIN_DNS_ASK_PROGRAM + "\""), std::string::npos) << json;
            EXPECT_NE(json.find(R"("name":"a.dnsfeed.test")"), std::string::npos) << json;
            Cache::Clear();
        }
        EXPECT_EQ(asker.Finish(), 0);
    }

    // This process is outside the cgroup: its lookups are not seen.
    std::string error;
    ASSERT_FALSE(
        testing::Ask(PeerAddress(), kDnsPort, DnsTransport::Udp, testing::DnsQuery(7, "a.dnsfeed.test", 1), 5000, &error)
            .empty())
        << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Events::State().queue.Size(), 0u);
}

TEST_F(DnsLookupFeedTest, TheCaptureStopsWithTheSourcesAndOneThatCannotStartCostsOnlyDns) {
    uint32_t mask = 0x1;
    std::string text;
    ASSERT_EQ(ETW::StartAllSources(&mask, &text), Status::Success) << text;
    ASSERT_EQ(ETW::StopAllSources(), Status::Success);
    EXPECT_FALSE(DnsLookupFeed::Capturing());
    {
        Asker asker(cgroup_, "a.dnsfeed.test", 1, "udp");
        ASSERT_EQ(asker.Line().rfind("answered", 0), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(Events::State().queue.Size(), 0u);
    }

    // A cgroup that is not there: the DNS class fails alone, named once, with one line saying
    // why; nothing of the session stays.
    const std::string gone = cgroup_ + "/not-there";
    DnsLookupFeed::SetCgroup(gone);
    testing::LogCapture log;
    mask = 0x1 | 0x80;
    text.clear();
    EXPECT_EQ(ETW::StartAllSources(&mask, &text), Status::PartialEventingFailure);
    EXPECT_EQ(mask, 0x80u);
    EXPECT_EQ(text, "Failed to start DNS events. ");
    EXPECT_TRUE(log.Contains("DNS lookups of this machine are not captured: the cgroup " + gone));
    EXPECT_FALSE(DnsLookupFeed::Capturing());
    EXPECT_NE(Platform::Trace::ControlTrace(0, u"CorvaneUserLogger", Platform::Trace::Control::Query, nullptr), 0u);

    mask = 0x1;
    text.clear();
    EXPECT_EQ(ETW::StartAllSources(&mask, &text), Status::EventCreateFailed);
    EXPECT_EQ(mask, 0x1u);
}

// Any user can answer their own lookups as fast as the machine goes (a server on port 53 of
// their own): 200,000 answers used to become as many documents and fill the events queue. A
// process's lookups past its budget are counted in the kernel and told per burst; the others'
// lookups go on.
TEST_F(DnsLookupFeedTest, ALookupFloodOfOneProcessIsHeldToItsBudget) {
    uint32_t mask = 0x1;
    std::string text;
    ASSERT_EQ(ETW::StartAllSources(&mask, &text), Status::Success) << text;
    testing::LogCapture log;

    // All asked at once, then answered as fast as the server goes: one lookup after another,
    // each waiting for its answer, took two wake-ups a lookup, and on a loaded machine 300 of
    // them spread over seconds and stayed within the budget. Waves of 32 answered one by one
    // still came near the budget's own rate there (up to 293 of 300 reported, and once no
    // end line within 20 s): the peer now answers the questions waiting in one send, and a
    // wave is 128, so the flood outruns the budget however little processor the peer gets.
    constexpr int kLookups = 300;
    Asker flooder(cgroup_, "a.dnsfeed.test", 1, "burst", kLookups);
    ASSERT_EQ(flooder.Line().rfind("answered", 0), 0u) << flooder.Line();
    // Another process's lookup is reported all the same.
    Asker other(cgroup_, "v6.dnsfeed.test", 28, "udp");
    ASSERT_EQ(other.Line().rfind("answered", 0), 0u);

    const std::string pid = std::to_string(flooder.Pid());
    const std::string over = "Process " + pid + " is over its budget of 100 DNS lookups a second";
    const std::string ended = "Process " + pid + " went over its budget of DNS lookups: ";
    // Waited for as long as anything prompt (a loaded machine took more than 10 s to tell it).
    ASSERT_TRUE(Eventually([&] { return log.Contains(ended); }));
    EXPECT_EQ(log.Count(over), 1u);
    uint64_t flood = 0;
    bool otherSeen = false;
    // The other's lookup is answered before the flood's end is told, but its event comes
    // through the capture's reader in its own time: on a loaded machine it may still be on its
    // way then, so the queue is taken until it comes.
    EXPECT_TRUE(Eventually(
        [&] {
            SharedHandle<Event> event;
            while (Events::State().queue.TryPop(event)) {
                if (event->Type() != EventType::Dns) continue;
                flood += event->Pid() == static_cast<uint32_t>(flooder.Pid()) ? 1 : 0;
                otherSeen = otherSeen || event->Pid() == static_cast<uint32_t>(other.Pid());
            }
            return otherSeen;
        }));
    EXPECT_GE(flood, 100u);
    EXPECT_LT(flood, static_cast<uint64_t>(kLookups));
    EXPECT_TRUE(log.Contains(ended + std::to_string(kLookups - flood) + " lookups were not reported"));
    EXPECT_EQ(other.Finish(), 0);
    EXPECT_EQ(flooder.Finish(), 0);
}

// A response to one question (`rcode` its response code) with `answers` of {type, data},
// each owned by the question's name (a pointer to it).
std::vector<uint8_t> Response(const std::string& name, uint16_t type, uint8_t rcode,
                              const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& answers) {
    std::vector<uint8_t> out = testing::DnsQuery(0x4D58, name, type);
    out[2] |= 0x80;
    out[3] = rcode;
    out[6] = static_cast<uint8_t>(answers.size() >> 8);
    out[7] = static_cast<uint8_t>(answers.size());
    for (const auto& [answerType, data] : answers) {
        const uint8_t fixed[] = {0xC0, 0x0C, static_cast<uint8_t>(answerType >> 8), static_cast<uint8_t>(answerType),
                                 0, 1, 0, 0, 0, 60, static_cast<uint8_t>(data.size() >> 8),
                                 static_cast<uint8_t>(data.size())};
        out.insert(out.end(), std::begin(fixed), std::end(fixed));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

// The status of the lookup record of `response`.
uint32_t StatusOf(const std::vector<uint8_t>& response) {
    Platform::Dns::Message message;
    std::string error;
    if (!Platform::Dns::Parse(response, &message, &error)) return 0xFFFFFFFF;
    std::vector<uint8_t> payload;
    if (!DnsLookupFeed::BuildLookup(message, &payload)) return 0xFFFFFFFF;
    ByteReader reader(payload);
    uint16_t unit = 1;
    while (unit != 0 && reader.ReadU16(&unit)) {
    }
    uint32_t type = 0;
    uint32_t status = 0xFFFFFFFF;
    reader.ReadU32(&type);
    reader.ReadU32(&status);
    return status;
}

// An answer of records whose data has no text here (MX, TXT, SRV, SOA, HTTPS) used to be
// reported as "no records".
TEST(DnsLookupRecord, AnAnswerOfTheTypeAskedHasStatusZero) {
    const std::vector<uint8_t> pointer = {0xC0, 0x0C};
    const struct {
        const char* name;
        uint16_t type;
        uint8_t rcode;
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> answers;
        uint32_t status;
    } cases[] = {
        {"mx", 15, 0, {{15, {0, 10, 0xC0, 0x0C}}}, 0},
        {"txt", 16, 0, {{16, {5, 'h', 'e', 'l', 'l', 'o'}}}, 0},
        {"srv", 33, 0, {{33, {0, 1, 0, 1, 0x01, 0xBB, 0xC0, 0x0C}}}, 0},
        {"soa", 6, 0, {{6, {0xC0, 0x0C, 0xC0, 0x0C, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}}}, 0},
        {"https", 65, 0, {{65, {0, 1, 0}}}, 0},
        {"any", 255, 0, {{15, {0, 10, 0xC0, 0x0C}}}, 0},
        {"mx asked, none there", 15, 0, {}, 9501},
        {"mx asked, a txt given", 15, 0, {{16, {1, 'x'}}}, 9501},
        {"name error", 15, 3, {}, 9003},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusOf(Response("mail.example", c.type, c.rcode, c.answers)), c.status) << c.name;
}

// A response of a few kilobytes can name some 280 long names through compression: its record
// used to be refused by the trace session without a word. It is counted and told instead.
TEST(DnsLookupRecord, AnAnswerTooLargeForATraceRecordIsToldNotLost) {
    std::string name;
    for (int label = 0; label < 4; ++label) name += std::string(60, static_cast<char>('a' + label)) + ".";
    name.pop_back();
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> aliases(150, {5, {0xC0, 0x0C}});
    const std::vector<uint8_t> response = Response(name, 1, 0, aliases);
    ASSERT_LT(response.size(), 4096u);
    std::string error;
    EXPECT_EQ(DnsLookupFeed::WriteLookup(7, response, false, &error), DnsLookupFeed::WriteResult::kTooLarge);
    EXPECT_NE(error.find("larger than a trace record"), std::string::npos) << error;

    testing::LogCapture log;
    Platform::DnsCapture::Response captured;
    captured.pid = 4711;
    captured.payload = response;
    DnsLookupFeed::HandleResponse(captured);
    EXPECT_TRUE(log.Contains("DNS lookups too large for a trace record: 1 DNS lookups dropped"));
    EXPECT_TRUE(log.Contains("A DNS response to process 4711 was dropped: its record of"));
}

}  // namespace
}  // namespace gardelin
