#include "foundation/Minidump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/SystemStatus.h"
#include "foundation/Utils.h"
#include "platform/ByteReader.h"
#include "platform/Descriptor.h"
#include "platform/LastError.h"
#include "platform/ProcFs.h"

namespace gardelin::Processes {
namespace {

constexpr char kLogSource[] = "Processes";

constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kVersion = 0xA793;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr size_t kHeaderSize = 32;
constexpr size_t kDirectoryEntrySize = 12;
constexpr uint64_t kMaxRegion = 8ull << 20;
constexpr uint64_t kMaxMemory = 64ull << 20;
// MINIDUMP_TYPE asked for by each kind (kept in the header's flags).
constexpr uint64_t kNormalFlags = 0x1944;
constexpr uint64_t kFullFlags = 0x1126;

std::mutex g_identityLock;
BuildIdentity g_identity;

// The file's little-endian image, built front to back; the memory contents are not part
// of it (WriteDump reads them straight into the file). A write that runs out of memory
// leaves the writer failed, which BuildImage reports.
struct Image {
    Image() = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    std::vector<uint8_t> bytes;
    ByteWriter writer{&bytes};
};

// Pads with zeros to the next multiple of four.
void Align4(ByteWriter* image) {
    image->WriteZeros((4 - image->Size() % 4) % 4);
}

struct Stream {
    uint32_t type;
    uint32_t size;
    uint32_t rva;
};

// MINIDUMP_STRING: byte length, UTF-16 units, a terminating zero unit.
uint32_t WriteString(ByteWriter* image, const std::string& text) {
    Align4(image);
    const uint32_t rva = static_cast<uint32_t>(image->Size());
    std::u16string wide;
    if (Strings::Utf8ToWide(text, &wide) != Status::Success) wide.clear();
    image->WriteU32(static_cast<uint32_t>(wide.size() * 2));
    for (char16_t unit : wide) image->WriteU16(unit);
    image->WriteU16(0);
    return rva;
}

uint16_t Architecture() {
#if defined(__x86_64__)
    return 9;
#elif defined(__aarch64__)
    return 12;
#else
    return 0xFFFF;
#endif
}

struct Module {
    std::string path;
    uint64_t base;
    uint64_t end;
};

std::vector<Module> ModulesOf(const std::vector<Platform::MapRegion>& maps) {
    std::vector<Module> modules;
    for (const Platform::MapRegion& region : maps) {
        if (region.path.empty() || region.path[0] != '/') continue;
        if (!modules.empty() && modules.back().path == region.path && region.start >= modules.back().end) {
            modules.back().end = region.end;
            continue;
        }
        modules.push_back({region.path, region.start, region.end});
    }
    return modules;
}

// Regions whose contents the dump keeps.
std::vector<std::pair<uint64_t, uint64_t>> MemoryOf(const std::vector<Platform::MapRegion>& maps,
                                                    uint32_t kind) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t total = 0;
    auto take = [&](uint64_t start, uint64_t end, bool fromTop) {
        if (end - start > kMaxRegion) {
            if (fromTop)
                start = end - kMaxRegion;
            else
                end = start + kMaxRegion;
        }
        if (total + (end - start) > kMaxMemory) return;
        total += end - start;
        ranges.emplace_back(start, end);
    };
    for (const Platform::MapRegion& region : maps) {
        if (region.read && region.path == "[stack]") take(region.start, region.end, true);
    }
    if (kind != kDumpFull) return ranges;
    for (const Platform::MapRegion& region : maps) {
        if (!region.read || !region.write || region.shared) continue;
        if (region.path == "[heap]" || region.path.empty()) {
            if (region.end - region.start > kMaxRegion) continue;  // reservations, not data
            take(region.start, region.end, false);
        }
    }
    return ranges;
}

struct MemoryLayout {
    size_t memoryCountAt = 0;
    size_t memoryDescriptorsAt = 0;
    size_t memoryDirectoryIndex = 0;
    std::vector<std::pair<uint64_t, uint64_t>> memory;
};

Status BuildImage(uint32_t pid, uint32_t kind, const MinidumpExceptionInformation* exception,
                  const MinidumpUserStreamInformation* userStreams, ByteWriter* image, MemoryLayout* layout) {
    std::vector<uint32_t> threads;
    std::vector<Platform::MapRegion> maps;
    if (!Platform::ListThreadIds(pid, &threads) || !Platform::ReadMaps(pid, &maps)) {
        SystemStatus::Set(Platform::GetLastError());
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    const std::vector<Module> modules = ModulesOf(maps);
    const std::vector<std::pair<uint64_t, uint64_t>> memory = MemoryOf(maps, kind);

    std::vector<Stream> streams;
    const uint32_t userCount = userStreams != nullptr ? userStreams->count : 0;
    const size_t streamCount = 4 + (exception != nullptr ? 1 : 0) + userCount;

    image->WriteU32(kSignature);
    image->WriteU32(kVersion);
    image->WriteU32(static_cast<uint32_t>(streamCount));
    image->WriteU32(kHeaderSize);
    image->WriteU32(0);
    image->WriteU32(static_cast<uint32_t>(::time(nullptr)));
    image->WriteU64(kind == kDumpFull ? kFullFlags : kNormalFlags);
    image->WriteZeros(kDirectoryEntrySize * streamCount);

    // System information.
    {
        utsname names{};
        ::uname(&names);
        uint32_t major = 0, minor = 0, build = 0;
        std::sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
        const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
        const size_t at = image->Size();
        image->WriteU16(Architecture());
        image->WriteU16(0);
        image->WriteU16(0);
        image->WriteU8(static_cast<uint8_t>(std::clamp<long>(cpus, 1, 255)));
        image->WriteU8(1);  // workstation
        image->WriteU32(major);
        image->WriteU32(minor);
        image->WriteU32(build);
        image->WriteU32(kPlatformLinux);
        const size_t csdAt = image->Size();
        image->WriteU32(0);
        image->WriteU16(0);
        image->WriteU16(0);
        image->WriteZeros(24);
        streams.push_back(
            {kSystemInfoStream, static_cast<uint32_t>(image->Size() - at), static_cast<uint32_t>(at)});
        const std::string csd = std::string(names.sysname) + " " + names.release + " " + names.version;
        image->PutAt<uint32_t>(csdAt, WriteString(image, csd));
    }

    // Threads (no context or stack of their own).
    {
        Align4(image);
        const size_t at = image->Size();
        image->WriteU32(static_cast<uint32_t>(threads.size()));
        for (uint32_t tid : threads) {
            image->WriteU32(tid);
            image->WriteZeros(48 - 4);
        }
        streams.push_back(
            {kThreadListStream, static_cast<uint32_t>(image->Size() - at), static_cast<uint32_t>(at)});
    }

    // Modules: every mapped file with its address range.
    {
        Align4(image);
        const size_t at = image->Size();
        image->WriteU32(static_cast<uint32_t>(modules.size()));
        std::vector<size_t> nameFields;
        for (const Module& module : modules) {
            image->WriteU64(module.base);
            const uint64_t size = std::min<uint64_t>(module.end - module.base, 0xFFFFFFFFu);
            image->WriteU32(static_cast<uint32_t>(size));
            image->WriteU32(0);
            image->WriteU32(0);
            nameFields.push_back(image->Size());
            image->WriteU32(0);
            image->WriteZeros(52 + 8 + 8 + 16);
        }
        streams.push_back(
            {kModuleListStream, static_cast<uint32_t>(image->Size() - at), static_cast<uint32_t>(at)});
        for (size_t i = 0; i < modules.size(); ++i)
            image->PutAt<uint32_t>(nameFields[i], WriteString(image, modules[i].path));
    }

    // Memory: the descriptors here; the contents go after every other stream, read straight
    // into the file (WriteMemory).
    {
        Align4(image);
        const size_t at = image->Size();
        layout->memoryCountAt = at;
        image->WriteU32(0);
        layout->memoryDescriptorsAt = image->Size();
        image->WriteZeros(16 * memory.size());
        layout->memoryDirectoryIndex = streams.size();
        streams.push_back(
            {kMemoryListStream, static_cast<uint32_t>(image->Size() - at), static_cast<uint32_t>(at)});
        layout->memory = memory;
    }

    if (exception != nullptr) {
        Align4(image);
        const size_t at = image->Size();
        image->WriteU32(exception->threadId);
        image->WriteZeros(4 + 152 + 8);
        streams.push_back(
            {kExceptionStream, static_cast<uint32_t>(image->Size() - at), static_cast<uint32_t>(at)});
    }

    for (uint32_t i = 0; i < userCount; ++i) {
        const MinidumpUserStream& user = userStreams->streams[i];
        Align4(image);
        const size_t at = image->Size();
        if (user.size != 0 && user.buffer != nullptr) image->WriteBytes(user.buffer, user.size);
        streams.push_back({user.type, static_cast<uint32_t>(image->Size() - at), static_cast<uint32_t>(at)});
    }

    if (!image->Ok()) return GLOG_FAIL(Status::OutOfMemory);
    if (image->Size() > 0xFFFFFFFFu) return GLOG_FAIL(Status::TooBig);
    for (size_t i = 0; i < streams.size(); ++i) {
        const size_t entry = kHeaderSize + i * kDirectoryEntrySize;
        image->PutAt<uint32_t>(entry, streams[i].type);
        image->PutAt<uint32_t>(entry + 4, streams[i].size);
        image->PutAt<uint32_t>(entry + 8, streams[i].rva);
    }
    return Status::Success;
}

bool WriteAll(int fd, const void* data, size_t size, uint64_t offset) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Reads each kept region into the file after the image and fills in its descriptor; then
// writes the image itself. False (errno kept) when the file cannot be written.
bool WriteDump(int fd, uint32_t pid, Image* dump, const MemoryLayout& layout) {
    ByteWriter* image = &dump->writer;
    uint64_t offset = image->Size();
    uint32_t kept = 0;
    std::unique_ptr<uint8_t[]> buffer;
    if (!layout.memory.empty()) buffer.reset(new uint8_t[kMaxRegion]);
    for (const auto& [start, end] : layout.memory) {
        if (offset > 0xFFFFFFFFu) break;
        const int64_t read = Platform::ReadProcessMemory(pid, start, buffer.get(), end - start);
        if (read <= 0) continue;
        if (!WriteAll(fd, buffer.get(), static_cast<size_t>(read), offset)) return false;
        const size_t d = layout.memoryDescriptorsAt + 16 * kept;
        image->PutAt<uint64_t>(d, start);
        image->PutAt<uint32_t>(d + 8, static_cast<uint32_t>(read));
        image->PutAt<uint32_t>(d + 12, static_cast<uint32_t>(offset));
        offset += static_cast<uint64_t>(read);
        ++kept;
    }
    image->PutAt<uint32_t>(layout.memoryCountAt, kept);
    const size_t memoryEntry = kHeaderSize + layout.memoryDirectoryIndex * kDirectoryEntrySize;
    image->PutAt<uint32_t>(memoryEntry + 4, 4 + 16 * kept);
    return WriteAll(fd, dump->bytes.data(), dump->bytes.size(), 0);
}

}  // namespace

void SetBuildIdentity(const BuildIdentity& identity) {
    std::lock_guard<std::mutex> guard(g_identityLock);
    g_identity = identity;
}

void FormatBuildStream(const BuildIdentity& identity, uint8_t out[176]) {
    std::memset(out, 0, kBuildStreamSize);
    byteorder::StoreLittle<uint64_t>(out, identity.buildTime);
    std::memcpy(out + 8, identity.version.data(), std::min<size_t>(identity.version.size(), 64));
    std::memcpy(out + 72, identity.manifestVersion.data(),
                std::min<size_t>(identity.manifestVersion.size(), 64));
    std::memcpy(out + 136, identity.commitId.data(), std::min<size_t>(identity.commitId.size(), 40));
}

Status WriteMinidump(uint32_t processId, const std::u16string& path, uint32_t kind,
                     const MinidumpExceptionInformation* exception,
                     const MinidumpUserStreamInformation* userStreams) {
    if (kind != kDumpNormal && kind != kDumpFull) return GLOG_FAIL(Status::InvalidParameter);
    std::string file;
    if (path.empty() || Strings::WideToUtf8(path, &file) != Status::Success) {
        return GLOG_FAIL(Status::InvalidParameter);
    }

    // A process we may not read is tried once more at once (it may be finishing a change of
    // credentials).
    Platform::ProcessRef process;
    if (!Platform::OpenProcess(processId, &process) && !Platform::OpenProcess(processId, &process)) {
        SystemStatus::Set(Platform::GetLastError());
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }

    Platform::Descriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
        const int err = errno;
        const Platform::ErrorCode code = Platform::Win32FromErrno(err);
        GLOG(Logging::Error, "Failed to open dump file (GLE %u): %s", static_cast<unsigned>(code.Value()),
             file.c_str());
        SystemStatus::Set(code);
        return GLOG_FAIL_SYSTEM(Status::FileWriteFailed);
    }
    // An existing file keeps its mode through O_TRUNC; a dump is for its owner only.
    (void)::fchmod(fd.Get(), 0600);

    Status status = Status::Success;
    try {
        Image image;
        MemoryLayout layout;
        status = BuildImage(processId, kind, exception, userStreams, &image.writer, &layout);
        if (status == Status::Success && !WriteDump(fd.Get(), processId, &image, layout)) {
            const int err = errno;
            status = GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
        }
    } catch (const std::bad_alloc&) {
        status = GLOG_FAIL(Status::OutOfMemory);
    }
    return status;
}

Status WriteSelfMinidump(const std::u16string& path, uint32_t kind,
                         const MinidumpExceptionInformation* exception) {
    uint8_t buffer[kBuildStreamSize];
    {
        std::lock_guard<std::mutex> guard(g_identityLock);
        FormatBuildStream(g_identity, buffer);
    }
    const MinidumpUserStream stream{kBuildStreamType, kBuildStreamSize, buffer};
    const MinidumpUserStreamInformation information{1, &stream};
    const Status status = WriteMinidump(Utils::GetCurrentProcessId(), path, kind, exception, &information);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace gardelin::Processes
