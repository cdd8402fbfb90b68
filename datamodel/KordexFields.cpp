// The field writers of the common event schema (KordexFields.h), except the policy,
// artifact, hash and code-signature groups (KordexGroups.cpp).
#include "datamodel/KordexFields.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <utility>

#include "datamodel/DocumentContext.h"
#include "datamodel/KordexVocabulary.h"
#include "foundation/Encoding.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/Strings.h"
#include "foundation/SystemStatus.h"
#include "foundation/Unicode.h"
#include "foundation/UniqueId.h"
#include "foundation/Utils.h"
#include "platform/LastError.h"
#include "platform/ThreadId.h"

// The build description's parts come from the build (a header it writes only when they
// change).
#include "datamodel/BuildDescription.h"
#ifndef GARDELIN_BUILD_TIME
#error "GARDELIN_BUILD_TIME comes from the build (CMakeLists.txt)"
#endif
#ifndef GARDELIN_BUILD_BRANCH
#define GARDELIN_BUILD_BRANCH "unknown"
#endif
#ifndef GARDELIN_BUILD_COMMIT
#define GARDELIN_BUILD_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace gardelin {

namespace {

// The latest second the calendar conversion accepts (3000-12-31 23:59:59 UTC). Documents
// must agree whatever platform wrote them, so times beyond it are refused here too.
constexpr int64_t kLastCalendarSecond = 32535215999LL;

StringRef Ref(const char* text) {
    return StringRef::FromText(text);
}

// Runs `write` on the group at the path under the document (for example host, os), each
// level added when absent. The caller logs a failure under its own source.
template <typename Fn>
Status InGroup(Map& document, std::initializer_list<std::string_view> path, Fn&& write) {
    Map group;
    bool first = true;
    for (const std::string_view key : path) {
        Map next;
        const Status status = first ? document.GetOrAddMap(key, &next) : group.GetOrAddMap(key, &next);
        if (status != Status::Success) return status;
        first = false;
        group = std::move(next);
    }
    return write(group);
}

std::string MakeBuildDescription() {
    std::string out = "version: ";
    out += Kordex::kAgentVersion;
    out += ", compiled: ";
    out += GARDELIN_BUILD_TIME;
    out += ", branch: ";
    out += GARDELIN_BUILD_BRANCH;
    out += ", commit: ";
    out += GARDELIN_BUILD_COMMIT;
    return out;
}

}  // namespace

// ---- Kordex --------------------------------------------------------------------------------

