#include "platform/RegistryStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <span>

#include "platform/ByteReader.h"
#include "platform/DirectoryCheck.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

namespace gardelin::Platform::RegistryStore {

namespace {

constexpr char kKeyPrefix[] = "k-";
constexpr char kValuePrefix[] = "v-";
constexpr char kNameFile[] = ".name";
constexpr char kVolatileFile[] = ".volatile";
constexpr char kLockFile[] = ".lock";
constexpr uint8_t kMagic[4] = {'C', 'G', 'R', 'V'};
constexpr uint32_t kRecordVersion = 1;
constexpr size_t kRecordHeader = 20;
constexpr size_t kRecordOverhead = kRecordHeader + 4;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deletion goes somewhat deeper than creation allows, so that nothing made by an older
// limit is left behind.
constexpr int kMaxRemoveDepth = static_cast<int>(Registry::kMaxDepth) + 16;

constexpr char kTemporaryPrefix[] = ".tmp-";
constexpr char kDiscardPrefix[] = ".del-";

std::mutex g_bootLock;
std::string g_bootId;

// The roots whose leftovers this process has cleared.
std::mutex g_sweptLock;
std::set<std::string> g_swept;

ErrorCode CodeFromErrno(int err) {
    const ErrorCode code = Win32FromErrno(err);
    return code == 0 ? kErrorGenFailure : code;
}

// ENOTDIR and ELOOP mean a file or a link where a key directory belongs: damage, never
// something to walk through.
ErrorCode OpenCodeFromErrno(int err) {
    if (err == ENOENT) return kErrorFileNotFound;
    if (err == ENOTDIR || err == ELOOP) return kErrorInvalidData;
    return CodeFromErrno(err);
}

uint32_t Fnv1a(const uint8_t* bytes, size_t length) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= 16777619u;
    }
    return hash;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The folded name back from its stored form (used when a key's ".name" record is lost).
std::string Decode(std::string_view encoded) {
    std::string name;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            const int high = HexDigit(encoded[i + 1]);
            const int low = HexDigit(encoded[i + 2]);
            if (high >= 0 && low >= 0) {
                name.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        name.push_back(encoded[i]);
    }
    return name;
}

// A fresh name for a temporary file or directory, or for a key on its way out.
std::string UniqueName(const char* prefix) {
    static std::atomic<uint64_t> counter{0};
    uint64_t random = 0;
    if (getrandom(&random, sizeof(random), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(random))) {
        random = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(::time(nullptr));
    }
    random ^= counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
    char text[40];
    std::snprintf(text, sizeof(text), "%s%016llx", prefix, static_cast<unsigned long long>(random));
    return text;
}

ErrorCode ReadAll(int fd, size_t limit, std::vector<uint8_t>* out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return CodeFromErrno(errno);
    if (!S_ISREG(st.st_mode)) return kErrorInvalidData;
    if (static_cast<uint64_t>(st.st_size) > limit) return kErrorInvalidData;
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out->size()) {
        const ssize_t got = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return CodeFromErrno(errno);
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    out->resize(done);
    return kErrorSuccess;
}

ErrorCode ReadFileAt(int dirFd, const std::string& name, size_t limit, std::vector<uint8_t>* out) {
    const Descriptor fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) return OpenCodeFromErrno(errno);
    return ReadAll(fd.Get(), limit, out);
}

// Writes a new file (never an existing one) and flushes it.
ErrorCode WriteNewFileAt(int dirFd, const std::string& name, const std::vector<uint8_t>& bytes) {
    Descriptor fd(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return CodeFromErrno(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return CodeFromErrno(errno);
        }
        done += static_cast<size_t>(wrote);
    }
    if (::fsync(fd.Get()) != 0) return CodeFromErrno(errno);
    return kErrorSuccess;
}

// The directory's entries that begin with the prefix, sorted; the prefix alone counts
// only when allowBare (the default value's file is "v-").
ErrorCode ListEntries(int dirFd, std::string_view prefix, std::vector<std::string>* names,
                     bool allowBare = false) {
    Descriptor copy(::openat(dirFd, ".", kDirFlags));
    if (!copy.Valid()) return CodeFromErrno(errno);
    DIR* dir = ::fdopendir(copy.Get());
    if (dir == nullptr) return CodeFromErrno(errno);
    copy.Release();  // closedir closes it
    names->clear();
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if ((name.size() > prefix.size() || (allowBare && name.size() == prefix.size())) &&
            name.substr(0, prefix.size()) == prefix) {
            names->emplace_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names->begin(), names->end());
    return kErrorSuccess;
}

// Removes a file or a whole directory tree below dirFd, as far as it can.
void RemoveTreeAt(int dirFd, const std::string& name, int depth) {
    Descriptor fd(::openat(dirFd, name.c_str(), kDirFlags));
    if (!fd.Valid()) {
        ::unlinkat(dirFd, name.c_str(), 0);
        return;
    }
    DIR* dir = ::fdopendir(fd.Get());
    if (dir == nullptr) return;
    fd.Release();  // closedir closes it
    std::vector<std::string> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entryName(entry->d_name);
        if (entryName != "." && entryName != "..") entries.emplace_back(entryName);
    }
    for (const std::string& entry : entries) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            if (depth < kMaxRemoveDepth) RemoveTreeAt(::dirfd(dir), entry, depth + 1);
        } else {
            ::unlinkat(::dirfd(dir), entry.c_str(), 0);
        }
    }
    ::closedir(dir);
    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

