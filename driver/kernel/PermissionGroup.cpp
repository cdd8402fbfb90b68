#include "driver/kernel/PermissionGroup.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "driver/kernel/LinuxProcessFeed.h"
#include "platform/ByteReader.h"
#include "platform/NamedThread.h"

namespace gardelin::driver::kernel {

namespace {

constexpr size_t kEventMetadataSize = 24;  // struct fanotify_event_metadata

}  // namespace

PermissionGroup::PermissionGroup(Kernel& kernel, PermissionGroupOptions options)
    : kernel_(kernel), options_(std::move(options)), ownProcessId_(static_cast<uint32_t>(::getpid())) {
    if (options_.workers == 0) options_.workers = 1;
}

PermissionGroup::~PermissionGroup() {
    Stop();
}

size_t PermissionGroup::Pending() const {
    std::lock_guard guard(lock_);
    return held_.size();
}

int PermissionGroup::Open(std::string* error) {
    if (open_) return EALREADY;
    auto fail = [&](int code, const std::string& reason) {
        if (error != nullptr) *error = reason + ": " + std::strerror(code);
        wait_ = Platform::HandOffWait();
        group_.Reset();
        timer_.Reset();
        queueReady_.Close();
        stop_.Close();
        marked_.clear();
        return code;
    };
    if (!stop_.Open() || !queueReady_.Open()) return fail(errno, "eventfd");
    group_.Reset(
        ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!group_.Valid()) return fail(errno, "fanotify_init");
    timer_.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer_.Valid()) return fail(errno, "timerfd_create");
    if (const Platform::Errno failed = wait_.Open(); failed != 0) return fail(failed.Value(), "epoll_create1");
    Platform::Errno added = wait_.AddEdge(group_.Get(), kGroupReady);
    if (added == 0) added = wait_.AddEdge(queueReady_.Fd(), kQueueReady);
    if (added == 0) added = wait_.AddEdge(timer_.Get(), kTimerDue);
    if (added == 0) added = wait_.AddLevel(stop_.Fd(), kStopping);
    if (added != 0) return fail(added.Value(), "epoll_ctl");
    for (const std::string& path : options_.markPaths) {
        std::string type;
        std::string refusal;
        if (CheckMarkPath(path, &type, &refusal) != 0) return fail(ENOENT, "no mount found for " + path);
        if (!refusal.empty()) {
            kernel_.DebugPrint(options_.name + ": not marking " + path + " (" + type + ", " + refusal + ")");
            continue;
        }
        if (::fanotify_mark(group_.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, options_.mask, AT_FDCWD,
                            path.c_str()) != 0) {
            return fail(errno, "fanotify_mark " + path);
        }
        marked_.push_back(path);
        kernel_.DebugPrint(options_.name + ": " + options_.heldWhat + " on " + path + " (" + type + ") " +
                           options_.waits);
    }
    open_ = true;
    stopping_ = false;
    std::lock_guard hold(holdLock_);
    holding_ = true;
    return 0;
}

int PermissionGroup::AddMark(int directory, const char* path, bool inodeOnly) {
    const unsigned flags = FAN_MARK_ADD | (inodeOnly ? 0u : static_cast<unsigned>(FAN_MARK_FILESYSTEM));
    // Under the lock by which the stop closes the group.
    std::lock_guard guard(lock_);
    if (!group_.Valid() || stopping_) return EBADF;
    return ::fanotify_mark(group_.Get(), flags, options_.mask, directory, path) == 0 ? 0 : errno;
}

int PermissionGroup::MarkObject(int object, uint64_t extra, bool remove) {
    // By the descriptor's link, which the mark follows to the object itself.
    char path[48];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", object);
    std::lock_guard guard(lock_);
    if (!group_.Valid() || stopping_) return EBADF;
    return ::fanotify_mark(group_.Get(), remove ? FAN_MARK_REMOVE : FAN_MARK_ADD, options_.mask | extra, AT_FDCWD,
                           path) == 0
               ? 0
               : errno;
}

int PermissionGroup::Hold(bool on) {
    std::lock_guard hold(holdLock_);
    if (!open_ || stopping_ || holding_ == on) return 0;
    int failed = 0;
    for (const std::string& path : marked_) {
        if (::fanotify_mark(group_.Get(), (on ? FAN_MARK_ADD : FAN_MARK_REMOVE) | FAN_MARK_FILESYSTEM,
                            options_.mask, AT_FDCWD, path.c_str()) == 0) {
            continue;
        }
        if (failed == 0) failed = errno;
        kernel_.DebugPrint(options_.name + ": cannot " + (on ? "mark " : "unmark ") + path + ": " +
                           std::strerror(errno));
    }
    holding_ = on;
    return failed;
}