namespace Kordex {
namespace {
constexpr char kLogSource[] = "Kordex";
}  // namespace

const std::string& BuildDescription() {
    static const std::string description = MakeBuildDescription();
    return description;
}

Status WriteVersion(Map& document) {
    Map group;
    Status status = document.GetOrAddMap("kordex", &group);
    if (status == Status::Success) status = group.SetStringRef("version", Ref(kSchemaVersion));
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

void GetStringSet(const Map& document, std::string_view key, std::set<std::string>* set) {
    if (set == nullptr || !document.HasKey(key)) return;
    (void)document.GetStringSet(key, set);
}

void AppendUnique(Map& document, std::string_view key, std::string text, std::set<std::string>* set) {
    if (set == nullptr || set->count(text) != 0) return;
    set->insert(text);
    (void)document.AppendString(key, std::move(text));
}

void AppendUniqueCopy(Map& document, std::string_view key, const std::string& text,
                      std::set<std::string>* set) {
    if (set == nullptr || set->count(text) != 0) return;
    (void)document.AppendStringCopy(key, text);
    set->insert(text);
}

}  // namespace Kordex

// ---- Utilities -----------------------------------------------------------------------------

namespace KordexUtilities {
namespace {
constexpr char kLogSource[] = "Utilities";
}  // namespace

namespace {

// "00" to "99", two digits per step for the timestamps of every document.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the value's decimal digits, at least `width` of them (zeros in front), at `out`;
// returns the end.
char* PutDigits(char* out, uint64_t value, size_t width) {
    char digits[20];
    char* const end = digits + sizeof(digits);
    char* first = end;
    while (value >= 100) {
        first -= 2;
        std::memcpy(first, kDigitPairs + value % 100 * 2, 2);
        value /= 100;
    }
    if (value >= 10) {
        first -= 2;
        std::memcpy(first, kDigitPairs + value * 2, 2);
    } else {
        *--first = static_cast<char>('0' + value);
    }
    const size_t count = static_cast<size_t>(end - first);
    for (; count < width; --width) *out++ = '0';
    std::memcpy(out, first, count);
    return out + count;
}

// The text of a second from 1970 to kLastCalendarSecond up to its point
// ("2025-06-01T12:00:05."); its length.
size_t FormatSecond(int64_t seconds, char (&buffer)[32]) {
    // The UTC calendar date of the day count since 1970 (proleptic Gregorian, as gmtime
    // gives it for these years), without the C library's time-zone lock.
    const int64_t days = seconds / 86400;
    const int64_t secondOfDay = seconds % 86400;
    const int64_t shifted = days + 719468;  // days since 0000-03-01
    const int64_t era = shifted / 146097;
    const int64_t dayOfEra = shifted - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;  // 0 = March
    const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    // Built in place: at most 5 + 15 + 1 bytes (years up to 3000 have 4 digits).
    char* end = PutDigits(buffer, static_cast<uint64_t>(year), 1);
    *end++ = '-';
    end = PutDigits(end, static_cast<uint64_t>(month), 2);
    *end++ = '-';
    end = PutDigits(end, static_cast<uint64_t>(day), 2);
    *end++ = 'T';
    end = PutDigits(end, static_cast<uint64_t>(secondOfDay / 3600), 2);
    *end++ = ':';
    end = PutDigits(end, static_cast<uint64_t>(secondOfDay / 60 % 60), 2);
    *end++ = ':';
    end = PutDigits(end, static_cast<uint64_t>(secondOfDay % 60), 2);
    *end++ = '.';
    return static_cast<size_t>(end - buffer);
}

// The text of the last second this thread formatted, up to its point ("2025-06-01T12:00:05."):
// the times of one document, and of the events of a burst, mostly fall in one second, whose
// calendar date and time of day are then worked out once.
struct SecondText {
    int64_t seconds = -1;
    size_t length = 0;
    char text[32] = {};
};
thread_local SecondText tLastSecond;

}  // namespace

size_t FormatTimestampTo(const TimeSpec& time, char (&buffer)[kTimestampRoom]) {
    if (time.seconds < 0 || time.seconds > kLastCalendarSecond) {
        GLOG_ERRNO_STATUS(Status::ExternalFailure, EINVAL);
        return 0;
    }
    SecondText& last = tLastSecond;
    if (time.seconds != last.seconds) {
        last.length = FormatSecond(time.seconds, last.text);
        last.seconds = time.seconds;
    }
    std::memcpy(buffer, last.text, last.length);
    char* end = PutDigits(buffer + last.length, static_cast<uint64_t>(time.nanoseconds), 9);
    // Trailing zeros of the fraction go; the point always stops the loop.
    while (end[-1] == '0') --end;
    if (end[-1] == '.') *end++ = '0';
    *end++ = 'Z';
    return static_cast<size_t>(end - buffer);
}

std::string FormatTimestamp(const TimeSpec& time) {
    char buffer[kTimestampRoom];
    return std::string(buffer, FormatTimestampTo(time, buffer));
}

std::string FormatFileTime(uint64_t fileTime) {
    char buffer[kTimestampRoom];
    return std::string(buffer, FormatFileTimeTo(fileTime, buffer));
}

size_t FormatFileTimeTo(uint64_t fileTime, char (&buffer)[kTimestampRoom]) {
    TimeSpec time;
    (void)WinTime::FileTimeToTimeSpecRaw(fileTime, &time);
    return FormatTimestampTo(time, buffer);
}

std::string FormatFileTimeChecked(uint64_t fileTime) {
    TimeSpec time;
    if (WinTime::FileTimeToTimeSpec(fileTime, &time) != Status::Success) time = TimeSpec{};
    return FormatTimestamp(time);
}

std::string MakeEntityId(uint64_t processId, const TimeSpec& startTime) {
    // "<agent id>-<pid>-<seconds>.<nanoseconds>", built in a buffer the thread keeps, so that
    // the encoded id is the one text allocated per process start.
    thread_local std::string plain;
    std::string result;
    try {
        DocumentContext::CopyAgentId(&plain);
        char digits[64];
        const auto appendNumber = [&](char separator, unsigned long long value) {
            plain.push_back(separator);
            const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
            plain.append(digits, end);
        };
        appendNumber('-', static_cast<unsigned long long>(processId));
        appendNumber('-', static_cast<unsigned long long>(startTime.seconds));
        appendNumber('.', static_cast<unsigned long long>(startTime.nanoseconds));
        result.reserve((plain.size() + 2) / 3 * 4);
    } catch (const std::exception&) {
        GLOG_STATUS(Status::OutOfMemory);
        return {};
    }
    const Status status = Encoding::Base64Append(plain.data(), plain.size(), &result);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return {};
    }
    return result;
}

}  // namespace KordexUtilities

