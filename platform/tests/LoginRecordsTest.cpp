#include "platform/LoginRecords.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/testing/DescriptorsExhausted.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "platform/DebugOutput.h"
#include "platform/ProcFs.h"

namespace gardelin::Platform::LoginRecords {
namespace {

using EventChannel::Entry;
using gardelin::testing::AppendFile;
using gardelin::testing::Eventually;
using gardelin::testing::TempDir;

constexpr int32_t kGonePid = 0x7FFFFFF0;  // above any pid_max: never a running process

Record Logon(const std::string& user, const std::string& line, int32_t pid, const std::string& host = "",
             const std::string& address = "") {
    Record record;
    record.type = kUserProcess;
    record.user = user;
    record.line = line;
    record.pid = pid;
    record.host = host;
    record.address = address;
    record.id = "ts/7";
    record.seconds = 1700000000;
    record.microseconds = 250000;
    return record;
}

Record Logoff(const std::string& line, int32_t pid) {
    Record record;
    record.type = kDeadProcess;
    record.line = line;
    record.pid = pid;
    record.seconds = 1700000100;
    return record;
}

std::u16string U16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::u16string HostName() {
    char name[256] = {};
    gethostname(name, sizeof(name) - 1);
    return U16(name);
}

std::u16string Data(const Entry& entry, const std::u16string& name) {
    for (const auto& [key, value] : entry.eventData) {
        if (key == name) return value;
    }
    return u"<absent>";
}

TEST(LoginRecordsTest, ParsesWhatSerializeWritesAndRefusesBadRecords) {
    Record full = Logon("alice", "pts/3", 4242, "example.org", "192.0.2.7");
    full.exitTermination = -2;
    full.exitStatus = 3;
    full.session = 0x1234;
    full.seconds = 3000000000LL;  // past 2038: stays in order as an unsigned 32-bit time
    const std::string bytes = Serialize(full);
    ASSERT_EQ(bytes.size(), kRecordSize);
    Record parsed;
    ASSERT_EQ(Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &parsed), 0u);
    EXPECT_EQ(parsed.type, kUserProcess);
    EXPECT_EQ(parsed.pid, 4242);
    EXPECT_EQ(parsed.line, "pts/3");
    EXPECT_EQ(parsed.id, "ts/7");
    EXPECT_EQ(parsed.user, "alice");
    EXPECT_EQ(parsed.host, "example.org");
    EXPECT_EQ(parsed.exitTermination, -2);
    EXPECT_EQ(parsed.exitStatus, 3);
    EXPECT_EQ(parsed.session, 0x1234);
    EXPECT_EQ(parsed.seconds, 3000000000LL);
    EXPECT_EQ(parsed.microseconds, 250000);
    EXPECT_EQ(parsed.address, "192.0.2.7");

    // Addresses: IPv4 only when the last three words are zero.
    for (const std::string address : {"", "127.0.0.1", "::1", "2001:db8::42", "::ffff:192.0.2.1"}) {
        Record record = Logon("bob", "tty1", 1, "", address);
        const std::string written = Serialize(record);
        ASSERT_EQ(Parse(reinterpret_cast<const uint8_t*>(written.data()), written.size(), &parsed), 0u);
        EXPECT_EQ(parsed.address, address);
    }

    // Text fields that fill their whole size have no NUL: they end at the field's end.
    std::string unterminated = bytes;
    for (size_t i = 8; i < 332; ++i) unterminated[i] = 'x';
    ASSERT_EQ(Parse(reinterpret_cast<const uint8_t*>(unterminated.data()), unterminated.size(), &parsed), 0u);
    EXPECT_EQ(parsed.line, std::string(32, 'x'));
    EXPECT_EQ(parsed.id, std::string(4, 'x'));
    EXPECT_EQ(parsed.user, std::string(32, 'x'));
    EXPECT_EQ(parsed.host, std::string(256, 'x'));
    // Serialize cuts an overlong text to its field.
    Record longUser = Logon(std::string(40, 'u'), "tty1", 1);
    const std::string cut = Serialize(longUser);
    ASSERT_EQ(Parse(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(), &parsed), 0u);
    EXPECT_EQ(parsed.user, std::string(32, 'u'));

