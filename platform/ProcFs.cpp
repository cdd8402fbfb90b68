#include "platform/ProcFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "platform/Descriptor.h"
#include "platform/LastError.h"

namespace gardelin::Platform {

namespace {

constexpr uint32_t kErrorNotAllAssigned = 1300;
constexpr uint32_t kErrorNoneMapped = 1332;
constexpr uint32_t kErrorBadFormat = 11;

std::mutex g_rootLock;
std::string g_procRoot = "/proc";
// Set while a test has put another tree in place of /proc: only then is the root looked up
// under the lock (a reader of the real /proc takes no lock and copies nothing).
std::atomic<bool> g_rootReplaced{false};

std::string ProcRoot() {
    if (!g_rootReplaced.load(std::memory_order_acquire)) return "/proc";
    std::lock_guard<std::mutex> guard(g_rootLock);
    return g_procRoot;
}

// The path of a /proc entry of one process, made on the stack: an agent reads a few of them
// for every process that starts. A test tree whose root is too long for the stack takes the
// heap instead.
class PidPath {
public:
    PidPath(uint32_t pid, const char* leaf) {
        if (!g_rootReplaced.load(std::memory_order_acquire)) {
            const int length = leaf != nullptr && *leaf != '\0'
                                   ? std::snprintf(small_, sizeof small_, "/proc/%u/%s", pid, leaf)
                                   : std::snprintf(small_, sizeof small_, "/proc/%u", pid);
            if (length > 0 && static_cast<size_t>(length) < sizeof small_) return;
        }
        large_ = ProcRoot();
        large_ += '/';
        large_ += std::to_string(pid);
        if (leaf != nullptr && *leaf != '\0') {
            large_ += '/';
            large_ += leaf;
        }
        small_[0] = '\0';
    }
    const char* c_str() const { return small_[0] != '\0' ? small_ : large_.c_str(); }
    std::string str() const { return c_str(); }

private:
    char small_[64];
    std::string large_;
};

// A missing /proc entry is a process that does not exist: Windows says "invalid parameter".
bool FailFromErrno(int err) {
    if (err == ENOENT || err == ESRCH) {
        SetLastError(kErrorInvalidParameter);
    } else {
        SetLastError(Win32FromErrno(err));
    }
    return false;
}

// The blanks a stream skips between words (isspace of the "C" locale), without a library
// call for every character.
constexpr bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The blank-separated words of a text, as a stream reads them.
class Words {
public:
    explicit Words(std::string_view line) : line_(line) {}
    bool Next(std::string_view* word) {
        while (at_ < line_.size() && IsBlank(line_[at_])) ++at_;
        if (at_ == line_.size()) return false;
        const size_t begin = at_;
        while (at_ < line_.size() && !IsBlank(line_[at_])) ++at_;
        *word = line_.substr(begin, at_ - begin);
        return true;
    }

private:
    std::string_view line_;
    size_t at_ = 0;
};

// Plain reads: /proc files are small. `directory` is AT_FDCWD or an open directory that a
// relative path starts from.
bool ReadWholeFileAt(int directory, const char* path, std::string* out) {
    const Descriptor file(::openat(directory, path, O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) return FailFromErrno(errno ? errno : ENOENT);
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(file.Get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // A read that fails once the file is open ends the text, as a stream would.
        if (got <= 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    *out = std::move(text);
    return true;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
    return ReadWholeFileAt(AT_FDCWD, path.c_str(), out);
}

// Room on the stack for a file the kernel shows whole (a stat line, a status file): such
// files fit it, so reading one costs no allocation. A longer one (a status with thousands of
// groups) goes on in a heap copy.
constexpr size_t kShownWholeRoom = 4096;

// Reads a file that the kernel shows whole at its first read (one record, as stat and status
// are) and hands its text to `parse`; the text lives only for that call. Such a file is
// complete once a read leaves the buffer short: no second read to see its end. The agent
// reads several of them for every process that starts.
template <typename Parse>
bool ReadShownWholeAt(int directory, const char* path, Parse&& parse) {
    const Descriptor file(::openat(directory, path, O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) return FailFromErrno(errno ? errno : ENOENT);
    char room[kShownWholeRoom];
    ssize_t got;
    do {
        got = ::read(file.Get(), room, sizeof room);
    } while (got < 0 && errno == EINTR);
    // A read that fails once the file is open ends the text, as a stream would.
    if (got < 0) got = 0;
    if (static_cast<size_t>(got) < sizeof room) return parse(std::string_view(room, static_cast<size_t>(got)));
    std::string text(room, sizeof room);
    for (;;) {
        got = ::read(file.Get(), room, sizeof room);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(room, static_cast<size_t>(got));
        if (static_cast<size_t>(got) < sizeof room) break;
    }
    return parse(std::string_view(text));
}

bool ParseU64(std::string_view text, int base, uint64_t* out) {
    if (text.empty()) return false;
    // strtoull wants a terminated text: a number's digits fit the stack.
    char small[32];
    std::string large;
    const char* digits = small;
    if (text.size() < sizeof small) {
        std::memcpy(small, text.data(), text.size());
        small[text.size()] = '\0';
    } else {
        large.assign(text);
        digits = large.c_str();
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits, &end, base);
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    *out = value;
    return true;
}

bool ParsePid(const char* name, uint32_t* out) {
    if (name == nullptr || *name < '1' || *name > '9') return false;
    uint64_t value = 0;
    if (!ParseU64(name, 10, &value) || value > 0xFFFFFFFFu) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool ListNumericEntries(const std::string& directory, std::vector<uint32_t>* out) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return FailFromErrno(errno);
    out->clear();
    while (dirent* entry = readdir(dir)) {
        uint32_t id = 0;
        if (ParsePid(entry->d_name, &id)) out->push_back(id);
    }
    closedir(dir);
    return true;
}

bool ReadLinkAt(int directory, const char* path, std::string* out) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = readlinkat(directory, path, buffer.data(), buffer.size());
        if (length < 0) return FailFromErrno(errno);
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            *out = std::move(buffer);
            return true;
        }
        if (buffer.size() >= (1u << 20)) return FailFromErrno(ENAMETOOLONG);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

void SetProcRootForTesting(const std::string& root) {
    std::lock_guard<std::mutex> guard(g_rootLock);
    g_procRoot = root.empty() ? std::string("/proc") : root;
    g_rootReplaced.store(!root.empty(), std::memory_order_release);
}

bool ListProcessIds(std::vector<uint32_t>* out) {
    return ListNumericEntries(ProcRoot(), out);
}

namespace {

bool ParseStat(uint32_t pid, std::string_view text, ProcStat* out) {
    // The name sits in parentheses and may itself hold blanks and parentheses: it ends at
    // the last ')'.
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        SetLastError(kErrorBadFormat);
        return false;
    }
    ProcStat stat;
    stat.pid = pid;
    stat.comm = text.substr(open + 1, close - open - 1);
    // The fields after the name, split at blanks as a stream would split them, up to the
    // last one read here; fields[0] is field 3 (state).
    constexpr size_t kLastField = 49;
    std::array<std::string_view, kLastField - 2> fields;
    size_t count = 0;
    Words rest(text.substr(close + 1));
    while (count < fields.size() && rest.Next(&fields[count])) ++count;
    auto number = [&](size_t fieldNumber, uint64_t* value) {
        const size_t index = fieldNumber - 3;
        return index < count && ParseU64(fields[index], 10, value);
    };
    uint64_t parent = 0, threads = 0, start = 0;
    if (count == 0 || !number(4, &parent) || !number(20, &threads) || !number(22, &start)) {
        SetLastError(kErrorBadFormat);
        return false;
    }
    stat.state = fields[0].empty() ? '?' : fields[0][0];
    stat.parentPid = static_cast<uint32_t>(parent);
    stat.threadCount = static_cast<uint32_t>(threads);
    stat.startTicks = start;
    // Older kernels, and a process whose memory is gone, give fewer fields or zeros.
    number(48, &stat.argStart);
    number(49, &stat.argEnd);
    *out = std::move(stat);
    return true;
}

// An unsigned decimal that fits 32 bits.
bool ParseU32(std::string_view word, uint32_t* out) {
    if (word.empty() || word.size() > 10) return false;
    uint64_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool ParseStatus(std::string_view all, ProcStatus* out) {
    ProcStatus status;
    bool haveUid = false;
    for (size_t begin = 0; begin < all.size();) {
        size_t end = all.find('\n', begin);
        if (end == std::string_view::npos) end = all.size();
        Words words(all.substr(begin, end - begin));
        begin = end + 1;
        std::string_view key;
        if (!words.Next(&key)) continue;
        if (key == "Uid:") {
            // Real, effective, saved set and file-system uid, in that order.
            std::string_view word;
            haveUid = words.Next(&word) && ParseU32(word, &status.realUid) && words.Next(&word) &&
                      ParseU32(word, &status.effectiveUid) && words.Next(&word) &&
                      ParseU32(word, &status.savedUid) && words.Next(&word) &&
                      ParseU32(word, &status.filesystemUid);
        } else if (key == "CapPrm:" || key == "CapEff:") {
            std::string_view hex;
            uint64_t value = 0;
            if (words.Next(&hex) && ParseU64(hex, 16, &value)) {
                (key == "CapPrm:" ? status.capPermitted : status.capEffective) = value;
            }
        } else if (key == "Groups:") {
            std::string_view group;
            while (words.Next(&group)) ++status.groupCount;
        }
    }
    if (!haveUid) {
        SetLastError(kErrorBadFormat);
        return false;
    }
    *out = status;
    return true;
}

bool ReadStatAt(int directory, const char* path, uint32_t pid, ProcStat* out) {
    return ReadShownWholeAt(directory, path, [&](std::string_view text) { return ParseStat(pid, text, out); });
}

bool ReadStatusAt(int directory, const char* path, ProcStatus* out) {
    return ReadShownWholeAt(directory, path, [&](std::string_view text) { return ParseStatus(text, out); });
}

}  // namespace

bool ReadStat(uint32_t pid, ProcStat* out) {
    return ReadStatAt(AT_FDCWD, PidPath(pid, "stat").c_str(), pid, out);
}

bool ReadStatus(uint32_t pid, ProcStatus* out) {
    return ReadStatusAt(AT_FDCWD, PidPath(pid, "status").c_str(), out);
}

bool ReadEffectiveUid(uint32_t pid, uint32_t* out) {
    struct stat directory {};
    if (::stat(PidPath(pid, nullptr).c_str(), &directory) != 0) return FailFromErrno(errno);
    *out = directory.st_uid;
    return true;
}

bool ReadTaskStatus(uint32_t pid, uint32_t tid, ProcStatus* out) {
    const std::string leaf = "task/" + std::to_string(tid) + "/status";
    return ReadStatusAt(AT_FDCWD, PidPath(pid, leaf.c_str()).c_str(), out);
}

bool ReadExePath(uint32_t pid, std::string* out) {
    return ReadLinkAt(AT_FDCWD, PidPath(pid, "exe").c_str(), out);
}

bool ProcessDirectory::Open(uint32_t pid) {
    directory_.Reset();
    pid_ = 0;
    if (pid == 0) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    directory_.Reset(::open(PidPath(pid, nullptr).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory_.Valid()) return FailFromErrno(errno);
    pid_ = pid;
    return true;
}

bool ProcessDirectory::ReadStat(ProcStat* out) const {
    if (!directory_.Valid()) return FailFromErrno(ESRCH);
    return ReadStatAt(directory_.Get(), "stat", pid_, out);
}

bool ProcessDirectory::ReadStatus(ProcStatus* out) const {
    if (!directory_.Valid()) return FailFromErrno(ESRCH);
    return ReadStatusAt(directory_.Get(), "status", out);
}

bool ProcessDirectory::ReadExePath(std::string* out) const {
    if (!directory_.Valid()) return FailFromErrno(ESRCH);
    return ReadLinkAt(directory_.Get(), "exe", out);
}

bool ReadCommandLine(uint32_t pid, std::vector<std::string>* out) {
    std::string text;
    if (!ReadWholeFile(PidPath(pid, "cmdline").str(), &text)) return false;
    SplitArgumentArea(text, out);
    return true;
}

void SplitArgumentArea(std::string_view area, std::vector<std::string>* out) {
    out->clear();
    size_t start = 0;
    while (start < area.size()) {
        size_t end = area.find('\0', start);
        if (end == std::string_view::npos) end = area.size();
        out->emplace_back(area.substr(start, end - start));
        start = end + 1;
    }
}

bool ListThreadIds(uint32_t pid, std::vector<uint32_t>* out) {
    return ListNumericEntries(PidPath(pid, "task").str(), out);
}

bool ReadMaps(uint32_t pid, std::vector<MapRegion>* out) {
    std::string text;
    if (!ReadWholeFile(PidPath(pid, "maps").str(), &text)) return false;
    out->clear();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // start-end perms offset dev inode [path]
        std::istringstream words(line);
        std::string range, perms, offset, device, inode;
        if (!(words >> range >> perms >> offset >> device >> inode)) continue;
        const size_t dash = range.find('-');
        MapRegion region;
        if (dash == std::string::npos || perms.size() < 4 ||
            !ParseU64(range.substr(0, dash), 16, &region.start) ||
            !ParseU64(range.substr(dash + 1), 16, &region.end) || !ParseU64(offset, 16, &region.offset) ||
            !ParseU64(inode, 10, &region.inode) || region.end < region.start) {
            continue;
        }
        region.read = perms[0] == 'r';
        region.write = perms[1] == 'w';
        region.execute = perms[2] == 'x';
        region.shared = perms[3] == 's';
        std::string path;
        std::getline(words, path);
        const size_t first = path.find_first_not_of(' ');
        region.path = first == std::string::npos ? std::string() : path.substr(first);
        out->push_back(std::move(region));
    }
    return true;
}

bool ListDescriptors(uint32_t pid, std::vector<FdEntry>* out) {
    std::vector<uint32_t> fds;
    const std::string directory = PidPath(pid, "fd").str();
    if (!ListNumericEntries(directory, &fds)) return false;
    out->clear();
    for (uint32_t fd : fds) {
        FdEntry entry;
        entry.fd = fd;
        // A descriptor closed meanwhile is simply left out.
        const std::string path = directory + "/" + std::to_string(fd);
        if (ReadLinkAt(AT_FDCWD, path.c_str(), &entry.target)) out->push_back(std::move(entry));
    }
    return true;
}

int64_t ReadProcessMemory(uint32_t pid, uint64_t address, void* buffer, size_t size) {
    if (size == 0) return 0;
    iovec local{buffer, size};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
    const ssize_t read = process_vm_readv(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0);
    if (read < 0) {
        if (errno == EFAULT) return 0;
        FailFromErrno(errno);
        return -1;
    }
    return read;
}

bool OpenProcess(uint32_t pid, ProcessRef* out) {
    ProcStat stat;
    if (pid == 0) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    if (!ReadStat(pid, &stat)) return false;
    return OpenProcessFromStat(stat, out);
}

bool OpenProcessFromStat(const ProcStat& stat, ProcessRef* out) {
    // A zombie has no image, memory or descriptors left: it counts as gone.
    if (stat.pid == 0 || stat.state == 'Z' || stat.state == 'X') {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    out->pid = stat.pid;
    out->startTicks = stat.startTicks;
    out->open = true;
    return true;
}

bool StillSame(const ProcessRef& ref) {
    if (!ref.open) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    ProcStat stat;
    if (!ReadStat(ref.pid, &stat)) return false;
    if (stat.startTicks != ref.startTicks || stat.state == 'Z' || stat.state == 'X') {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    return true;
}

int64_t BootWallNs(bool (*read)(BootClockReading*, void*), void* context, int64_t tickNs) {
    if (tickNs <= 0) return 0;
    const auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    int64_t best = 0;
    int64_t bestSpread = INT64_MAX;
    for (int attempt = 0; attempt < kBootReadings && bestSpread > kBootBracketNs; ++attempt) {
        BootClockReading reading;
        if (!read(&reading, context)) break;
        const int64_t spread = ns(reading.after) - ns(reading.before);
        if (spread < 0 || spread >= bestSpread) continue;
        bestSpread = spread;
        best = ns(reading.before) + spread / 2 - ns(reading.boot);
    }
    if (bestSpread == INT64_MAX || best <= 0) return 0;
    // Rounded to the nearest clock tick: the readings of the driver and of the agent differ
    // by far less than a tick, so both land on the same value and compare their processes'
    // start times exactly.
    return (best + tickNs / 2) / tickNs * tickNs;
}

uint64_t BootTimeAsFileTime() {
    constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
    // The boot does not move while the system runs (short of a clock step): work it out once.
    static const uint64_t bootTime = [] {
        const long ticksPerSecond = sysconf(_SC_CLK_TCK);
        if (ticksPerSecond <= 0) return uint64_t{0};
        // Start ticks count on CLOCK_BOOTTIME, so the boot is the wall clock less that clock.
        const auto read = [](BootClockReading* reading, void*) {
            return clock_gettime(CLOCK_REALTIME, &reading->before) == 0 &&
                   clock_gettime(CLOCK_BOOTTIME, &reading->boot) == 0 &&
                   clock_gettime(CLOCK_REALTIME, &reading->after) == 0;
        };
        const int64_t boot = BootWallNs(read, nullptr, 1000000000 / ticksPerSecond);
        if (boot == 0) {
            // Without the clocks, /proc/stat's whole second is the best there is.
            std::string text;
            if (!ReadWholeFile("/proc/stat", &text)) return uint64_t{0};
            const size_t at = text.find("\nbtime ");
            if (at == std::string::npos) return uint64_t{0};
            const uint64_t seconds = std::strtoull(text.c_str() + at + 7, nullptr, 10);
            return kUnixEpochAsFileTime + seconds * uint64_t{10000000};
        }
        return kUnixEpochAsFileTime + static_cast<uint64_t>(boot / 100);
    }();
    return bootTime;
}

uint64_t StartTicksToFileTime(uint64_t startTicks) {
    const uint64_t boot = BootTimeAsFileTime();
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (boot == 0 || ticksPerSecond <= 0) return 0;
    const uint64_t tps = static_cast<uint64_t>(ticksPerSecond);
    return boot + (startTicks / tps) * 10000000ull + (startTicks % tps) * 10000000ull / tps;
}

bool FileTimeToStartTicks(uint64_t fileTime, uint64_t* startTicks) {
    const uint64_t boot = BootTimeAsFileTime();
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (startTicks == nullptr || boot == 0 || ticksPerSecond <= 0 || fileTime < boot) return false;
    const uint64_t tps = static_cast<uint64_t>(ticksPerSecond);
    const uint64_t since = fileTime - boot;
    // The forward rounding cuts the part of a tick: the count is this one or the next.
    const uint64_t ticks = (since / 10000000ull) * tps + (since % 10000000ull) * tps / 10000000ull;
    for (const uint64_t candidate : {ticks, ticks + 1}) {
        if (StartTicksToFileTime(candidate) == fileTime) {
            *startTicks = candidate;
            return true;
        }
    }
    return false;
}

bool EnableCapability(int capability) {
    if (capability < 0 || capability >= 64) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return FailFromErrno(errno);
    const size_t word = static_cast<size_t>(capability) / 32;
    const uint32_t bit = 1u << (capability % 32);
    if ((data[word].permitted & bit) == 0) {
        SetLastError(kErrorNotAllAssigned);
        return false;
    }
    if ((data[word].effective & bit) != 0) return true;
    data[word].effective |= bit;
    if (syscall(SYS_capset, &header, data) != 0) return FailFromErrno(errno);
    return true;
}

bool LookupUserName(uint32_t uid, std::string* out) {
    std::vector<char> buffer(1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0) return FailFromErrno(error);
        if (found == nullptr || found->pw_name == nullptr) {
            SetLastError(kErrorNoneMapped);
            return false;
        }
        *out = found->pw_name;
        return true;
    }
}

bool HostName(std::string* out) {
    utsname names{};
    if (uname(&names) != 0) return FailFromErrno(errno);
    *out = names.nodename;
    return true;
}

}  // namespace gardelin::Platform
