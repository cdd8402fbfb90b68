#include "driver/LinuxFileOpens.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "driver/FileClassification.h"
#include "driver/FileContexts.h"
#include "driver/FileRecords.h"
#include "driver/kernel/FanotifyEvent.h"
#include "driver/kernel/LinuxProcessFeed.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "foundation/Strings.h"
#include "platform/ByteReader.h"
#include "platform/ProcFs.h"

namespace gardelin::driver {

namespace {

using Clock = std::chrono::steady_clock;

// Open-classification bits of a file-open record.
constexpr uint32_t kOpenOfficeByOffice = 8;
constexpr uint32_t kOpenReported = 0x10;

constexpr size_t kEventMetadataSize = 24;  // struct fanotify_event_metadata

std::u16string Wide(const std::string& text) {
    std::u16string wide;
    if (Strings::Utf8ToWide(text, &wide) == Status::Success) return wide;
    // A name that is not valid UTF-8 still shows, one unit per byte, rather than vanishing.
    wide.assign(text.begin(), text.end());
    return wide;
}

// The target of a /proc link; empty when it cannot be read.
std::string ReadLink(const char* link) {
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link, target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) return {};
    target.resize(static_cast<size_t>(length));
    return target;
}

}  // namespace

uint32_t ClassifyOpen(const std::string& name, uint32_t nameMarks, uint32_t fileOpenMode,
                      uint32_t syncOfficeOpenCheck) {
    uint32_t bits = kTypeAlways;
    // The extension of the final component only: a dot in a directory name is no extension.
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 >= name.size()) {
        return bits;
    }
    uint32_t extension = kTypeAlways;
    (void)qvClassifyExtension(Wide(name.substr(dot + 1)), &extension);
    if ((extension & kTypeWatched) == 0) return bits;
    if ((extension & kTypeOfficeDocument) != 0 && (extension & kTypeExecutable) == 0) {
        if (fileOpenMode != 0) bits |= kOpenReported;
        if ((nameMarks & kMarkOfficeApplication) != 0 && syncOfficeOpenCheck != 0)
            bits |= kOpenOfficeByOffice;
    } else if (fileOpenMode != 0) {
        bits |= kOpenReported;
    }
    return bits;
}

// One open the kernel holds until it is answered. The descriptor is closed when the last
// owner lets go, never while a worker may still read its link: a number closed early could
// name another file by then.
struct LinuxFileOpens::Held {
    ~Held() {
        if (fd >= 0) ::close(fd);
    }
    uint64_t number = 0;
    int fd = -1;
    uint32_t processId = 0;
    Clock::time_point deadline;
    bool answered = false;  // under lock_
};

LinuxFileOpens::LinuxFileOpens(kernel::Kernel& kernel, DriverSettings& settings, ProcessTable& processes,
                               Messaging& messaging, LinuxFileOpensOptions options)
    : kernel_(kernel),
      settings_(settings),
      processes_(processes),
      messaging_(messaging),
      options_(std::move(options)),
      ownProcessId_(static_cast<uint32_t>(::getpid())) {
    if (options_.workers == 0) options_.workers = 1;
}

LinuxFileOpens::~LinuxFileOpens() {
    Stop();
}

size_t LinuxFileOpens::Pending() const {
    std::lock_guard guard(lock_);
    return held_.size();
}

int LinuxFileOpens::Start(std::string* error) {
    if (started_) return EALREADY;
    auto fail = [&](int code, const std::string& reason) {
        if (error != nullptr) *error = reason + ": " + std::strerror(code);
        if (group_ >= 0) ::close(std::exchange(group_, -1));
        if (stopEvent_ >= 0) ::close(std::exchange(stopEvent_, -1));
        marked_.clear();
        return code;
    };
    stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent_ < 0) return fail(errno, "eventfd");
    group_ =
        ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (group_ < 0) return fail(errno, "fanotify_init");
    for (const std::string& path : options_.markPaths) {
        std::string type;
        std::string refusal;
        if (kernel::CheckMarkPath(path, &type, &refusal) != 0)
            return fail(ENOENT, "no mount found for " + path);
        if (!refusal.empty()) {
            kernel_.DebugPrint("file opens: not marking " + path + " (" + type + ", " + refusal + ")");
            continue;
        }
        if (::fanotify_mark(group_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_PERM, AT_FDCWD,
                            path.c_str()) != 0) {
            return fail(errno, "fanotify_mark " + path);
        }
        marked_.push_back(path);
        kernel_.DebugPrint("file opens: opens on " + path + " (" + type + ") may wait for the agent");
    }
    started_ = true;
    stopping_ = false;
    events_ = std::thread([this] { EventLoop(); });
    for (uint32_t i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { WorkerLoop(); });
    return 0;
}

