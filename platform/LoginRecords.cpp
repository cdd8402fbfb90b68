#include "platform/LoginRecords.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ByteReader.h"
#include "platform/DebugOutput.h"
#include "platform/Descriptor.h"
#include "platform/LastError.h"
#include "platform/NamedThread.h"
#include "platform/Paths.h"
#include "platform/ProcFs.h"
#include "platform/WideText.h"

namespace gardelin::Platform::LoginRecords {

namespace {

// Field offsets and sizes of the record.
constexpr size_t kLineOffset = 8;
constexpr size_t kLineSize = 32;
constexpr size_t kIdSize = 4;
constexpr size_t kUserSize = 32;
constexpr size_t kHostSize = 256;
constexpr size_t kAddressOffset = 348;
constexpr size_t kAddressSize = 16;

constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
constexpr size_t kMaxSessions = 4096;
// Records read from a file per read call.
constexpr size_t kRecordsPerRead = 64;

constexpr char16_t kProviderName[] = u"Microsoft-Windows-Security-Auditing";
constexpr Guid kProviderGuid{0x54849625, 0x5478, 0x4994, {0xA5, 0xBA, 0x3E, 0x3B, 0x03, 0x28, 0xC3, 0x0D}};
constexpr uint64_t kKeywordsSuccess = 0x8020000000000000ULL;
constexpr uint64_t kKeywordsFailure = 0x8010000000000000ULL;
constexpr uint16_t kTaskLogon = 12544;
constexpr uint16_t kTaskLogoff = 12545;

// The text of a fixed field: up to its first NUL.
std::string FieldText(std::span<const uint8_t> field) {
    size_t length = 0;
    while (length < field.size() && field[length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(field.data()), length);
}

void PutField(std::string* out, size_t offset, size_t size, const std::string& text) {
    const size_t length = text.size() < size ? text.size() : size;
    out->replace(offset, length, text, 0, length);
}

std::u16string Utf16(const std::string& text) {
    return Utf8ToUtf16Lossy(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::u16string Ascii(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::u16string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", value);
    return Ascii(text);
}

std::u16string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) return u"-";
    return Utf16(name);
}

// The agent's SID text of a Linux account: the system account for root, the uid form for
// an account the database knows, the null SID otherwise.
std::u16string UserSidText(const std::string& user) {
    if (user == "root") return u"S-1-5-18";
    if (user.empty()) return u"S-1-0-0";
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return u"S-1-0-0";
    if (found->pw_uid == 0) return u"S-1-5-18";
    return Ascii("S-1-22-1-" + std::to_string(found->pw_uid));
}

std::u16string TextOrDash(const std::string& text) {
    return text.empty() ? std::u16string(u"-") : Utf16(text);
}

// The source address of a logon: the record's address, else its remote host when that is
// itself an address (the form ssh writes when it does not resolve names); "-" when neither.
std::u16string SourceAddress(const Record& record) {
    if (!record.address.empty()) return Utf16(record.address);
    uint8_t parsed[16];
    if (!record.host.empty() && (::inet_pton(AF_INET, record.host.c_str(), parsed) == 1 ||
                                 ::inet_pton(AF_INET6, record.host.c_str(), parsed) == 1)) {
        return Utf16(record.host);
    }
    return u"-";
}

std::u16string ProcessName(int32_t pid) {
    std::string path;
    if (pid <= 0 || !ReadExePath(static_cast<uint32_t>(pid), &path) || path.empty()) return u"-";
    return Utf16(path);
}

std::vector<uint8_t> SystemSid() {
    // S-1-5-18
    return {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
}

void FillSystem(const Record& record, uint16_t eventId, bool failed, EventChannel::Entry* out) {
    EventChannel::SystemValues& system = out->system;
    system.providerName = kProviderName;
    system.providerGuid = kProviderGuid;
    system.eventId = eventId;
    system.version = static_cast<uint8_t>(eventId == 4624 ? 2 : 0);
    system.level = 0;
    system.task = eventId == 4634 ? kTaskLogoff : kTaskLogon;
    system.opcode = 0;
    system.keywords = failed ? kKeywordsFailure : kKeywordsSuccess;
    const uint64_t seconds = static_cast<uint64_t>(record.seconds < 0 ? 0 : record.seconds);
    const uint64_t micro = static_cast<uint64_t>(
        record.microseconds < 0 ? 0 : (record.microseconds > 999999 ? 999999 : record.microseconds));
    system.timeCreated = kFileTimeUnixEpoch + seconds * 10000000ULL + micro * 10ULL;
    system.processId = static_cast<uint32_t>(record.pid);
    system.threadId = static_cast<uint32_t>(record.pid);
    system.computer = HostName();
    system.userSid = SystemSid();
    out->levelName = u"Information";
    out->taskName = eventId == 4634 ? u"Logoff" : u"Logon";
    out->opcodeName = u"Info";
}

}  // namespace

// --- Records ------------------------------------------------------------------------------

ErrorCode Parse(const uint8_t* bytes, size_t length, Record* out) {
    if (length != kRecordSize) return kErrorBadLength;
    if (!bytes || !out) return kErrorInvalidParameter;
    ByteReader reader(bytes, length);
    Record record;
    uint16_t rawType = 0;
    uint32_t pid = 0, session = 0, seconds = 0, microseconds = 0;
    uint16_t exitTermination = 0, exitStatus = 0;
    std::span<const uint8_t> line, id, user, host, address;
    reader.ReadU16(&rawType);
    reader.Skip(2);
    reader.ReadU32(&pid);
    reader.ReadSpan(kLineSize, &line);
    reader.ReadSpan(kIdSize, &id);
    reader.ReadSpan(kUserSize, &user);
    reader.ReadSpan(kHostSize, &host);
    reader.ReadU16(&exitTermination);
    reader.ReadU16(&exitStatus);
    reader.ReadU32(&session);
    reader.ReadU32(&seconds);
    reader.ReadU32(&microseconds);
    reader.ReadSpan(kAddressSize, &address);
    if (!reader.Ok() || reader.Offset() != kAddressOffset + kAddressSize) return kErrorInvalidData;
    const auto type = static_cast<int16_t>(rawType);
    if (type < kEmpty || type > kAccounting) return kErrorInvalidData;
    record.type = type;
    record.pid = static_cast<int32_t>(pid);
    record.line = FieldText(line);
    record.id = FieldText(id);
    record.user = FieldText(user);
    record.host = FieldText(host);
    record.exitTermination = static_cast<int16_t>(exitTermination);
    record.exitStatus = static_cast<int16_t>(exitStatus);
    record.session = static_cast<int32_t>(session);
    // The C library keeps the seconds in 32 bits; read unsigned so that times past 2038
    // stay in order rather than going back to 1901.
    record.seconds = static_cast<int64_t>(seconds);
    record.microseconds = static_cast<int32_t>(microseconds);
    bool anySet = false, onlyFirstWord = true;
    for (size_t i = 0; i < kAddressSize; ++i) {
        if (address[i] != 0) {
            anySet = true;
            if (i >= 4) onlyFirstWord = false;
        }
    }
    if (anySet) {
        char text[INET6_ADDRSTRLEN] = {};
        const int family = onlyFirstWord ? AF_INET : AF_INET6;
        if (::inet_ntop(family, address.data(), text, sizeof(text))) record.address = text;
    }
    *out = std::move(record);
    return kErrorSuccess;
}

std::string Serialize(const Record& record) {
    std::string bytes(kRecordSize, '\0');
    ByteWriter writer(bytes.data(), bytes.size());
    writer.Write(record.type);
    writer.WriteZeros(2);
    writer.WriteI32(record.pid);
    PutField(&bytes, kLineOffset, kLineSize, record.line);
    PutField(&bytes, kLineOffset + kLineSize, kIdSize, record.id);
    PutField(&bytes, kLineOffset + kLineSize + kIdSize, kUserSize, record.user);
    PutField(&bytes, kLineOffset + kLineSize + kIdSize + kUserSize, kHostSize, record.host);
    ByteWriter tail(bytes.data() + 332, kRecordSize - 332);
    tail.Write(record.exitTermination);
    tail.Write(record.exitStatus);
    tail.WriteI32(record.session);
    tail.WriteU32(static_cast<uint32_t>(record.seconds));
    tail.WriteI32(record.microseconds);
    uint8_t address[kAddressSize] = {};
    if (!record.address.empty() && ::inet_pton(AF_INET, record.address.c_str(), address) != 1) {
        std::memset(address, 0, sizeof(address));
        if (::inet_pton(AF_INET6, record.address.c_str(), address) != 1) std::memset(address, 0, sizeof(address));
    }
    tail.WriteBytes(address, sizeof(address));
    return bytes;
}

// --- Entries ------------------------------------------------------------------------------

bool SessionTracker::ToEntry(const Record& record, bool failed, EventChannel::Entry* out) {
    if (!out) return false;
    const std::u16string host = HostName();
    const std::u16string logonType = record.host.empty() ? u"2" : u"10";
    const uint32_t pid = static_cast<uint32_t>(record.pid);
    EventChannel::Entry entry;

    if (failed) {
        FillSystem(record, 4625, true, &entry);
        entry.message = u"An account failed to log on.";
        entry.eventData = {
            {u"SubjectUserSid", u"S-1-5-18"},
            {u"SubjectUserName", u"-"},
            {u"SubjectDomainName", u"-"},
            {u"SubjectLogonId", u"0x3e7"},
            // The account tried, when the database knows it; the null SID otherwise (a name
            // nobody has, or a password typed as the name).
            {u"TargetUserSid", UserSidText(record.user)},
            {u"TargetUserName", TextOrDash(record.user)},
            {u"TargetDomainName", host},
            {u"Status", u"0xc000006d"},
            {u"FailureReason", u"%%2313"},
            {u"SubStatus", u"0xc000006a"},
            {u"LogonType", logonType},
            {u"WorkstationName", TextOrDash(record.host)},
            {u"ProcessId", Hex(pid)},
            {u"ProcessName", ProcessName(record.pid)},
            {u"IpAddress", SourceAddress(record)},
            {u"IpPort", u"0"},
            {u"TerminalName", TextOrDash(record.line)},
        };
        *out = std::move(entry);
        return true;
    }

    const std::string key = record.line.empty() ? "pid:" + std::to_string(record.pid) : record.line;
    if (record.type == kUserProcess) {
        Session session;
        session.userSid = UserSidText(record.user);
        session.userName = TextOrDash(record.user);
        session.logonId = Hex(record.session != 0 ? static_cast<uint32_t>(record.session) : pid);
        session.logonType = logonType;
        session.terminal = TextOrDash(record.line);
        session.pid = record.pid;
        session.order = next_++;
        FillSystem(record, 4624, false, &entry);
        entry.message = u"An account was successfully logged on.";
        entry.eventData = {
            {u"SubjectUserSid", u"S-1-5-18"},
            {u"SubjectUserName", u"-"},
            {u"SubjectDomainName", u"-"},
            {u"SubjectLogonId", u"0x3e7"},
            {u"TargetUserSid", session.userSid},
            {u"TargetUserName", session.userName},
            {u"TargetDomainName", host},
            {u"TargetLogonId", session.logonId},
            {u"LogonType", logonType},
            {u"WorkstationName", TextOrDash(record.host)},
            {u"ProcessId", Hex(pid)},
            {u"ProcessName", ProcessName(record.pid)},
            {u"IpAddress", SourceAddress(record)},
            {u"IpPort", u"0"},
            {u"TerminalName", session.terminal},
        };
        // A logon on a line that is already open replaces that session (its logoff was
        // never written); otherwise the table makes room by dropping its oldest session.
        if (sessions_.count(key) == 0 && sessions_.size() >= kMaxSessions) {
            auto oldest = sessions_.begin();
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
                if (it->second.order < oldest->second.order) oldest = it;
            }
            sessions_.erase(oldest);
        }
        sessions_[key] = std::move(session);
        *out = std::move(entry);
        return true;
    }

    if (record.type == kDeadProcess) {
        auto found = sessions_.find(key);
        if (found == sessions_.end()) {
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
                if (it->second.pid == record.pid && record.pid != 0) {
                    found = it;
                    break;
                }
            }
        }
        if (found == sessions_.end()) return false;
        const Session session = std::move(found->second);
        sessions_.erase(found);
        FillSystem(record, 4634, false, &entry);
        entry.message = u"An account was logged off.";
        entry.eventData = {
            {u"TargetUserSid", session.userSid},
            {u"TargetUserName", session.userName},
            {u"TargetDomainName", host},
            {u"TargetLogonId", session.logonId},
            {u"LogonType", session.logonType},
            {u"TerminalName", session.terminal},
        };
        *out = std::move(entry);
        return true;
    }
    return false;
}

// --- Paths --------------------------------------------------------------------------------

bool UidOfAccountSid(const std::u16string& sid, uint32_t* uid) {
    if (sid == u"S-1-5-18") {
        *uid = 0;
        return true;
    }
    const std::u16string prefix = u"S-1-22-1-";
    if (sid.size() <= prefix.size() || sid.size() > prefix.size() + 10 || sid.compare(0, prefix.size(), prefix) != 0 ||
        sid[prefix.size()] == u'0') {
        return false;
    }
    uint64_t value = 0;
    for (size_t index = prefix.size(); index < sid.size(); ++index) {
        if (sid[index] < u'0' || sid[index] > u'9') return false;
        value = value * 10 + static_cast<uint64_t>(sid[index] - u'0');
    }
    if (value > 0xFFFFFFFFu) return false;
    *uid = static_cast<uint32_t>(value);
    return true;
}

std::string WtmpPath() {
    const char* setting = std::getenv("CORVANE_WTMP");
    return setting && *setting ? std::string(setting) : UnderRoot("/var/log/wtmp");
}

std::string BtmpPath() {
    const char* setting = std::getenv("CORVANE_BTMP");
    return setting && *setting ? std::string(setting) : UnderRoot("/var/log/btmp");
}

// --- Feed ---------------------------------------------------------------------------------

namespace {

// Where the feed stands in one file.
struct FollowedFile {
    std::string path;
    bool failed = false;       // btmp
    bool known = false;        // the file was seen; dev/ino/offset are valid
    bool markPending = false;  // its end could not be noted at start: noted at the first open
    bool openFailing = false;  // the last open failed for a passing reason (logged once)
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t offset = 0;  // always a whole number of records
};

// How an open of a followed file ended.
enum class OpenResult { Opened, Absent, Failed };

// Absent means the path names no regular file now: it does not exist, or something else
// (a link, a directory) stands there. Every other failure (no descriptor left, no memory, an
// I/O error) says nothing about the file and must not be taken for its absence.
OpenResult OpenRegular(const std::string& path, struct stat* info, Descriptor* fd, int* error) {
    fd->Reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd->Valid()) {
        *error = errno;
        return (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) ? OpenResult::Absent : OpenResult::Failed;
    }
    if (::fstat(fd->Get(), info) != 0) {
        *error = errno;
        fd->Reset();
        return OpenResult::Failed;
    }
    if (!S_ISREG(info->st_mode)) {
        fd->Reset();
        return OpenResult::Absent;
    }
    return OpenResult::Opened;
}

void ReportOpenFailure(FollowedFile* file, int error) {
    if (file->openFailing) return;
    file->openFailing = true;
    char text[512];
    std::snprintf(text, sizeof(text), "login records: cannot open %s (%s); its position is kept", file->path.c_str(),
                  std::strerror(error));
    OutputDebugString(text);
}

}  // namespace

