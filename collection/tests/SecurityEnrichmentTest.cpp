// The security step of the enrichment over the real process cache, fed with entries as the
// channel renders them: the logon fields of the XML and how its numbers read, the privilege
// list, the process the entry names, the trusted-process drop, the user and pid rules, the
// opcode of a logon, and XML that cannot be read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "collection/EnrichmentCommon.h"
#include "collection/EnrichmentSteps.h"
#include "collection/ProcessCache.h"
#include "collection/SecurityLog.h"
#include "datamodel/Map.h"
#include "datamodel/ProcessCacheEntry.h"
#include "datamodel/SecurityEvent.h"
#include "foundation/Unicode.h"
#include "platform/EventChannel.h"

namespace gardelin {
namespace {

namespace Channel = Platform::EventChannel;

// Pids far above any this machine hands out, so the cache never opens a real process.
constexpr uint32_t kWriterPid = 4192001;
constexpr uint32_t kSubjectPid = 4192002;
constexpr char16_t kSubjectPidHex[] = u"0x3ff702";

using DataItems = std::vector<std::pair<std::u16string, std::u16string>>;

// An entry of the writer process with the given data, as the channel renders it.
Channel::Entry EntryWith(uint16_t eventId, DataItems data) {
    Channel::Entry entry;
    entry.system.providerName = u"Microsoft-Windows-Security-Auditing";
    entry.system.eventId = eventId;
    entry.system.opcode = 0;
    entry.system.timeCreated = 133500000000000000ULL;
    entry.system.processId = kWriterPid;
    entry.system.channel = u"Security";
    entry.eventData = std::move(data);
    entry.message = u"An account was successfully logged on.";
    return entry;
}

void Render(const Channel::Entry& entry, SecurityEvent* event) {
    EXPECT_EQ(EventLog::RenderSecurityEvent(&entry, 1, event), Status::Success);
}

class SecurityEnrichmentTest : public ::testing::Test {
protected:
    void SetUp() override { Cache::Clear(); }
    void TearDown() override { Cache::Clear(); }