void PermissionGroup::Run() {
    if (!open_ || running_ || stopping_) return;
    running_ = true;
    for (uint32_t i = 0; i <= options_.workers; ++i)
        threads_.push_back(Platform::StartNamedThread(options_.name.c_str(), [this] { ThreadLoop(); }));
}

void PermissionGroup::BeginStop() {
    if (!open_ || stopping_) return;
    std::unique_lock guard(lock_);
    stopping_ = true;
    stop_.Signal();
    // No thread starts reading once stopping_ is set; those reading now finish.
    readerLeft_.wait(guard, [&] { return reading_ == 0; });
    while (!held_.empty()) AnswerLocked(held_.begin(), FAN_ALLOW);
    // No answer can be written after this: every held event is answered already and no
    // thread reads the group any more, so none is added.
    group_.Reset();
    queue_.clear();
}

void PermissionGroup::Stop() {
    if (!open_) return;
    BeginStop();
    for (auto& thread : threads_) {
        Platform::JoinIfStarted(thread);
    }
    threads_.clear();
    wait_ = Platform::HandOffWait();
    timer_.Reset();
    queueReady_.Close();
    stop_.Close();
    running_ = false;
    std::lock_guard hold(holdLock_);
    marked_.clear();
    open_ = false;
}

void PermissionGroup::Answer(const HeldEvent& event, uint32_t response) {
    std::lock_guard guard(lock_);
    const auto entry = held_.find(event.number);
    if (entry != held_.end()) AnswerLocked(entry, response);
}

void PermissionGroup::AnswerLocked(std::map<uint64_t, Entry>::iterator entry, uint32_t response) {
    if (group_.Valid()) {
        fanotify_response answer{};
        answer.fd = entry->second.event->fd.Get();
        answer.response = response;
        // A failed write leaves nothing to retry: the kernel allows an event whose
        // descriptor is gone.
        (void)!::write(group_.Get(), &answer, sizeof(answer));
    }
    held_.erase(entry);
}

void PermissionGroup::AnswerNow(int fd, uint32_t response) {
    fanotify_response answer{};
    answer.fd = fd;
    answer.response = response;
    (void)!::write(group_.Get(), &answer, sizeof(answer));
    Platform::Descriptor(fd).Reset();
}

void PermissionGroup::AnswerOverdueLocked() {
    const auto now = Clock::now();
    // Held in arrival order with one time-out: the overdue ones come first.
    while (!held_.empty() && held_.begin()->second.deadline <= now) AnswerLocked(held_.begin(), FAN_ALLOW);
    SetTimerLocked();
}

void PermissionGroup::SetTimerLocked() {
    // Set once for the first held event; the later ones fall due after it, and its firing
    // sets it again for whatever is held then.
    if (timerSet_ || held_.empty()) return;
    const auto due = held_.begin()->second.deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(due);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(seconds.count());
    when.it_value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(due - seconds).count());
    // The steady clock is CLOCK_MONOTONIC; a zero time would disarm, and no deadline is zero.
    if (::timerfd_settime(timer_.Get(), TFD_TIMER_ABSTIME, &when, nullptr) == 0) {
        timerSet_ = true;
    } else {
        kernel_.DebugPrint(options_.name + ": cannot set the time-out timer: " + std::strerror(errno));
    }
}

void PermissionGroup::ReadBatch(uint8_t* buffer, std::vector<std::shared_ptr<HeldEvent>>* batch) {
    for (;;) {
        const ssize_t length = ::read(group_.Get(), buffer, kReadBytes);
        if (length <= 0) return;  // nothing more (or the group failed: nothing to answer)
        ByteReader reader(buffer, static_cast<size_t>(length));
        bool understood = true;
        while (reader.Remaining() >= kEventMetadataSize) {
            FanotifyEvent event;
            const bool read = ReadFanotifyEvent(reader, &event);
            const int32_t fd = event.fd;
            if (!read || event.version != FANOTIFY_METADATA_VERSION || event.eventLength < kEventMetadataSize ||
                !reader.Seek(event.start + event.eventLength)) {
                // A layout this build does not know: answer what can be answered and stop
                // reading the rest of this buffer.
                if (fd >= 0) AnswerNow(fd, FAN_ALLOW);
                understood = false;
                break;
            }
            if (fd < 0) continue;  // an overflow notice carries no descriptor
            if ((event.mask & options_.mask) == 0) {
                Platform::Descriptor(fd).Reset();
                continue;
            }
            eventsRead_.fetch_add(1, std::memory_order_relaxed);
            const auto processId = static_cast<uint32_t>(event.pid);
            if (processId == ownProcessId_ || (options_.answerAtOnce && options_.answerAtOnce(event))) {
                AnswerNow(fd, FAN_ALLOW);
                continue;
            }
            std::shared_ptr<HeldEvent> held;
            try {
                held = std::make_shared<HeldEvent>();
                batch->reserve(batch->size() + 1);
            } catch (const std::bad_alloc&) {
                // Nothing to hold it with: the opener goes on unasked.
                AnswerNow(fd, FAN_ALLOW);
                continue;
            }
            held->fd.Reset(fd);
            held->processId = processId;
            batch->push_back(std::move(held));
        }
        // The pool's wait reports new events only: a read that left room took everything
        // there was, a full one may have left some. (An event of this group is 24 bytes; the
        // margin covers any the kernel may lengthen.)
        if (!understood || static_cast<size_t>(length) + 512 <= kReadBytes) return;
    }
}