// Clears what writers killed in mid-change left in a key directory and below it:
// temporary value files, keys still being made (".tmp-") and keys on their way out
// (".del-"). Only called under the writers' lock, so none of them belongs to a live writer.
void SweepLeftovers(int dirFd, int depth) {
    std::vector<std::string> doomed;
    std::vector<std::string> keys;
    if (ListEntries(dirFd, kTemporaryPrefix, &doomed) != 0 || ListEntries(dirFd, kKeyPrefix, &keys) != 0)
        return;
    std::vector<std::string> discarded;
    if (ListEntries(dirFd, kDiscardPrefix, &discarded) != 0) return;
    doomed.insert(doomed.end(), discarded.begin(), discarded.end());
    for (const std::string& name : doomed) RemoveTreeAt(dirFd, name, 0);
    if (depth >= kMaxRemoveDepth) return;
    for (const std::string& key : keys) {
        const Descriptor fd(::openat(dirFd, key.c_str(), kDirFlags));
        if (fd.Valid()) SweepLeftovers(fd.Get(), depth + 1);
    }
}

// Takes a key directory out of the tree at once (so that no reader sees it half removed),
// then removes its content.
ErrorCode DiscardKeyDirectory(int dirFd, const std::string& fileName) {
    const std::string doomed = UniqueName(kDiscardPrefix);
    if (::renameat(dirFd, fileName.c_str(), dirFd, doomed.c_str()) != 0) return CodeFromErrno(errno);
    RemoveTreeAt(dirFd, doomed, 0);
    return kErrorSuccess;
}

ErrorCode OpenChildEntry(int dirFd, const std::string& fileName, Descriptor* out) {
    Descriptor fd(::openat(dirFd, fileName.c_str(), kDirFlags));
    if (!fd.Valid()) return OpenCodeFromErrno(errno);
    std::vector<uint8_t> mark;
    const ErrorCode code = ReadFileAt(fd.Get(), kVolatileFile, 256, &mark);
    if (code == 0 && std::string(mark.begin(), mark.end()) != BootId()) return kErrorFileNotFound;
    if (code != 0 && code != kErrorFileNotFound) return code;
    *out = std::move(fd);
    return kErrorSuccess;
}

ErrorCode ReadValueEntry(int dirFd, const std::string& fileName, ValueRecord* out) {
    std::vector<uint8_t> bytes;
    const ErrorCode code =
        ReadFileAt(dirFd, fileName, kRecordOverhead + kMaxEncodedName * 3 + UINT32_MAX, &bytes);
    if (code != 0) return code;
    ValueRecord record;
    if (!DecodeRecord(bytes.data(), bytes.size(), &record)) return kErrorInvalidData;
    // The record must be the value its file name promises (a moved file is damage).
    if (kValuePrefix + Encode(record.name) != fileName) return kErrorInvalidData;
    *out = std::move(record);
    return kErrorSuccess;
}

}  // namespace

std::string Fold(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return folded;
}

std::string Encode(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(name.size());
    for (const char c : Fold(name)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '%' || c == '/') {
            encoded.push_back('%');
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0x0f]);
        } else {
            encoded.push_back(c);
        }
    }
    return encoded;
}