    struct Bad {
        std::string bytes;
        uint32_t result;
    };
    std::string typeMinus = bytes, typeTen = bytes;
    typeMinus[0] = '\xFF', typeMinus[1] = '\xFF';
    typeTen[0] = 10, typeTen[1] = 0;
    const Bad bad[] = {
        {bytes.substr(0, kRecordSize - 1), 24}, {bytes + "x", 24}, {"", 24}, {typeMinus, 13}, {typeTen, 13},
    };
    for (const Bad& b : bad) {
        parsed = Record{};
        EXPECT_EQ(Parse(reinterpret_cast<const uint8_t*>(b.bytes.data()), b.bytes.size(), &parsed), b.result);
        EXPECT_TRUE(parsed.user.empty());
    }
    EXPECT_EQ(Parse(nullptr, kRecordSize, &parsed), 87u);
}

TEST(LoginRecordsTest, LogonAndLogoffPairUpAndCarryTheSessionsFacts) {
    SessionTracker tracker;
    Entry logon;
    Record record = Logon("root", "pts/0", kGonePid, "example.org", "2001:db8::1");
    record.session = 0x2a;
    ASSERT_TRUE(tracker.ToEntry(record, false, &logon));
    EXPECT_EQ(logon.system.eventId, 4624);
    EXPECT_EQ(logon.system.version, 2);
    EXPECT_EQ(logon.system.task, 12544);
    EXPECT_EQ(logon.system.keywords, 0x8020000000000000ULL);
    EXPECT_EQ(logon.system.providerName, u"Microsoft-Windows-Security-Auditing");
    EXPECT_EQ(logon.system.timeCreated, 116444736000000000ULL + 1700000000ULL * 10000000ULL + 2500000ULL);
    EXPECT_EQ(logon.system.processId, static_cast<uint32_t>(kGonePid));
    EXPECT_EQ(logon.system.computer, HostName());
    std::u16string sid;
    ASSERT_TRUE(logon.system.userSid && EventChannel::SidToString(*logon.system.userSid, &sid));
    EXPECT_EQ(sid, u"S-1-5-18");
    EXPECT_EQ(logon.message, u"An account was successfully logged on.");
    EXPECT_EQ(logon.taskName, u"Logon");
    EXPECT_EQ(logon.levelName, u"Information");
    EXPECT_EQ(logon.opcodeName, u"Info");
    const std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {u"SubjectUserSid", u"S-1-5-18"}, {u"SubjectUserName", u"-"},     {u"SubjectDomainName", u"-"},
        {u"SubjectLogonId", u"0x3e7"},    {u"TargetUserSid", u"S-1-5-18"}, {u"TargetUserName", u"root"},
        {u"TargetDomainName", HostName()}, {u"TargetLogonId", u"0x2a"},    {u"LogonType", u"10"},
        {u"WorkstationName", u"example.org"}, {u"ProcessId", u"0x7ffffff0"}, {u"ProcessName", u"-"},
        {u"IpAddress", u"2001:db8::1"},   {u"IpPort", u"0"},        {u"TerminalName", u"pts/0"},
    };
    EXPECT_EQ(logon.eventData, expected);

