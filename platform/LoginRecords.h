// The login-records feed of the "Security" channel: the logons, logoffs and failed logons
// that Linux writes to its login accounting files become Security entries with the
// Windows event ids of those facts.
//
// - wtmp (${root}/var/log/wtmp unless CORVANE_WTMP names another file): a USER_PROCESS
//   record is a logon, 4624; a DEAD_PROCESS record that ends a session this feed saw begin
//   (same line, else same pid) is a logoff, 4634. Other records (boot, run level, clock
//   changes, login and init processes) map to nothing.
// - btmp (${root}/var/log/btmp unless CORVANE_BTMP names another file): every record is a
//   failed logon, 4625.
//
// Records are the C library's utmp layout on x86-64: kRecordSize bytes, little-endian
// (ut_type int16 at 0, ut_pid int32 at 4, ut_line 32 bytes at 8, ut_id 4 bytes at 40,
// ut_user 32 bytes at 44, ut_host 256 bytes at 76, ut_exit two int16 at 332, ut_session
// int32 at 336, ut_tv two int32 at 340, ut_addr_v6 four int32 at 348, 20 reserved). The
// files are outside input: text fields end at their first NUL or at their size, bytes that
// are not UTF-8 are replaced, and a record of an unknown type is refused.
//
// Entries (provider "Microsoft-Windows-Security-Auditing" {54849625-5478-4994-A5BA-
// 3E3B0328C30D}, version 2 (4624) or 0, level 0, opcode 0, task 12544 (logon, failed logon)
// or 12545 (logoff), keywords 0x8020000000000000 (success) or 0x8010000000000000 (failure),
// TimeCreated the record's time, ProcessID and ThreadID the record's pid, Computer the host
// name, UserID S-1-5-18; message, level name "Information", task name "Logon"/"Logoff",
// opcode name "Info"): EventData in this order
// - 4624: SubjectUserSid "S-1-5-18", SubjectUserName "-", SubjectDomainName "-",
//   SubjectLogonId "0x3e7", TargetUserSid (S-1-5-18 for root, else "S-1-22-1-<uid>" when
//   the account database (getpwnam_r) knows the user, else "S-1-0-0"; the agent's uid form),
//   TargetUserName, TargetDomainName (the host name), TargetLogonId ("0x" and the session
//   id in lower-case hex, the pid when the session is 0), LogonType ("10" when the record
//   names a remote host, else "2"), WorkstationName (the record's host, "-" when none),
//   ProcessId ("0x" pid hex), ProcessName (the pid's executable while it runs, else "-"),
//   IpAddress (the record's address, else its host when that is an address, "-" when
//   neither; "127.0.0.1"/"::1" as written), IpPort ("0"), TerminalName (the record's line,
//   "-" when none: the Windows entry has no terminal, a Linux login always has one).
// - 4634: TargetUserSid, TargetUserName, TargetDomainName, TargetLogonId, LogonType,
//   TerminalName, as the logon that the record ends had them.
// - 4625: SubjectUserSid "S-1-5-18", SubjectUserName "-", SubjectDomainName "-",
//   SubjectLogonId "0x3e7", TargetUserSid "S-1-0-0", TargetUserName, TargetDomainName,
//   Status "0xc000006d", FailureReason "%%2313", SubStatus "0xc000006a", LogonType as
//   above, WorkstationName, ProcessId, ProcessName, IpAddress, IpPort, TerminalName.
// Messages: "An account was successfully logged on.", "An account was logged off.", "An
// account failed to log on."
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/ErrorCode.h"
#include "platform/EventChannel.h"

namespace gardelin::Platform::LoginRecords {

inline constexpr size_t kRecordSize = 384;

enum RecordType : int16_t {
    kEmpty = 0,
    kRunLevel = 1,
    kBootTime = 2,
    kNewTime = 3,
    kOldTime = 4,
    kInitProcess = 5,
    kLoginProcess = 6,
    kUserProcess = 7,
    kDeadProcess = 8,
    kAccounting = 9,
};

struct Record {
    int16_t type = kEmpty;
    int32_t pid = 0;
    std::string line;
    std::string id;
    std::string user;
    std::string host;
    int16_t exitTermination = 0;
    int16_t exitStatus = 0;
    int32_t session = 0;
    int64_t seconds = 0;      // the record's time, seconds since 1970
    int32_t microseconds = 0;
    std::string address;      // text of ut_addr_v6 ("" when all zero; an IPv4 address when
                              // only the first word is set)
};

// Reads one record: 0; 24 (bad length) when length is not kRecordSize; 13 (invalid data)
// for a type outside 0..9.
ErrorCode Parse(const uint8_t* bytes, size_t length, Record* out);

// The record in the layout above (tests write login files with it).
std::string Serialize(const Record& record);

// Turns records into entries, remembering open sessions (by line) so that a logoff carries
// its logon's facts. A session table is bounded (4096 open sessions; the oldest goes).
class SessionTracker {
public:
    // True with the entry when the record maps to one; failed marks a btmp record.
    [[nodiscard]] bool ToEntry(const Record& record, bool failed, EventChannel::Entry* out);

private:
    struct Session {
        std::u16string userSid;
        std::u16string userName;
        std::u16string logonId;
        std::u16string logonType;
        std::u16string terminal;
        int32_t pid = 0;  // a logoff with another line may still end the session by its pid
        uint64_t order = 0;
    };
    std::map<std::string, Session> sessions_;
    uint64_t next_ = 0;
};

// The uid behind an account SID these entries carry (S-1-5-18 is uid 0, "S-1-22-1-<uid>"
// any other); false for the null SID and every other text.
bool UidOfAccountSid(const std::u16string& sid, uint32_t* uid);

// The wtmp and btmp paths in force (the settings above).
std::string WtmpPath();
std::string BtmpPath();

// The feed: a thread that follows both files from their current ends (records written
// before Start are not read), checking every pollMs milliseconds; a file that shrinks or
// is replaced is read again from its start; a file that is missing is looked for again
// at every check. A file that cannot be opened for another reason (no descriptor left, an
// I/O error) keeps its position: it is no proof that the file went. Each whole record
// appended is parsed and its entry written to the
// "Security" channel; a record that does not parse is skipped with one debug-output line.
// A file is opened without following links and read only when it is a regular file.
class Feed {
public:
    struct Options {
        std::string wtmpPath;
        std::string btmpPath;
        uint32_t pollMs = 500;
    };
    Feed() = default;
    ~Feed();  // stops
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // 0; 170 when already started; the thread's creation failure otherwise.
    ErrorCode Start(const Options& options);
    // Ends the thread after its current check (records already appended are read first).
    void Stop();

private:
    struct Impl;
    Impl* impl_ = nullptr;
};

}  // namespace gardelin::Platform::LoginRecords
