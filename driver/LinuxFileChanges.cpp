#include "driver/LinuxFileChanges.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "driver/FileClassification.h"
#include "driver/FileContexts.h"
#include "driver/FileRecords.h"
#include "driver/kernel/FanotifyEvent.h"
#include "driver/kernel/LinuxProcessFeed.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/KernelMessage.h"
#include "foundation/Strings.h"
#include "platform/ByteReader.h"
#include "platform/NamedThread.h"
#include "platform/PollWait.h"

namespace gardelin::driver {

namespace {

constexpr uint32_t kActionCreated = 0;
constexpr uint32_t kActionModified = 1;
constexpr uint32_t kActionDeleted = 2;
constexpr uint32_t kActionRenamed = 3;

// Sizes of the kernel's event layouts as they arrive on the group (linux/fanotify.h).
constexpr size_t kEventMetadataSize = 24;  // event_len, vers, reserved, metadata_len, mask, fd, pid
constexpr size_t kInfoHeaderSize = 4;      // info_type, pad, len
constexpr size_t kFsidSize = 8;
constexpr size_t kHandleHeaderSize = 8;  // handle_bytes, handle_type
// MAX_HANDLE_SZ: a handle claiming more is malformed.
constexpr uint32_t kMaxHandleBytes = 128;

// Names are file-system bytes; records carry them in the one reversible UTF-16 form.
std::u16string Wide(const std::string& text) {
    return Strings::FileNameToWide(text);
}

// The type bits of a name: its extension's classes (1 when none matched).
uint32_t TypeBitsOf(const std::string& name) {
    uint32_t bits = kTypeAlways;
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot + 1 >= name.size()) return bits;
    qvClassifyExtension(Wide(name.substr(dot + 1)), &bits);
    return bits;
}

}  // namespace

LinuxFileChanges::LinuxFileChanges(kernel::Kernel& kernel, DriverSettings& settings, ProcessTable& processes,
                                   Messaging& messaging, LinuxFileChangesOptions options)
    : kernel_(kernel),
      settings_(settings),
      processes_(processes),
      messaging_(messaging),
      options_(std::move(options)),
      ownProcessId_(static_cast<uint32_t>(::getpid())) {}

LinuxFileChanges::~LinuxFileChanges() {
    Stop();
}

int LinuxFileChanges::Start(std::string* error) {
    if (reader_.joinable()) return 0;
    auto fail = [&](int code, const std::string& reason) {
        if (error != nullptr) *error = reason + ": " + std::strerror(code);
        Stop();
        return code;
    };
    if (!stop_.Open()) return fail(errno, "eventfd");
    // Directory-entry reporting: events name the directory by handle and the entry by name
    // and carry no descriptor, so nothing here ever holds the changed file open.
    // The file's own handle comes too, so a written file's header can be read through it.
    group_.Reset(
        ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME | FAN_REPORT_FID,
                        O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!group_.Valid()) {
        // A kernel that cannot report both still reports changes; headers then read as
        // unreadable (flag 0x40), which the agent treats as a file to look at.
        group_.Reset(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                                     O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    }
    if (!group_.Valid()) return fail(errno, "fanotify_init");

    constexpr uint64_t kChanges = FAN_CREATE | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_DELETE;
    for (const std::string& path : options_.markPaths) {
        std::string type;
        std::string refusal;
        if (kernel::CheckMarkPath(path, &type, &refusal) != 0) return fail(ENOENT, "no mount found for " + path);
        if (!refusal.empty()) {
            kernel_.DebugPrint("file changes: not marking " + path + " (" + type + ", " + refusal + ")");
            continue;
        }
        Mount mount;
        mount.fd.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!mount.fd.Valid()) return fail(errno, "open " + path);
        struct statfs facts {};
        if (::fstatfs(mount.fd.Get(), &facts) != 0) {
            const int code = errno;
            mount.fd.Reset();
            return fail(code, "statfs " + path);
        }
        mount.fsid.resize(kFsidSize);
        std::memcpy(mount.fsid.data(), &facts.f_fsid, kFsidSize);
        mounts_.push_back(std::move(mount));
        // FAN_RENAME gives both names in one event; kernels before it only have the two
        // halves, paired below by their order.
        if (::fanotify_mark(group_.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kChanges | FAN_RENAME, AT_FDCWD,
                            path.c_str()) != 0 &&
            ::fanotify_mark(group_.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                            kChanges | FAN_MOVED_FROM | FAN_MOVED_TO, AT_FDCWD, path.c_str()) != 0) {
            return fail(errno, "fanotify_mark " + path);
        }
        marked_.push_back(path);
        kernel_.DebugPrint("file changes: reporting changes on " + path + " (" + type + ")");
    }
    reader_ = Platform::StartNamedThread("FileChanges", [this] { ReadLoop(); });
    return 0;
}