    // A local logon of an unknown account, by a running process, session 0: the pid is the
    // logon id.
    Entry local;
    const auto self = static_cast<int32_t>(getpid());
    ASSERT_TRUE(tracker.ToEntry(Logon("no-such-user-xyz", "tty2", self), false, &local));
    std::string exe;
    ASSERT_TRUE(ReadExePath(static_cast<uint32_t>(self), &exe));
    EXPECT_EQ(Data(local, u"TargetUserSid"), u"S-1-0-0");
    EXPECT_EQ(Data(local, u"LogonType"), u"2");
    EXPECT_EQ(Data(local, u"WorkstationName"), u"-");
    EXPECT_EQ(Data(local, u"IpAddress"), u"-");
    EXPECT_EQ(Data(local, u"TerminalName"), u"tty2");
    EXPECT_EQ(Data(local, u"ProcessName"), U16(exe));
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%x", static_cast<unsigned>(self));
    EXPECT_EQ(Data(local, u"TargetLogonId"), U16(hex));

    // The logoff of pts/0 carries the logon's facts; a second one maps to nothing.
    Entry logoff;
    ASSERT_TRUE(tracker.ToEntry(Logoff("pts/0", 1), false, &logoff));
    EXPECT_EQ(logoff.system.eventId, 4634);
    EXPECT_EQ(logoff.system.version, 0);
    EXPECT_EQ(logoff.system.task, 12545);
    EXPECT_EQ(logoff.taskName, u"Logoff");
    EXPECT_EQ(logoff.message, u"An account was logged off.");
    const std::vector<std::pair<std::u16string, std::u16string>> ended = {
        {u"TargetUserSid", u"S-1-5-18"}, {u"TargetUserName", u"root"}, {u"TargetDomainName", HostName()},
        {u"TargetLogonId", u"0x2a"},     {u"LogonType", u"10"},       {u"TerminalName", u"pts/0"},
    };
    EXPECT_EQ(logoff.eventData, ended);
    EXPECT_FALSE(tracker.ToEntry(Logoff("pts/0", 1), false, &logoff));

    // A logoff without a line ends the session of its pid.
    ASSERT_TRUE(tracker.ToEntry(Logoff("", self), false, &logoff));
    EXPECT_EQ(Data(logoff, u"TargetUserName"), u"no-such-user-xyz");

    // A logon keyed by pid when it has no line; records of other kinds map to nothing. A
    // remote host written as an address (no address field) is the source address.
    ASSERT_TRUE(tracker.ToEntry(Logon("bob", "", 77, "198.51.100.7"), false, &logon));
    EXPECT_EQ(Data(logon, u"IpAddress"), u"198.51.100.7");
    EXPECT_EQ(Data(logon, u"TerminalName"), u"-");
    Record boot;
    boot.type = kBootTime;
    boot.line = "~";
    for (int16_t type : {kEmpty, kRunLevel, kBootTime, kNewTime, kOldTime, kInitProcess, kLoginProcess, kAccounting}) {
        boot.type = type;
        EXPECT_FALSE(tracker.ToEntry(boot, false, &logoff)) << type;
    }
    EXPECT_FALSE(tracker.ToEntry(Logoff("pts/9", 78), false, &logoff));
    ASSERT_TRUE(tracker.ToEntry(Logoff("", 77), false, &logoff));
    EXPECT_EQ(Data(logoff, u"TargetUserName"), u"bob");
}

TEST(LoginRecordsTest, UsersOfTheAccountDatabaseGetTheirUidSidAndBadTextIsReplaced) {
    struct passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account named nobody";
    SessionTracker tracker;
    Entry entry;
    ASSERT_TRUE(tracker.ToEntry(Logon("nobody", "pts/1", 5), false, &entry));
    EXPECT_EQ(Data(entry, u"TargetUserSid"), U16("S-1-22-1-" + std::to_string(nobody->pw_uid)));
    // A failed logon of a known account names it too (it used to give the null SID always).
    ASSERT_TRUE(tracker.ToEntry(Logon("nobody", "ssh:notty", 6), true, &entry));
    EXPECT_EQ(Data(entry, u"TargetUserSid"), U16("S-1-22-1-" + std::to_string(nobody->pw_uid)));

    ASSERT_TRUE(tracker.ToEntry(Logon("b\xC3\xA9r\xFF\xC0\xAF", "pts/2", 6), false, &entry));
    EXPECT_EQ(Data(entry, u"TargetUserName"), u"b\u00E9r\uFFFD\uFFFD\uFFFD");
}