struct Feed::Impl {
    Options options;
    FollowedFile files[2];
    SessionTracker tracker;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;

    // Notes where a file ends now, so that only records written from here on are read. A
    // file that cannot be opened for a passing reason has its end noted at the first open
    // that succeeds: its old records are never taken for new ones.
    void Mark(FollowedFile* file) {
        struct stat info;
        Descriptor fd;
        int error = 0;
        const OpenResult result = OpenRegular(file->path, &info, &fd, &error);
        if (result == OpenResult::Failed) {
            file->markPending = true;
            ReportOpenFailure(file, error);
            return;
        }
        if (result == OpenResult::Absent) return;
        NoteEnd(file, info);
    }

    static void NoteEnd(FollowedFile* file, const struct stat& info) {
        file->known = true;
        file->markPending = false;
        file->device = info.st_dev;
        file->inode = info.st_ino;
        file->offset = static_cast<uint64_t>(info.st_size) / kRecordSize * kRecordSize;
    }

    void Check(FollowedFile* file) {
        struct stat info;
        Descriptor fd;
        int error = 0;
        const OpenResult result = OpenRegular(file->path, &info, &fd, &error);
        if (result == OpenResult::Failed) {
            // The file is still there as far as anyone knows: the position stands and the
            // next check reads on from it.
            ReportOpenFailure(file, error);
            return;
        }
        file->openFailing = false;
        if (result == OpenResult::Absent) {
            // Gone (or not a regular file): when it comes back, all of it is new.
            file->known = false;
            file->markPending = false;
            return;
        }
        if (file->markPending) {
            NoteEnd(file, info);
            return;
        }
        const auto size = static_cast<uint64_t>(info.st_size);
        // Read again from the start only a file that really shrank or was replaced.
        if (!file->known || info.st_dev != file->device || info.st_ino != file->inode || size < file->offset) {
            file->known = true;
            file->device = info.st_dev;
            file->inode = info.st_ino;
            file->offset = 0;
        }
        std::vector<uint8_t> buffer(kRecordSize * kRecordsPerRead);
        for (;;) {
            const ssize_t got =
                ::pread(fd.Get(), buffer.data(), buffer.size(), static_cast<off_t>(file->offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            // Whole records only: a record still being written is read at a later check.
            const size_t whole = static_cast<size_t>(got) / kRecordSize;
            for (size_t i = 0; i < whole; ++i) Deliver(*file, buffer.data() + i * kRecordSize);
            file->offset += whole * kRecordSize;
            if (static_cast<size_t>(got) < buffer.size()) break;
        }
    }

    void Deliver(const FollowedFile& file, const uint8_t* bytes) {
        Record record;
        const ErrorCode parsed = Parse(bytes, kRecordSize, &record);
        if (parsed != 0) {
            char text[512];
            std::snprintf(text, sizeof(text), "login record skipped: %s at offset %llu (%u)", file.path.c_str(),
                          static_cast<unsigned long long>(file.offset), parsed.Value());
            OutputDebugString(text);
            return;
        }
        EventChannel::Entry entry;
        if (!tracker.ToEntry(record, file.failed, &entry)) return;
        // "Security" always exists, the one failure Write has.
        (void)EventChannel::Write(u"Security", std::move(entry));
    }

    void Run() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            const bool last = stopping;
            guard.unlock();
            for (auto& file : files) {
                if (!file.path.empty()) Check(&file);
            }
            guard.lock();
            if (last) return;
            wake.wait_for(guard, std::chrono::milliseconds(options.pollMs), [this] { return stopping; });
        }
    }
};

Feed::~Feed() {
    Stop();
}

ErrorCode Feed::Start(const Options& options) {
    if (impl_) return kErrorBusy;
    auto* impl = new (std::nothrow) Impl();
    if (!impl) return kErrorNotEnoughMemory;
    impl->options = options;
    impl->files[0].path = options.wtmpPath;
    impl->files[1].path = options.btmpPath;
    impl->files[1].failed = true;
    for (auto& file : impl->files) {
        if (!file.path.empty()) impl->Mark(&file);
    }
    try {
        impl->thread = StartNamedThread("LoginRecords", [impl] { impl->Run(); });
    } catch (const std::system_error& error) {
        delete impl;
        return Win32FromErrno(error.code().value());
    }
    impl_ = impl;
    return kErrorSuccess;
}

void Feed::Stop() {
    if (!impl_) return;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    JoinIfStarted(impl_->thread);
    delete impl_;
    impl_ = nullptr;
}

}  // namespace gardelin::Platform::LoginRecords