// ---- Timestamp -----------------------------------------------------------------------------

namespace KordexTimestamp {
namespace {
constexpr char kLogSource[] = "Timestamp";
}  // namespace

Status Write(Map& document, const TimeSpec& time) {
    const Status status = document.SetString("@timestamp", KordexUtilities::FormatTimestamp(time));
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status WriteNow(Map& document) {
    TimeSpec now;
    const Status status = WinTime::Now(&now);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Write(document, now);
}

Status WriteFileTime(Map& document, uint64_t fileTime, std::string_view key) {
    const Status status = document.SetString(key, KordexUtilities::FormatFileTimeChecked(fileTime));
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace KordexTimestamp

// ---- Event ---------------------------------------------------------------------------------

namespace KordexEvent {
namespace {
constexpr char kLogSource[] = "Event";

// Runs `write` on the document's event group; a failure is logged under `Event`.
template <typename Fn>
Status WithEvent(Map& document, Fn&& write) {
    Map event;
    Status status = document.GetOrAddMap("event", &event);
    if (status == Status::Success) status = write(event);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace

Status WriteCreated(Map& document, const TimeSpec& time) {
    return WithEvent(document, [&](Map& event) {
        return event.SetString("created", KordexUtilities::FormatTimestamp(time));
    });
}

Status WriteAction(Map& document, std::string_view action) {
    return WithEvent(document, [&](Map& event) { return event.SetString("action", std::string(action)); });
}

Status AddCategory(Map& document, std::string_view category) {
    return WithEvent(document, [&](Map& event) { return event.AppendStringCopy("category", category); });
}

Status WriteId(Map& document, std::string_view id) {
    return WithEvent(document, [&](Map& event) { return event.SetString("id", std::string(id)); });
}

Status WriteNewId(Map& document) {
    std::string id;
    UniqueId::Generate(&id);
    return WithEvent(document, [&](Map& event) { return event.SetString("id", std::move(id)); });
}

}  // namespace KordexEvent

// ---- Agent ---------------------------------------------------------------------------------

namespace KordexAgent {
namespace {
constexpr char kLogSource[] = "Agent";

template <typename Fn>
Status WithAgent(Map& document, Fn&& write) {
    Map agent;
    Status status = document.GetOrAddMap("agent", &agent);
    if (status == Status::Success) status = write(agent);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace

Status WriteId(Map& document) {
    return WithAgent(document,
                     [](Map& agent) { return agent.SetString("id", DocumentContext::GetAgentId()); });
}

Status WriteType(Map& document) {
    return WithAgent(document,
                     [](Map& agent) { return agent.SetStringRef("type", Ref(KordexText::kAgentType)); });
}

Status WriteVersion(Map& document) {
    return WithAgent(document,
                     [](Map& agent) { return agent.SetStringRef("version", Ref(Kordex::kAgentVersion)); });
}

}  // namespace KordexAgent

// ---- Host ----------------------------------------------------------------------------------

namespace KordexHost {
namespace {
constexpr char kLogSource[] = "Host";

Logging::OnceRecord gArchitectureOnce;
const char* gArchitecture = nullptr;

void ComputeArchitecture() {
    gArchitecture = Utils::Is64BitOs() ? "x86_64" : "x86";
}

template <typename Fn>
Status WithGroup(Map& document, std::initializer_list<std::string_view> path, Fn&& write) {
    const Status status = InGroup(document, path, std::forward<Fn>(write));
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace

const char* Architecture() {
    Logging::CallOnce(&gArchitectureOnce, &ComputeArchitecture);
    return gArchitecture;
}

Status WriteArchitecture(Map& document) {
    return WithGroup(document, {"host"},
                     [](Map& host) { return host.SetStringRef("architecture", Ref(Architecture())); });
}

Status WriteId(Map& document) {
    return WithGroup(document, {"host"},
                     [](Map& host) { return host.SetString("id", DocumentContext::GetHostId()); });
}

Status WriteOsFull(Map& document) {
    return WithGroup(document, {"host", "os"},
                     [](Map& os) { return os.SetString("full", DocumentContext::GetOsFull()); });
}

Status WriteOsName(Map& document) {
    return WithGroup(document, {"host", "os"},
                     [](Map& os) { return os.SetString("name", DocumentContext::GetOsName()); });
}

Status WriteOsVariant(Map& document) {
    return WithGroup(document, {"host", "os", "Ext"},
                     [](Map& ext) { return ext.SetString("variant", DocumentContext::GetOsVariant()); });
}

Status WriteOsVersion(Map& document) {
    return WithGroup(document, {"host", "os"},
                     [](Map& os) { return os.SetString("version", DocumentContext::GetOsVersion()); });
}

}  // namespace KordexHost

// ---- Process -------------------------------------------------------------------------------

namespace KordexProcess {
namespace {
constexpr char kLogSource[] = "Process";

template <typename Fn>
Status WithProcess(Map& document, std::initializer_list<std::string_view> path, Fn&& write) {
    const Status status = InGroup(document, path, std::forward<Fn>(write));
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace

Status WritePid(Map& document) {
    return WithProcess(document, {"process"}, [](Map& process) {
        return process.SetS64("pid", static_cast<int64_t>(DocumentContext::GetProcessId()));
    });
}

Status WriteThreadId(Map& document) {
    return WithProcess(document, {"process", "thread"}, [](Map& thread) {
        return thread.SetS64("id", static_cast<int64_t>(Platform::CurrentThreadId()));
    });
}

}  // namespace KordexProcess

// ---- Log -----------------------------------------------------------------------------------

namespace KordexLog {
namespace {
constexpr char kLogSource[] = "Log";
}  // namespace

Status WriteLevel(Map& document, std::string_view level) {
    Map log;
    Status status = document.GetOrAddMap("log", &log);
    if (status == Status::Success) status = log.SetString("level", std::string(level));
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status WriteOrigin(Map& document, const char* fileName, uint32_t line) {
    Map log;
    Map origin;
    Map file;
    Status status = document.GetOrAddMap("log", &log);
    if (status == Status::Success) status = log.GetOrAddMap("origin", &origin);
    if (status == Status::Success) status = origin.GetOrAddMap("file", &file);
    if (status == Status::Success) status = file.SetUnicode("name", Unicode(fileName ? fileName : ""));
    if (status == Status::Success) status = file.SetU32("line", line);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace KordexLog

}  // namespace gardelin