void LinuxFileOpens::BeginStop() {
    if (!started_ || stopping_) return;
    stopping_ = true;
    const uint64_t one = 1;
    // An eventfd write of 1 cannot block or fall short; the event loop wakes on it.
    (void)!::write(stopEvent_, &one, sizeof(one));
    if (events_.joinable()) events_.join();
    std::vector<std::shared_ptr<Held>> held;
    {
        std::lock_guard guard(lock_);
        for (auto& [number, entry] : held_) held.push_back(entry);
    }
    for (const auto& entry : held) Answer(entry, FAN_ALLOW);
    {
        // No answer can be written after this: every held open is answered already and the
        // event thread, the only one adding, has ended.
        std::lock_guard guard(lock_);
        ::close(std::exchange(group_, -1));
        queue_.clear();
        queued_.notify_all();
    }
}

void LinuxFileOpens::Stop() {
    if (!started_) return;
    BeginStop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
    ::close(std::exchange(stopEvent_, -1));
    marked_.clear();
    started_ = false;
}

void LinuxFileOpens::Answer(const std::shared_ptr<Held>& held, uint32_t response) {
    std::lock_guard guard(lock_);
    if (held->answered || group_ < 0) return;
    held->answered = true;
    held_.erase(held->number);
    fanotify_response answer{};
    answer.fd = held->fd;
    answer.response = response;
    // A failed write leaves nothing to retry: the kernel allows an open whose event
    // descriptor is gone.
    (void)!::write(group_, &answer, sizeof(answer));
}

void LinuxFileOpens::AnswerNow(int fd, uint32_t response) {
    fanotify_response answer{};
    answer.fd = fd;
    answer.response = response;
    (void)!::write(group_, &answer, sizeof(answer));
    ::close(fd);
}

void LinuxFileOpens::AnswerOverdue() {
    std::vector<std::shared_ptr<Held>> overdue;
    const auto now = Clock::now();
    {
        std::lock_guard guard(lock_);
        for (auto& [number, entry] : held_) {
            if (entry->deadline <= now) overdue.push_back(entry);
        }
    }
    for (const auto& entry : overdue) Answer(entry, FAN_ALLOW);
}

void LinuxFileOpens::EventLoop() {
    const auto limit = std::chrono::milliseconds(kernel_.Options().messageTimeoutMs);
    alignas(fanotify_event_metadata) uint8_t buffer[8192];
    while (true) {
        int waitMs = -1;
        {
            // Held in arrival order with one time-out: the first is the next one due.
            std::lock_guard guard(lock_);
            if (!held_.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                                      held_.begin()->second->deadline - Clock::now())
                                      .count();
                waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
            }
        }
        pollfd fds[2] = {{group_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, waitMs);
        if (ready < 0 && errno != EINTR) {
            kernel_.DebugPrint(std::string("file opens: poll failed: ") + std::strerror(errno));
            break;
        }
        if (fds[1].revents != 0) break;
        AnswerOverdue();
        if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;

        const ssize_t length = ::read(group_, buffer, sizeof(buffer));
        if (length <= 0) continue;
        ByteReader reader(buffer, static_cast<size_t>(length));
        while (reader.Remaining() >= kEventMetadataSize) {
            kernel::FanotifyEvent event;
            const bool read = kernel::ReadFanotifyEvent(reader, &event);
            const int32_t fd = event.fd;
            if (!read || event.version != FANOTIFY_METADATA_VERSION ||
                event.eventLength < kEventMetadataSize || !reader.Seek(event.start + event.eventLength)) {
                // A layout this build does not know: answer what can be answered and stop
                // reading the rest of this buffer.
                if (fd >= 0) AnswerNow(fd, FAN_ALLOW);
                break;
            }
            if (fd < 0) continue;  // an overflow notice carries no descriptor
            if ((event.mask & FAN_OPEN_PERM) == 0) {
                ::close(fd);
                continue;
            }
            // The common case costs one write: nothing is asked or reported, or the opener is
            // this program or the agent, which must never wait on the driver.
            const auto processId = static_cast<uint32_t>(event.pid);
            const uint32_t agent = settings_.agentProcessId.load();
            if ((settings_.fileOpenMode.load() == 0 && settings_.syncOfficeOpenCheck.load() != 1) ||
                processId == ownProcessId_ || (agent != 0 && processId == agent)) {
                AnswerNow(fd, FAN_ALLOW);
                continue;
            }
            auto held = std::make_shared<Held>();
            held->fd = fd;
            held->processId = processId;
            held->deadline = Clock::now() + limit;
            std::lock_guard guard(lock_);
            held->number = nextHeld_++;
            held_.emplace(held->number, held);
            queue_.push_back(std::move(held));
            queued_.notify_one();
        }
    }
}