void PermissionGroup::DecideAndAnswer(const HeldEvent& held) {
    const uint32_t response = options_.decide ? options_.decide(held) : FAN_ALLOW;
    Answer(held, response);
}

void PermissionGroup::ThreadLoop() {
    // Woken by an opener that waits for the answer, or by the agent's answer, whose sender
    // then waits for its next question.
    (void)Platform::RunWithoutWakeUpPreemption();
    const auto limit = std::chrono::milliseconds(kernel_.Options().messageTimeoutMs);
    // fanotify event headers are 8-byte aligned.
    alignas(8) uint8_t buffer[kReadBytes];
    std::vector<std::shared_ptr<HeldEvent>> batch;
    std::unique_lock guard(lock_);
    while (!stopping_) {
        // Queued events first, as long as another thread is left waiting for the group.
        if (!queue_.empty() && idle_ > 0) {
            std::shared_ptr<HeldEvent> held = std::move(queue_.front());
            queue_.pop_front();
            // More queued, and a thread to spare for it beside the one left waiting.
            if (!queue_.empty() && idle_ > 1) (void)queueReady_.Signal();
            if (held_.count(held->number) == 0) continue;  // overdue already
            guard.unlock();
            DecideAndAnswer(*held);
            held.reset();  // the descriptor closes outside the lock
            guard.lock();
            continue;
        }

        ++idle_;
        guard.unlock();
        uint64_t tags[4];
        size_t count = 0;
        const Platform::Errno failed = wait_.Wait(tags, count, Platform::HandOffWait::kInfinite);
        guard.lock();
        --idle_;
        if (stopping_) break;
        if (failed != 0) {
            kernel_.DebugPrint(options_.name + ": wait failed: " + std::strerror(failed.Value()));
            break;
        }
        bool groupReady = false;
        for (size_t i = 0; i < count; ++i) {
            if (tags[i] == kGroupReady) groupReady = true;
            if (tags[i] == kTimerDue) {
                uint64_t expirations = 0;
                (void)!::read(timer_.Get(), &expirations, sizeof(expirations));
                timerSet_ = false;
                AnswerOverdueLocked();
            }
        }
        if (!groupReady) continue;

        ++reading_;
        guard.unlock();
        ReadBatch(buffer, &batch);
        guard.lock();
        --reading_;
        const auto deadline = Clock::now() + limit;
        const uint64_t readAt = kernel_.SystemTime();
        for (const auto& held : batch) {
            held->number = nextHeld_++;
            held->readAt = readAt;
            held_.emplace(held->number, Entry{held, deadline});
        }
        if (stopping_) {
            // Held like the others: the stop answers them.
            batch.clear();
            if (reading_ == 0) readerLeft_.notify_all();
            break;
        }
        if (batch.empty()) continue;
        SetTimerLocked();
        // This thread decides the first event itself when enough threads are left waiting:
        // one for each event queued, and one more for the group. The rest (rare: several
        // events in one read) go to the others, or to the next thread free.
        std::shared_ptr<HeldEvent> mine;
        if (idle_ > queue_.size() + batch.size() - 1) mine = std::move(batch.front());
        bool queued = false;
        for (auto& held : batch) {
            if (!held) continue;
            queue_.push_back(std::move(held));
            queued = true;
        }
        batch.clear();
        if (queued && idle_ > 0) (void)queueReady_.Signal();
        if (!mine) continue;
        guard.unlock();
        DecideAndAnswer(*mine);
        mine.reset();
        guard.lock();
    }
}

}  // namespace gardelin::driver::kernel