TEST(LoginRecordsTest, FailedLogonsBecome4625WhateverTheirType) {
    SessionTracker tracker;
    Entry entry;
    Record record = Logon("mallory", "ssh:notty", kGonePid, "203.0.113.9", "203.0.113.9");
    record.type = kLoginProcess;
    ASSERT_TRUE(tracker.ToEntry(record, true, &entry));
    EXPECT_EQ(entry.system.eventId, 4625);
    EXPECT_EQ(entry.system.version, 0);
    EXPECT_EQ(entry.system.task, 12544);
    EXPECT_EQ(entry.system.keywords, 0x8010000000000000ULL);
    EXPECT_EQ(entry.message, u"An account failed to log on.");
    const std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {u"SubjectUserSid", u"S-1-5-18"}, {u"SubjectUserName", u"-"}, {u"SubjectDomainName", u"-"},
        {u"SubjectLogonId", u"0x3e7"},    {u"TargetUserSid", u"S-1-0-0"}, {u"TargetUserName", u"mallory"},
        {u"TargetDomainName", HostName()}, {u"Status", u"0xc000006d"}, {u"FailureReason", u"%%2313"},
        {u"SubStatus", u"0xc000006a"},    {u"LogonType", u"10"},       {u"WorkstationName", u"203.0.113.9"},
        {u"ProcessId", u"0x7ffffff0"},    {u"ProcessName", u"-"},      {u"IpAddress", u"203.0.113.9"},
        {u"IpPort", u"0"},                {u"TerminalName", u"ssh:notty"},
    };
    EXPECT_EQ(entry.eventData, expected);
    // A failed logon opens no session.
    EXPECT_FALSE(tracker.ToEntry(Logoff("ssh:notty", kGonePid), false, &entry));
}

TEST(LoginRecordsTest, SessionTableDropsTheOldestWhenFull) {
    SessionTracker tracker;
    Entry entry;
    for (int i = 0; i <= 4096; ++i) {
        ASSERT_TRUE(tracker.ToEntry(Logon("", "pts/" + std::to_string(i), kGonePid), false, &entry));
    }
    EXPECT_FALSE(tracker.ToEntry(Logoff("pts/0", 1), false, &entry));
    EXPECT_TRUE(tracker.ToEntry(Logoff("pts/1", 1), false, &entry));
    EXPECT_TRUE(tracker.ToEntry(Logoff("pts/4096", 1), false, &entry));
}

TEST(LoginRecordsTest, PathsFollowTheirSettings) {
    setenv("CORVANE_WTMP", "/tmp/x/wtmp", 1);
    setenv("CORVANE_BTMP", "/tmp/x/btmp", 1);
    EXPECT_EQ(WtmpPath(), "/tmp/x/wtmp");
    EXPECT_EQ(BtmpPath(), "/tmp/x/btmp");
    unsetenv("CORVANE_WTMP");
    unsetenv("CORVANE_BTMP");
    EXPECT_NE(WtmpPath().find("/var/log/wtmp"), std::string::npos);
    EXPECT_NE(BtmpPath().find("/var/log/btmp"), std::string::npos);
}

// --- The feed, through the "Security" channel ---------------------------------------------

struct Collected {
    std::mutex lock;
    std::vector<Entry> entries;
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return entries.size();
    }
    Entry At(size_t i) {
        std::lock_guard<std::mutex> guard(lock);
        return entries.at(i);
    }
};

uint32_t CollectEntry(int, void* context, const Entry* event) {
    auto* collected = static_cast<Collected*>(context);
    std::lock_guard<std::mutex> guard(collected->lock);
    collected->entries.push_back(*event);
    return 0;
}

class LoginRecordsFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The channel's own feed follows files that do not exist.
        setenv("CORVANE_WTMP", (temp_ / "absent-wtmp").c_str(), 1);
        setenv("CORVANE_BTMP", (temp_ / "absent-btmp").c_str(), 1);
        EventChannel::ResetForTesting();
        ASSERT_EQ(EventChannel::Subscribe(u"Security", EventChannel::kSubscribeToFutureEvents, CollectEntry,
                                          &collected_, &subscription_),
                  0u);
        options_.wtmpPath = temp_ / "wtmp";
        options_.btmpPath = temp_ / "btmp";
        options_.pollMs = 5;
    }
    void TearDown() override {
        feed_.Stop();
        EventChannel::ResetForTesting();
        unsetenv("CORVANE_WTMP");
        unsetenv("CORVANE_BTMP");
    }

    TempDir temp_{"loginrecords"};
    Collected collected_;
    EventChannel::SubscriptionHandle subscription_ = 0;
    Feed::Options options_;
    Feed feed_;
};

TEST_F(LoginRecordsFeedTest, FollowsAppendedWholeRecordsAndRestartsOnTruncationOrReplacement) {
    AppendFile(options_.wtmpPath, Serialize(Logon("before", "pts/1", 10)));
    ASSERT_EQ(feed_.Start(options_), 0u);
    EXPECT_EQ(feed_.Start(options_), 170u);

    AppendFile(options_.wtmpPath, Serialize(Logon("alice", "pts/2", 11, "example.org", "192.0.2.1")));
    ASSERT_TRUE(Eventually([&] { return collected_.Count() == 1; }));
    Entry logon = collected_.At(0);
    EXPECT_EQ(logon.system.eventId, 4624);
    EXPECT_EQ(logon.system.channel, u"Security");
    EXPECT_EQ(Data(logon, u"TargetUserName"), u"alice");
    EXPECT_EQ(Data(logon, u"IpAddress"), u"192.0.2.1");

    // Half a logoff waits for its rest. The btmp record written after it is checked after
    // wtmp in the same round, so once it has arrived the half has been seen and held.
    const std::string logoff = Serialize(Logoff("pts/2", 11));
    AppendFile(options_.wtmpPath, logoff.substr(0, 100));
    AppendFile(options_.btmpPath, Serialize(Logon("eve", "ssh:notty", 12)));
    ASSERT_TRUE(Eventually([&] { return collected_.Count() == 2; }));
    EXPECT_EQ(collected_.At(1).system.eventId, 4625);
    EXPECT_EQ(Data(collected_.At(1), u"TargetUserName"), u"eve");
    AppendFile(options_.wtmpPath, logoff.substr(100));
    ASSERT_TRUE(Eventually([&] { return collected_.Count() == 3; }));
    Entry ended = collected_.At(2);
    EXPECT_EQ(ended.system.eventId, 4634);
    EXPECT_EQ(Data(ended, u"TargetUserName"), u"alice");
    EXPECT_EQ(Data(ended, u"LogonType"), u"10");

    // Truncated and rewritten shorter: read again from the start.
    ASSERT_EQ(truncate(options_.wtmpPath.c_str(), 0), 0);
    AppendFile(options_.wtmpPath, Serialize(Logon("carol", "pts/3", 13)));
    ASSERT_TRUE(Eventually([&] { return collected_.Count() == 4; }));
    EXPECT_EQ(Data(collected_.At(3), u"TargetUserName"), u"carol");

    // Replaced by a new file (rotation): read from its start, bad records skipped.
    const std::string next = temp_ / "wtmp.new";
    std::string badType = Serialize(Logon("bad", "pts/4", 14));
    badType[0] = 42;
    AppendFile(next, badType);
    AppendFile(next, Serialize(Logon("dave", "pts/5", 15)));
    AppendFile(next, Serialize(Logon("erin", "pts/6", 16)));
    ASSERT_EQ(rename(next.c_str(), options_.wtmpPath.c_str()), 0);
    ASSERT_TRUE(Eventually([&] { return collected_.Count() == 6; }));
    EXPECT_EQ(Data(collected_.At(4), u"TargetUserName"), u"dave");
    EXPECT_EQ(Data(collected_.At(5), u"TargetUserName"), u"erin");
    for (size_t i = 0; i < collected_.Count(); ++i) {
        EXPECT_NE(Data(collected_.At(i), u"TargetUserName"), u"before");
        EXPECT_EQ(collected_.At(i).system.eventRecordId, i + 1);
    }
}