void LinuxFileOpens::WorkerLoop() {
    while (true) {
        std::shared_ptr<Held> held;
        {
            std::unique_lock guard(lock_);
            queued_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            held = std::move(queue_.front());
            queue_.pop_front();
            if (held->answered) continue;
        }
        Decide(held);
    }
}

void LinuxFileOpens::Decide(const std::shared_ptr<Held>& held) {
    // Switches are read once: a change in the middle of the decision applies to the next open.
    const uint32_t fileOpenMode = settings_.fileOpenMode.load();
    const uint32_t syncOfficeOpenCheck = settings_.syncOfficeOpenCheck.load();
    const uint32_t processId = held->processId;
    if (processes_.qvProcessHasFlag(processId, kProcessNoFileReporting)) return Answer(held, FAN_ALLOW);

    uint32_t marks = 0;
    if (!NtStatus::IsSuccess(processes_.qvGetProcessNameFlags(processId, &marks))) {
        // A process the table does not know (the exec feed is off, or it started before the
        // snapshot): its marks from its image's name.
        std::string image;
        marks = Platform::ReadExePath(processId, &image) ? ProcessNameMarks(Wide(image)) : 0;
    }
    // The file by the event's descriptor: the one being opened, whatever its name is now.
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", held->fd);
    const std::string name = ReadLink(link);
    if (name.empty()) return Answer(held, FAN_ALLOW);  // as on the minifilter path: no name, no record

    const uint32_t bits = ClassifyOpen(name, marks, fileOpenMode, syncOfficeOpenCheck);
    const bool officeCheck = syncOfficeOpenCheck == 1 && (bits & kOpenOfficeByOffice) != 0;
    const bool reported = (bits & kOpenReported) != 0;
    if (!officeCheck && !reported) return Answer(held, FAN_ALLOW);

    FileOpenRecord record;
    record.processId = processId;
    uint32_t parent = 0;
    if (processes_.qvLookupParentProcessId(processId, &parent) != NtStatus::STATUS_SUCCESS) {
        Platform::ProcStat stat;
        parent = Platform::ReadStat(processId, &stat) ? stat.parentPid : 0;
    }
    uint32_t session = 0;
    if (processes_.qvGetProcessSessionId(processId, &session) != NtStatus::STATUS_SUCCESS) session = 0;
    record.parentId = parent;
    // fanotify names the thread group; its leader's id stands for the opening thread.
    record.threadId = processId;
    record.sessionId = session;
    record.name = Wide(name);
    record.classification = bits;

    if (officeCheck || fileOpenMode == 2) {
        uint32_t verdict = 0;
        const int32_t status = SendFileOpen(messaging_, kernel_, std::move(record), true, true, &verdict);
        Answer(held, status == NtStatus::STATUS_SUCCESS && verdict != 0 ? FAN_DENY : FAN_ALLOW);
        return;
    }
    // A report never holds the open longer than its sending.
    Answer(held, FAN_ALLOW);
    (void)SendFileOpen(messaging_, kernel_, std::move(record), fileOpenMode == 1, false, nullptr);
}

}  // namespace gardelin::driver