ErrorCode CheckValueName(std::string_view name) {
    if (name == "." || name == "..") return kErrorInvalidName;
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return kErrorInvalidName;
    }
    if (Encode(name).size() > kMaxEncodedName) return kErrorFilenameExcedRange;
    return kErrorSuccess;
}

ErrorCode CheckKeyName(std::string_view name) {
    if (name.empty()) return kErrorInvalidName;
    return CheckValueName(name);
}

ErrorCode SplitPath(std::string_view path, std::vector<std::string>* names) {
    names->clear();
    if (path.empty()) return kErrorSuccess;
    if (path.back() == '\\') path.remove_suffix(1);
    while (true) {
        const size_t separator = path.find('\\');
        const std::string_view name = path.substr(0, separator);
        if (name.empty()) return Registry::kErrorBadPathname;
        if (const ErrorCode code = CheckKeyName(name); code != 0) return code;
        names->emplace_back(name);
        if (separator == std::string_view::npos) return kErrorSuccess;
        path.remove_prefix(separator + 1);
    }
}

std::string RootDir() {
    return StateDir() + "/registry";
}

std::string HiveName(uintptr_t hive) {
    switch (hive) {
        case Registry::kClassesRoot: return "HKEY_CLASSES_ROOT";
        case Registry::kCurrentUser: return "HKEY_CURRENT_USER";
        case Registry::kLocalMachine: return "HKEY_LOCAL_MACHINE";
        case Registry::kUsers: return "HKEY_USERS";
        case Registry::kCurrentConfig: return "HKEY_CURRENT_CONFIG";
        default: return std::string();
    }
}

std::string BootId() {
    std::lock_guard<std::mutex> guard(g_bootLock);
    if (g_bootId.empty()) {
        std::vector<uint8_t> bytes;
        const Descriptor fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
        if (fd.Valid() && ReadAll(fd.Get(), 256, &bytes) == 0) g_bootId.assign(bytes.begin(), bytes.end());
        while (!g_bootId.empty() && (g_bootId.back() == '\n' || g_bootId.back() == ' ')) g_bootId.pop_back();
        if (g_bootId.empty()) g_bootId = "unknown-boot";
    }
    return g_bootId;
}

void SetBootId(const std::string& bootId) {
    std::lock_guard<std::mutex> guard(g_bootLock);
    g_bootId = bootId;
}

ErrorCode OpenHive(uintptr_t hive, bool create, Descriptor* out) {
    const std::string hiveName = HiveName(hive);
    if (hiveName.empty()) return kErrorInvalidHandle;
    // The registry decides what the agent trusts: its directory and every level above it
    // must be the agent's alone (platform/DirectoryCheck.h).
    int opened = -1;
    if (const Errno err = OpenSecureDirectory(RootDir(), create, &opened); err != 0) return OpenCodeFromErrno(err.Value());
    Descriptor rootFd(opened);
    Descriptor fd(::openat(rootFd.Get(), hiveName.c_str(), kDirFlags));
    if (!fd.Valid() && errno == ENOENT && create) {
        if (::mkdirat(rootFd.Get(), hiveName.c_str(), 0700) != 0 && errno != EEXIST)
            return CodeFromErrno(errno);
        fd = Descriptor(::openat(rootFd.Get(), hiveName.c_str(), kDirFlags));
    }
    if (!fd.Valid()) return OpenCodeFromErrno(errno);
    *out = std::move(fd);
    return kErrorSuccess;
}

ErrorCode OpenChild(int dirFd, std::string_view name, Descriptor* out) {
    return OpenChildEntry(dirFd, kKeyPrefix + Encode(name), out);
}