void LinuxFileChanges::Stop() {
    if (reader_.joinable()) {
        stop_.Signal();
        reader_.join();
    }
    group_.Reset();
    stop_.Close();
    mounts_.clear();
    marked_.clear();
    files_.clear();
    pendingMove_.reset();
    trackedCount_ = 0;
}

void LinuxFileChanges::ReadLoop() {
    // 64 KiB takes hundreds of events a read.
    buffer_.assign(65536 / sizeof(uint64_t), 0);
    auto* bytes = reinterpret_cast<uint8_t*>(buffer_.data());
    const size_t size = buffer_.size() * sizeof(uint64_t);
    for (;;) {
        pollfd group{group_.Get(), POLLIN, 0};
        const Platform::WaitResult result = Platform::WaitAny({&group, 1}, stop_.Fd(), Platform::kWaitForever);
        if (result == Platform::WaitResult::Error) {
            kernel_.DebugPrint(std::string("file changes: poll failed: ") + std::strerror(errno));
            return;
        }
        if (result == Platform::WaitResult::Woken) return;
        if ((group.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (group.revents & POLLIN) == 0) {
            // A group that can no longer be read would spin this loop; stop reading it.
            kernel_.DebugPrint("file changes: the fanotify group failed; no more file records");
            return;
        }
        if ((group.revents & POLLIN) == 0) continue;
        const ssize_t length = ::read(group_.Get(), bytes, size);
        if (length < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            kernel_.DebugPrint(std::string("file changes: read failed: ") + std::strerror(errno));
            return;
        }
        HandleBuffer(std::span<const uint8_t>(bytes, static_cast<size_t>(length)));
    }
}

void LinuxFileChanges::HandleBuffer(std::span<const uint8_t> buffer) {
    ByteReader reader(buffer);
    while (reader.Remaining() >= kEventMetadataSize) {
        kernel::FanotifyEvent event;
        const bool read = kernel::ReadFanotifyEvent(reader, &event);
        const size_t start = event.start;
        const uint32_t eventLength = event.eventLength;
        const uint8_t version = event.version;
        const uint16_t metadataLength = event.metadataLength;
        const uint64_t mask = event.mask;
        const int32_t fd = event.fd;
        const int32_t pid = event.pid;
        // This group reports handles, not descriptors; should one come anyway it is closed
        // before anything else can go wrong with the event.
        const Platform::Descriptor unwanted(fd);
        if (!read || version != FANOTIFY_METADATA_VERSION || eventLength < kEventMetadataSize ||
            metadataLength < kEventMetadataSize || metadataLength > eventLength ||
            eventLength > buffer.size() - start) {
            kernel_.DebugPrint("file changes: malformed event, rest of the read dropped");
            return;
        }
        if ((mask & FAN_Q_OVERFLOW) != 0 && !overflowLogged_) {
            overflowLogged_ = true;
            kernel_.DebugPrint("file changes: the event queue overflowed, changes were lost");
        }
        HandleEvent(mask, static_cast<uint32_t>(pid),
                    buffer.subspan(start + metadataLength, eventLength - metadataLength));
        reader.Seek(start + eventLength);
    }
}

void LinuxFileChanges::HandleEvent(uint64_t mask, uint32_t processId, std::span<const uint8_t> info) {
    if (settings_.fileWriteEvents.load() == 0 || Skipped(processId)) return;
    // The entries the event names: the one it is about, and for a rename the old one.
    Entry entry;
    Entry oldEntry;
    std::string object;  // the file's own handle, when the event gives one
    bool haveEntry = false;
    bool haveOld = false;
    ByteReader reader(info);
    while (reader.Remaining() >= kInfoHeaderSize) {
        const size_t start = reader.Offset();
        uint8_t type = 0;
        uint8_t pad = 0;
        uint16_t length = 0;
        reader.ReadU8(&type);
        reader.ReadU8(&pad);
        reader.ReadU16(&length);
        if (length < kInfoHeaderSize || length > info.size() - start) return;  // malformed: drop the event
        ByteReader record;
        reader.Seek(start);
        reader.ReadSub(length, &record);
        if (type == FAN_EVENT_INFO_TYPE_FID) {
            // fsid, then the handle; no name.
            uint32_t handleBytes = 0;
            std::string fsid;
            record.Skip(kInfoHeaderSize);
            record.ReadString(kFsidSize, &fsid);
            if (!record.PeekAt(record.Offset(), &handleBytes) || handleBytes > kMaxHandleBytes ||
                !record.ReadString(kHandleHeaderSize + handleBytes, &object)) {
                object.clear();
            }
            continue;
        }
        if (type != FAN_EVENT_INFO_TYPE_DFID_NAME && type != FAN_EVENT_INFO_TYPE_NEW_DFID_NAME &&
            type != FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
            continue;
        }
        Entry parsed;
        uint32_t handleBytes = 0;
        record.Skip(kInfoHeaderSize);
        record.ReadString(kFsidSize, &parsed.fsid);
        if (!record.PeekAt(record.Offset(), &handleBytes) || handleBytes > kMaxHandleBytes ||
            !record.ReadString(kHandleHeaderSize + handleBytes, &parsed.handle)) {
            return;
        }
        // The name runs to its terminator inside the record; one without is malformed.
        std::span<const uint8_t> rest;
        record.ReadSpan(record.Remaining(), &rest);
        const auto* begin = reinterpret_cast<const char*>(rest.data());
        const size_t nameLength = ::strnlen(begin, rest.size());
        if (nameLength == rest.size() || nameLength == 0) return;
        parsed.name.assign(begin, nameLength);
        if (type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
            oldEntry = std::move(parsed);
            haveOld = true;
        } else {
            entry = std::move(parsed);
            haveEntry = true;
        }
    }

    if ((mask & FAN_RENAME) != 0) {
        if (!haveEntry || !haveOld) return;
        const std::string oldKey = oldEntry.Key();
        const std::string newKey = entry.Key();
        // The file keeps its tracking under its new name; a file it replaced is gone.
        files_.erase(newKey);
        if (auto found = files_.find(oldKey); found != files_.end()) {
            FileState state = found->second;
            files_.erase(found);
            files_[newKey] = state;
        }
        trackedCount_ = files_.size();
        Report(kActionRenamed, processId, entry, &oldEntry);
        return;
    }
    if (!haveEntry) return;
    const std::string key = entry.Key();
    if ((mask & FAN_MOVED_FROM) != 0) {
        // The first half of a rename on a kernel without FAN_RENAME: the second half is
        // the next event of the same process.
        pendingMove_ = {processId, entry, key};
        return;
    }
    if ((mask & FAN_MOVED_TO) != 0) {
        if (files_.erase(key) != 0) trackedCount_ = files_.size();
        if (pendingMove_ && pendingMove_->processId == processId) {
            if (auto found = files_.find(pendingMove_->key); found != files_.end()) {
                FileState state = found->second;
                files_.erase(found);
                files_[key] = state;
            }
            Report(kActionRenamed, processId, entry, &pendingMove_->entry);
        } else {
            Report(kActionRenamed, processId, entry, nullptr);
        }
        pendingMove_.reset();
        return;
    }
    if ((mask & FAN_CREATE) != 0) {
        if (FileState* state = Track(key)) {
            *state = FileState{};
            state->created = true;
            state->creator = processId;
        }
    }
    if ((mask & FAN_MODIFY) != 0) {
        if (FileState* state = Track(key)) {
            state->written = true;
            state->lastWriter = processId;
        }
    }
    if ((mask & FAN_CLOSE_WRITE) != 0) {
        auto found = files_.find(key);
        if (found != files_.end() && (found->second.created || found->second.written)) {
            const FileState state = found->second;
            files_.erase(found);
            trackedCount_ = files_.size();
            uint32_t handleFlags = 0;
            const uint32_t bits = ClosedFileTypeBits(entry, object, &handleFlags);
            // A plain modification of a file no class claims is not worth the agent's look;
            // a created file always is.
            if (state.created) {
                Report(kActionCreated, state.creator, entry, nullptr, bits, handleFlags);
            } else if (bits != kTypeAlways) {
                Report(kActionModified, state.lastWriter, entry, nullptr, bits, handleFlags);
            }
        }
    }
    if ((mask & FAN_DELETE) != 0) {
        if (files_.erase(key) != 0) trackedCount_ = files_.size();
        Report(kActionDeleted, processId, entry, nullptr);
    }
}

LinuxFileChanges::FileState* LinuxFileChanges::Track(const std::string& key) {
    auto found = files_.find(key);
    if (found != files_.end()) return &found->second;
    if (files_.size() >= kMaxTrackedFiles) return nullptr;
    FileState* state = &files_[key];
    trackedCount_ = files_.size();
    return state;
}

bool LinuxFileChanges::Skipped(uint32_t processId) const {
    if (processId == 0 || processId == ownProcessId_) return true;
    const uint32_t agent = settings_.agentProcessId.load();
    if (agent != 0 && processId == agent) return true;
    return processes_.qvProcessHasFlag(processId, kProcessNoFileReporting);
}

uint32_t LinuxFileChanges::ClosedFileTypeBits(const Entry& entry, const std::string& object,
                                              uint32_t* handleFlags) const {
    uint32_t bits = TypeBitsOf(entry.name);
    if ((bits & kTypeExecutable) != 0) return bits;
    const int mountFd = MountFor(entry.fsid);
    Platform::Descriptor fd;
    if (mountFd >= 0 && !object.empty()) {
        // struct file_handle needs its own alignment; the event's copy may sit anywhere.
        alignas(file_handle) uint8_t handle[sizeof(file_handle) + kMaxHandleBytes] = {};
        if (object.size() <= sizeof(handle)) {
            std::memcpy(handle, object.data(), object.size());
            // A path descriptor first: opening a FIFO or a device node for reading can block
            // or act on the device, so only a regular file is opened for its header.
            fd.Reset(::open_by_handle_at(mountFd, reinterpret_cast<file_handle*>(handle), O_PATH | O_CLOEXEC));
        }
    }
    if (!fd.Valid()) {
        // Gone already, or no handle to open it by: the agent hears that the header is unknown.
        *handleFlags |= kHandleHeaderUnreadable;
        return bits;
    }
    struct stat facts {};
    char header[2] = {};
    ssize_t got = -1;
    if (::fstat(fd.Get(), &facts) == 0 && S_ISREG(facts.st_mode)) {
        char link[32];
        std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd.Get());
        Platform::Descriptor readable(::open(link, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (readable.Valid()) {
            do {
                got = ::pread(readable.Get(), header, sizeof(header), 0);
            } while (got < 0 && errno == EINTR);
        }
    }
    fd.Reset();
    if (got < 0) {
        *handleFlags |= kHandleHeaderUnreadable;
    } else if (got == 2 && header[0] == 'M' && header[1] == 'Z') {
        bits |= settings_.fileOpenMode.load() != 0 ? (kTypeExecutable | kTypeWatched) : kTypeExecutable;
    }
    return bits;
}

int LinuxFileChanges::MountFor(const std::string& fsid) const {
    // The handle is opened relative to the marked mount with the same filesystem id; with
    // one mount (or filesystems whose id is not unique) the first one serves.
    for (const Mount& mount : mounts_) {
        if (mount.fsid.size() == fsid.size() && std::memcmp(mount.fsid.data(), fsid.data(), fsid.size()) == 0) {
            return mount.fd.Get();
        }
    }
    return mounts_.empty() ? -1 : mounts_.front().fd.Get();
}

void LinuxFileChanges::Report(uint32_t action, uint32_t processId, const Entry& entry,
                              const Entry* oldEntry, uint32_t typeBits, uint32_t handleFlags) {
    if (processId == 0 || Skipped(processId)) return;
    const std::string path = PathOf(entry);
    if (path.empty()) return;  // as on the minifilter path: no name, no record
    FileModifiedRecord record;
    record.processId = processId;
    uint32_t parent = 0;
    uint32_t session = 0;
    if (processes_.qvLookupParentProcessId(processId, &parent) != 0) parent = 0;
    if (processes_.qvGetProcessSessionId(processId, &session) != 0) session = 0;
    record.parentId = parent;
    record.sessionId = session;
    record.action = action;
    record.fileType = typeBits != 0 ? typeBits : TypeBitsOf(entry.name);
    record.handleFlags = handleFlags;
    record.name = Wide(path);
    if (oldEntry != nullptr) {
        const std::string oldPath = PathOf(*oldEntry);
        if (!oldPath.empty()) record.secondName = Wide(oldPath);
    }
    SendFileModified(messaging_, settings_, kernel_, std::move(record), nullptr, false);
}

std::string LinuxFileChanges::PathOf(const Entry& entry) const {
    const int mountFd = MountFor(entry.fsid);
    if (mountFd < 0) return {};
    // struct file_handle needs its own alignment; the event's copy may sit anywhere.
    alignas(file_handle) uint8_t handle[sizeof(file_handle) + kMaxHandleBytes] = {};
    if (entry.handle.size() > sizeof(handle)) return {};
    std::memcpy(handle, entry.handle.data(), entry.handle.size());
    Platform::Descriptor directory(::open_by_handle_at(mountFd, reinterpret_cast<file_handle*>(handle),
                                                       O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.Valid()) return {};
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(directory.Get());
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target));
    directory.Reset();
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(target)) return {};
    std::string path(target, static_cast<size_t>(length));
    if (path.back() != '/') path.push_back('/');
    return path + entry.name;
}

}  // namespace gardelin::driver