TEST_F(LoginRecordsFeedTest, ReadsNoLinkAndStopReadsWhatWasAppended) {
    // wtmp is a link to a real login file: never read. btmp serves as the round marker.
    const std::string target = temp_ / "real-wtmp";
    AppendFile(target, "");
    ASSERT_EQ(symlink(target.c_str(), options_.wtmpPath.c_str()), 0);
    options_.pollMs = 3600 * 1000;  // only the first check and the one Stop makes
    ASSERT_EQ(feed_.Start(options_), 0u);
    AppendFile(target, Serialize(Logon("linked", "pts/1", 20)));
    AppendFile(options_.btmpPath, Serialize(Logon("late", "ssh:notty", 21)));
    feed_.Stop();  // prompt despite the hour-long poll, after one last check
    ASSERT_TRUE(Eventually([&] { return collected_.Count() == 1; }));
    EXPECT_EQ(collected_.At(0).system.eventId, 4625);
    EXPECT_EQ(Data(collected_.At(0), u"TargetUserName"), u"late");
}

std::atomic<int> g_openFailures{0};
void CountOpenFailures(const char* text) {
    // The channel's own feed follows "absent-wtmp"; this test's feed follows "wtmp".
    if (std::strstr(text, "cannot open") != nullptr && std::strstr(text, "/wtmp (") != nullptr)
        g_openFailures.fetch_add(1);
}

// A failed open is not taken for a file that has gone (the next check would read the whole
// file again from its start, and every login written before would become a new entry): a
// passing failure (here the descriptor table is full) keeps the position.
TEST_F(LoginRecordsFeedTest, AnOpenThatFailsForAPassingReasonKeepsThePosition) {
    ASSERT_EQ(feed_.Start(options_), 0u);
    AppendFile(options_.wtmpPath, Serialize(Logon("first", "pts/1", 31)));
    ASSERT_TRUE(Eventually([&] { return collected_.Count() == 1; }));

    g_openFailures = 0;
    SetDebugOutputListener(CountOpenFailures);
    {
        gardelin::testing::DescriptorsExhausted full;
        ASSERT_TRUE(full.Exhausted());
        ASSERT_TRUE(Eventually([&] { return g_openFailures.load() > 0; }));
    }
    SetDebugOutputListener(nullptr);
    EXPECT_EQ(g_openFailures.load(), 1);  // said once, not at every check

    AppendFile(options_.wtmpPath, Serialize(Logon("second", "pts/2", 32)));
    ASSERT_TRUE(Eventually([&] { return collected_.Count() >= 2; }));
    // btmp is checked after wtmp: once its record is in, wtmp's round is complete.
    AppendFile(options_.btmpPath, Serialize(Logon("marker", "ssh:notty", 33)));
    ASSERT_TRUE(Eventually([&] { return Data(collected_.At(collected_.Count() - 1), u"TargetUserName") == u"marker"; }));
    ASSERT_EQ(collected_.Count(), 3u);
    EXPECT_EQ(Data(collected_.At(0), u"TargetUserName"), u"first");
    EXPECT_EQ(Data(collected_.At(1), u"TargetUserName"), u"second");
}

}  // namespace
}  // namespace gardelin::Platform::LoginRecords