    static void AddProcess(uint32_t pid, const std::u16string& name, bool trusted = false) {
        SharedHandle<ProcessCacheEntry> entry = MakeShared<ProcessCacheEntry>();
        ASSERT_FALSE(entry.IsEmpty());
        entry->SetPid(pid);
        entry->SetOpcode(1);
        entry->SetProcessEntityId("entity-" + std::to_string(pid));
        entry->SetUserSid(u"S-1-5-21-" + name);
        entry->SetUserName(u"user-" + name);
        entry->SetProcessPath(u"/usr/sbin/" + name);
        entry->SetProcessName(name);
        entry->SetProcessAncestry({"ancestor-of-" + std::to_string(pid)});
        entry->SetIsTrusted(trusted);
        ASSERT_EQ(Cache::AddProcess(pid, entry), Status::Success);
    }
};

TEST_F(SecurityEnrichmentTest, LogonFieldsComeFromTheXml) {
    SecurityEvent event;
    Render(EntryWith(4624, {{u"SubjectUserSid", u"S-1-5-18"},
                            {u"SubjectUserName", u"-"},
                            {u"SubjectDomainName", u"-"},
                            {u"SubjectLogonId", u"0x3e7"},
                            {u"TargetUserName", u"alice"},
                            {u"TargetDomainName", u"host"},
                            {u"TargetLogonId", u"0x1f"},
                            {u"LogonType", u"10"},
                            {u"IpAddress", u"192.0.2.7"},
                            {u"PrivilegeList", u"SeA\n\t\t\tSeB\n\t\t\tSeC"}}),
           &event);
    ASSERT_EQ(EnrichmentCommon::EnrichEvent(&event), Status::Success);

    // Categorised as a logon: the system opcode 0 gave way to the event id.
    EXPECT_EQ(event.Opcode(), 4624u);
    EXPECT_EQ(event.EventAction(), "log_on");
    EXPECT_EQ(event.EventOutcome(), "success");
    EXPECT_EQ(event.EventMessage(), "Gardelin security event");
    // The fields have setters only: what the document cannot show is checked by mark.
    for (size_t mark : {SecurityEvent::kMarkSystemTime, SecurityEvent::kMarkSubjectUserSid,
                        SecurityEvent::kMarkSubjectUserName, SecurityEvent::kMarkSubjectDomainName,
                        SecurityEvent::kMarkSubjectLogonId, SecurityEvent::kMarkTargetUserName,
                        SecurityEvent::kMarkTargetDomainName, SecurityEvent::kMarkTargetLogonId,
                        SecurityEvent::kMarkLogonType, SecurityEvent::kMarkIpAddress,
                        SecurityEvent::kMarkPrivilegeList}) {
        EXPECT_TRUE(event.IsOwnAssigned(mark)) << mark;
    }
    EXPECT_FALSE(event.HasEventDataProcessId64());
}

// A logon's user is the account it names, with the account's uid as its id (the log's SID
// form never reaches a document); the writer's own user is not taken in its place.
TEST_F(SecurityEnrichmentTest, TheAccountLoggedOnIsTheUserWithItsUidAsId) {
    AddProcess(kWriterPid, u"writer");
    const struct {
        uint16_t eventId;
        const char16_t* sid;
        const char16_t* id;  // null: no user id
    } cases[] = {
        {4624, u"S-1-22-1-1000", u"1000"},
        {4624, u"S-1-5-18", u"0"},
        {4634, u"S-1-22-1-4294967295", u"4294967295"},
        {4625, u"S-1-0-0", nullptr},
        {4624, u"S-1-22-1-01", nullptr},
        {4624, u"S-1-5-21-1-2-3", nullptr},
    };
    for (const auto& c : cases) {
        SecurityEvent event;
        Render(EntryWith(c.eventId, {{u"TargetUserSid", c.sid}, {u"TargetUserName", u"alice"}}), &event);
        ASSERT_EQ(EnrichmentCommon::EnrichEvent(&event), Status::Success);
        EXPECT_EQ(event.UserName(), u"alice");
        if (c.id == nullptr) {
            EXPECT_FALSE(event.HasUserSid()) << Unicode(c.sid).GetUtf8(true);
        } else {
            EXPECT_EQ(event.UserSid(), c.id) << Unicode(c.sid).GetUtf8(true);
        }
    }
}

TEST_F(SecurityEnrichmentTest, PrivilegeListLinesAreJoinedByCommas) {
    const std::u16string lines = u"SeAssignPrimaryTokenPrivilege\n\t\t\tSeTcbPrivilege\n\t\t\tSeDebugPrivilege";
    EXPECT_EQ(EnrichmentSteps::JoinPrivilegeList(lines), u"SeAssignPrimaryTokenPrivilege,SeTcbPrivilege,SeDebugPrivilege");
    EXPECT_EQ(EnrichmentSteps::JoinPrivilegeList(u"SeTcbPrivilege"), u"SeTcbPrivilege");
    EXPECT_EQ(EnrichmentSteps::JoinPrivilegeList(u"A\n\t\t\t"), u"A,");
    EXPECT_EQ(EnrichmentSteps::JoinPrivilegeList(u"A\n\tB\n\t\t\t\tC"), u"A\n\tB,\tC") << "three tabs exactly";

    // The lines reach the field through the XML unchanged (seen through a text field that
    // has a getter and is read the same way).
    SecurityEvent event;
    Render(EntryWith(4672, {{u"ProcessName", lines}, {u"PrivilegeList", lines}}), &event);
    ASSERT_EQ(EnrichmentCommon::EnrichEvent(&event), Status::Success);
    EXPECT_EQ(event.EventDataProcessName(), lines);
    EXPECT_TRUE(event.IsOwnAssigned(SecurityEvent::kMarkPrivilegeList));
    EXPECT_EQ(event.EventAction(), "log_on");
}

TEST_F(SecurityEnrichmentTest, ProcessIdNumbersReadWholeHexOrDecimal) {
    struct Case {
        const char16_t* text;
        bool assigned;
        uint64_t value;
    };
    const Case cases[] = {
        {kSubjectPidHex, true, kSubjectPid},
        {u"0x3FF702", true, kSubjectPid},
        {u"0X3FF702", false, 0},  // only a lower-case "x" makes it hexadecimal
        {u"4192002", true, kSubjectPid},
        {u"3ff802x", false, 0},  // an "x" makes it hexadecimal, and then it must be whole
        {u"0x", false, 0},
        {u"", false, 0},
        {u"12ab", false, 0},
        {u"-1", false, 0},
        {u" 42", false, 0},
        {u"18446744073709551615", true, 18446744073709551615ULL},
        {u"18446744073709551616", false, 0},
        {u"0xffffffffffffffff", true, 0xffffffffffffffffULL},
        {u"0x1ffffffffffffffff", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        SecurityEvent event;
        Render(EntryWith(4624, {{u"ProcessId", c.text}, {u"LogonType", c.text}}), &event);
        ASSERT_EQ(EnrichmentCommon::EnrichEvent(&event), Status::Success);
        EXPECT_EQ(event.HasEventDataProcessId64(), c.assigned);
        EXPECT_EQ(event.IsOwnAssigned(SecurityEvent::kMarkLogonType), c.assigned);
        if (c.assigned) {
            EXPECT_EQ(event.EventDataProcessId64(), c.value);
            EXPECT_EQ(event.Pid64(), c.value);
        } else {
            EXPECT_EQ(event.Pid64(), kWriterPid) << "the system process id stays";
        }
    }
}

TEST_F(SecurityEnrichmentTest, ProcessInTheDataBecomesTheEventsProcess) {
    AddProcess(kWriterPid, u"writer");
    AddProcess(kSubjectPid, u"sshd");
    SecurityEvent event;
    Render(EntryWith(4624, {{u"ProcessId", kSubjectPidHex}}), &event);
    ASSERT_EQ(EnrichmentCommon::EnrichEvent(&event), Status::Success);

    EXPECT_EQ(event.Pid64(), kSubjectPid);
    EXPECT_EQ(event.ProcessName(), u"sshd");
    EXPECT_EQ(event.ProcessPath(), u"/usr/sbin/sshd");
    EXPECT_EQ(event.UserName(), u"user-sshd");
    EXPECT_EQ(event.ProcessEntityIdValue(), "entity-" + std::to_string(kSubjectPid));
    EXPECT_EQ(event.ProcessAncestry(), EventStringList{"ancestor-of-" + std::to_string(kSubjectPid)});
    // The writer is remembered as the system process.
    EXPECT_EQ(event.SystemProcessPath(), u"/usr/sbin/writer");

    // The document names the process by its own id only: no base pid.
    EXPECT_FALSE(event.HasPid());
    const Map& document = event.GetDocument();
    Map process;
    ASSERT_EQ(Map::GetMapByPath(document, "process", &process), Status::Success);
    uint32_t pid = 0;
    EXPECT_NE(process.GetU32("pid", &pid), Status::Success);
    std::string action;
    EXPECT_EQ(Map::GetStringByPath(document, "event.action", &action), Status::Success);
    EXPECT_EQ(action, "log_on");
    std::string name;
    EXPECT_EQ(Map::GetStringByPath(document, "process.name", &name), Status::Success);
    EXPECT_EQ(name, "sshd");

    // The data's "ProcessName" is the process's executable, as the entry names it. The
    // document's process name is its file name, as in every other document (it was the whole
    // path: "/usr/bin/bash" where all the others say "bash"); the path stays the cached one.
    SecurityEvent named;
    Render(EntryWith(4624, {{u"ProcessId", kSubjectPidHex}, {u"ProcessName", u"/usr/sbin/sshd"}}), &named);
    ASSERT_EQ(EnrichmentCommon::EnrichEvent(&named), Status::Success);
    EXPECT_EQ(named.EventDataProcessName(), u"/usr/sbin/sshd");
    EXPECT_EQ(named.ProcessName(), u"sshd");
    EXPECT_EQ(named.ProcessPath(), u"/usr/sbin/sshd");
    EXPECT_EQ(Map::GetStringByPath(named.GetDocument(), "process.name", &name), Status::Success);
    EXPECT_EQ(name, "sshd");
}

TEST_F(SecurityEnrichmentTest, WithoutProcessInTheDataTheWriterIsTheProcess) {
    AddProcess(kWriterPid, u"writer");
    SecurityEvent event;
    Render(EntryWith(4634, {{u"TargetUserName", u"alice"}}), &event);
    ASSERT_EQ(EnrichmentCommon::EnrichEvent(&event), Status::Success);
    EXPECT_EQ(event.Pid64(), kWriterPid);
    EXPECT_EQ(event.ProcessPath(), u"/usr/sbin/writer");
    EXPECT_FALSE(event.HasProcessName()) << "the path only";
    EXPECT_EQ(event.EventAction(), "log_off");
}

TEST_F(SecurityEnrichmentTest, TrustedProcessIsDropped) {
    AddProcess(kWriterPid, u"writer");
    AddProcess(kSubjectPid, u"trusted-tool", /*trusted=*/true);
    SecurityEvent event;
    Render(EntryWith(4624, {{u"ProcessId", kSubjectPidHex}}), &event);
    EXPECT_EQ(EnrichmentCommon::EnrichEvent(&event), Status::ProcessTrusted);

    // The writer trusted, the data naming no process: dropped too.
    Cache::Clear();
    AddProcess(kWriterPid, u"writer", /*trusted=*/true);
    SecurityEvent written;
    Render(EntryWith(4624, {}), &written);
    EXPECT_EQ(EnrichmentCommon::EnrichEvent(&written), Status::ProcessTrusted);
}

TEST_F(SecurityEnrichmentTest, EntryUserIsDroppedWhenItIsTheProcessUser) {
    AddProcess(kWriterPid, u"writer");
    std::vector<uint8_t> sid;
    ASSERT_TRUE(Channel::SidFromString(u"S-1-5-21-1-2-3", &sid));
    Channel::Entry entry = EntryWith(4624, {});
    entry.system.userSid = sid;

    SecurityEvent other;
    Render(entry, &other);
    ASSERT_EQ(EnrichmentCommon::EnrichEvent(&other), Status::Success);
    EXPECT_TRUE(other.HasUserSID()) << "another user than the process's stays";

    Cache::Clear();
    SharedHandle<ProcessCacheEntry> process = MakeShared<ProcessCacheEntry>();
    process->SetPid(kWriterPid);
    process->SetOpcode(1);
    process->SetProcessEntityId("entity-same-user");
    process->SetUserSid(u"S-1-5-21-1-2-3");
    ASSERT_EQ(Cache::AddProcess(kWriterPid, process), Status::Success);
    SecurityEvent same;
    Render(entry, &same);
    ASSERT_EQ(EnrichmentCommon::EnrichEvent(&same), Status::Success);
    EXPECT_FALSE(same.HasUserSID());
    EXPECT_EQ(same.UserSid(), u"S-1-5-21-1-2-3");
}

TEST_F(SecurityEnrichmentTest, UnreadableXmlSkipsOnlyTheDataFields) {
    AddProcess(kWriterPid, u"writer");
    const char16_t* const texts[] = {
        u"<Event><System></Event>",                                       // not well formed
        u"<Other><System/><EventData><Data Name=\"ProcessId\">5</Data></EventData></Other>",
        u"<Event><EventData><Data Name=\"ProcessId\">5</Data></EventData></Event>",  // no System
    };
    for (const char16_t* text : texts) {
        Channel::Entry entry = EntryWith(4624, {});
        entry.xml = text;
        SecurityEvent event;
        Render(entry, &event);
        ASSERT_EQ(EnrichmentCommon::EnrichEvent(&event), Status::Success);
        EXPECT_FALSE(event.HasEventDataProcessId64());
        EXPECT_EQ(event.Pid64(), kWriterPid);
        // Still looked up and categorised by its system values.
        EXPECT_EQ(event.UserName(), u"user-writer");
        EXPECT_EQ(event.EventAction(), "log_on");
    }
}

TEST_F(SecurityEnrichmentTest, EntitiesOfTheXmlAreNeverExpanded) {
    Channel::Entry entry = EntryWith(4624, {});
    entry.xml = u"<!DOCTYPE Event [<!ENTITY e SYSTEM \"file:///etc/passwd\"><!ENTITY i \"inner\">]>"
                u"<Event><System/><EventData><Data Name=\"ProcessName\">&e;&i;</Data></EventData></Event>";
    SecurityEvent event;
    Render(entry, &event);
    ASSERT_EQ(EnrichmentCommon::EnrichEvent(&event), Status::Success);
    if (event.HasEventDataProcessName()) {
        EXPECT_EQ(event.EventDataProcessName().find(u"root"), std::u16string::npos);
        EXPECT_EQ(event.EventDataProcessName().find(u"inner"), std::u16string::npos);
    }
    EXPECT_EQ(event.EventAction(), "log_on");
}

}  // namespace
}  // namespace gardelin