bool IsVolatile(int keyFd) {
    return ::faccessat(keyFd, kVolatileFile, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

ErrorCode CreateChild(int dirFd, std::string_view name, bool isVolatile, bool* created, Descriptor* out) {
    const std::string fileName = kKeyPrefix + Encode(name);
    ErrorCode code = OpenChildEntry(dirFd, fileName, out);
    if (code != kErrorFileNotFound) {
        *created = false;
        return code;
    }
    if (!isVolatile && IsVolatile(dirFd)) return Registry::kErrorChildMustBeVolatile;

    // A volatile key of an earlier boot is gone as far as anyone can tell: clear it away.
    struct stat st {};
    if (::fstatat(dirFd, fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(st.st_mode)) return kErrorInvalidData;
        if ((code = DiscardKeyDirectory(dirFd, fileName)) != 0) return code;
    }

    const std::string staging = UniqueName(kTemporaryPrefix);
    if (::mkdirat(dirFd, staging.c_str(), 0700) != 0) return CodeFromErrno(errno);
    Descriptor fd(::openat(dirFd, staging.c_str(), kDirFlags));
    if (!fd.Valid()) {
        code = CodeFromErrno(errno);
        RemoveTreeAt(dirFd, staging, 0);
        return code;
    }
    code = WriteNewFileAt(fd.Get(), kNameFile, EncodeRecord(ValueRecord{std::string(name), 0, {}}));
    if (code == 0 && isVolatile) {
        const std::string boot = BootId();
        code = WriteNewFileAt(fd.Get(), kVolatileFile, std::vector<uint8_t>(boot.begin(), boot.end()));
    }
    if (code == 0 && ::fsync(fd.Get()) != 0) code = CodeFromErrno(errno);
    if (code == 0 && ::renameat2(dirFd, staging.c_str(), dirFd, fileName.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: the writers' lock keeps the name free.
            if (::renameat(dirFd, staging.c_str(), dirFd, fileName.c_str()) != 0) code = CodeFromErrno(errno);
        } else if (errno == EEXIST) {
            RemoveTreeAt(dirFd, staging, 0);
            *created = false;
            return OpenChildEntry(dirFd, fileName, out);
        } else {
            code = CodeFromErrno(errno);
        }
    }
    if (code != 0) {
        RemoveTreeAt(dirFd, staging, 0);
        return code;
    }
    *created = true;
    *out = std::move(fd);
    return kErrorSuccess;
}

ErrorCode RemoveChild(int dirFd, std::string_view name) {
    const std::string fileName = kKeyPrefix + Encode(name);
    Descriptor fd;
    if (const ErrorCode code = OpenChildEntry(dirFd, fileName, &fd); code != 0) return code;
    std::vector<std::string> children;
    if (const ErrorCode code = ListEntries(fd.Get(), kKeyPrefix, &children); code != 0) return code;
    for (const std::string& child : children) {
        Descriptor childFd;
        if (OpenChildEntry(fd.Get(), child, &childFd) != kErrorFileNotFound) return kErrorAccessDenied;
    }
    return DiscardKeyDirectory(dirFd, fileName);
}

ErrorCode ListChildren(int dirFd, std::vector<std::string>* names) {
    std::vector<std::string> entries;
    if (const ErrorCode code = ListEntries(dirFd, kKeyPrefix, &entries); code != 0) return code;
    names->clear();
    for (const std::string& entry : entries) {
        Descriptor fd;
        if (OpenChildEntry(dirFd, entry, &fd) != 0) continue;
        const std::string_view encoded = std::string_view(entry).substr(sizeof(kKeyPrefix) - 1);
        std::vector<uint8_t> bytes;
        ValueRecord record;
        if (ReadFileAt(fd.Get(), kNameFile, kRecordOverhead + kMaxEncodedName * 3, &bytes) == 0 &&
            DecodeRecord(bytes.data(), bytes.size(), &record) && Encode(record.name) == encoded) {
            names->push_back(std::move(record.name));
        } else {
            names->push_back(Decode(encoded));
        }
    }
    return kErrorSuccess;
}

ErrorCode ListValues(int dirFd, std::vector<std::string>* names) {
    std::vector<std::string> entries;
    if (const ErrorCode code = ListEntries(dirFd, kValuePrefix, &entries, true); code != 0) return code;
    names->clear();
    for (const std::string& entry : entries) {
        ValueRecord record;
        if (ReadValueEntry(dirFd, entry, &record) == 0) names->push_back(std::move(record.name));
    }
    return kErrorSuccess;
}

std::vector<uint8_t> EncodeRecord(const ValueRecord& record) {
    std::vector<uint8_t> bytes;
    bytes.reserve(kRecordOverhead + record.name.size() + record.data.size());
    ByteWriter writer(&bytes);
    writer.WriteBytes(kMagic, sizeof(kMagic));
    writer.WriteU32(kRecordVersion);
    writer.WriteU32(record.type);
    writer.WriteU32(static_cast<uint32_t>(record.name.size()));
    writer.WriteU32(static_cast<uint32_t>(record.data.size()));
    writer.WriteString(record.name);
    writer.WriteBytes(record.data.data(), record.data.size());
    writer.WriteU32(Fnv1a(bytes.data(), bytes.size()));
    return bytes;
}

bool DecodeRecord(const uint8_t* bytes, size_t length, ValueRecord* record) {
    if (bytes == nullptr) return false;
    ByteReader reader(bytes, length);
    uint8_t magic[sizeof(kMagic)] = {};
    uint32_t version = 0;
    uint32_t type = 0;
    uint32_t nameLength = 0;
    uint32_t dataLength = 0;
    reader.ReadBytes(magic, sizeof(magic));
    reader.ReadU32(&version);
    reader.ReadU32(&type);
    reader.ReadU32(&nameLength);
    reader.ReadU32(&dataLength);
    if (!reader.Ok() || std::memcmp(magic, kMagic, sizeof(kMagic)) != 0 || version != kRecordVersion) {
        return false;
    }
    // The lengths must account for the whole file exactly: a record cut short or followed
    // by anything is damage.
    std::span<const uint8_t> name;
    std::span<const uint8_t> data;
    uint32_t checksum = 0;
    reader.ReadSpan(nameLength, &name);
    reader.ReadSpan(dataLength, &data);
    reader.ReadU32(&checksum);
    if (!reader.Ok() || !reader.AtEnd()) return false;
    if (Fnv1a(bytes, length - sizeof(checksum)) != checksum) return false;
    record->type = type;
    record->name.assign(reinterpret_cast<const char*>(name.data()), name.size());
    record->data.assign(data.begin(), data.end());
    return true;
}

ErrorCode ReadValue(int dirFd, std::string_view name, ValueRecord* out) {
    return ReadValueEntry(dirFd, kValuePrefix + Encode(name), out);
}

ErrorCode WriteValue(int dirFd, const ValueRecord& record) {
    const std::string temporary = UniqueName(kTemporaryPrefix);
    ErrorCode code = WriteNewFileAt(dirFd, temporary, EncodeRecord(record));
    if (code == 0) {
        const std::string fileName = kValuePrefix + Encode(record.name);
        if (::renameat(dirFd, temporary.c_str(), dirFd, fileName.c_str()) != 0) code = CodeFromErrno(errno);
    }
    if (code != 0) ::unlinkat(dirFd, temporary.c_str(), 0);
    return code;
}

ErrorCode RemoveValue(int dirFd, std::string_view name) {
    const std::string fileName = kValuePrefix + Encode(name);
    if (::unlinkat(dirFd, fileName.c_str(), 0) != 0) return OpenCodeFromErrno(errno);
    return kErrorSuccess;
}

ErrorCode SyncDirectory(int dirFd) {
    return ::fsync(dirFd) == 0 ? kErrorSuccess : CodeFromErrno(errno);
}

WriterLock::WriterLock() {
    int opened = -1;
    if (const Errno err = OpenSecureDirectory(RootDir(), true, &opened); err != 0) {
        code_ = CodeFromErrno(err.Value());
        return;
    }
    const Descriptor root(opened);
    fd_ = Descriptor(::openat(root.Get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.Valid()) {
        code_ = CodeFromErrno(errno);
        return;
    }
    while (::flock(fd_.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            code_ = CodeFromErrno(errno);
            return;
        }
    }
    // The first writer of a process clears what a killed writer left behind, so that
    // temporary files do not pile up over the agent's life.
    bool sweep = false;
    {
        std::lock_guard<std::mutex> guard(g_sweptLock);
        sweep = g_swept.insert(RootDir()).second;
    }
    if (sweep) {
        for (const uintptr_t hive : {Registry::kClassesRoot, Registry::kCurrentUser, Registry::kLocalMachine,
                                     Registry::kUsers, Registry::kCurrentConfig}) {
            const Descriptor hiveFd(::openat(root.Get(), HiveName(hive).c_str(), kDirFlags));
            if (hiveFd.Valid()) SweepLeftovers(hiveFd.Get(), 0);
        }
    }
}

WriterLock::~WriterLock() {
    if (fd_.Valid() && code_ == 0) ::flock(fd_.Get(), LOCK_UN);
}

}  // namespace gardelin::Platform::RegistryStore
