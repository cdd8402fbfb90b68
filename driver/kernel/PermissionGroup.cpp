#include "driver/kernel/PermissionGroup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "driver/kernel/LinuxProcessFeed.h"
#include "driver/kernel/WaitHint.h"
#include "platform/ByteReader.h"
#include "platform/NamedThread.h"
#include "platform/PollWait.h"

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
        group_.Reset();
        stop_.Close();
        marked_.clear();
        return code;
    };
    if (!stop_.Open()) return fail(errno, "eventfd");
    group_.Reset(
        ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!group_.Valid()) return fail(errno, "fanotify_init");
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
    queued_.notify_all();
    // No thread takes the reading once stopping_ is set; the one reading now leaves it.
    readerLeft_.wait(guard, [&] { return !reading_; });
    while (!held_.empty()) AnswerLocked(held_.begin(), FAN_ALLOW);
    // No answer can be written after this: every held event is answered already and no
    // thread reads the group any more, so none is added.
    group_.Reset();
    queue_.clear();
    queued_.notify_all();
}

void PermissionGroup::Stop() {
    if (!open_) return;
    BeginStop();
    for (auto& thread : threads_) {
        Platform::JoinIfStarted(thread);
    }
    threads_.clear();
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

void PermissionGroup::AnswerOverdue() {
    const auto now = Clock::now();
    std::lock_guard guard(lock_);
    // Held in arrival order with one time-out: the overdue ones come first.
    while (!held_.empty() && held_.begin()->second.deadline <= now) AnswerLocked(held_.begin(), FAN_ALLOW);
}

bool PermissionGroup::ReadBatch(std::vector<std::shared_ptr<HeldEvent>>* batch) {
    int waitMs = -1;
    {
        // Held in arrival order with one time-out: the first is the next one due.
        std::lock_guard guard(lock_);
        if (!held_.empty()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(held_.begin()->second.deadline - Clock::now()).count();
            waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
        }
    }
    pollfd group{group_.Get(), POLLIN, 0};
    const Platform::WaitResult result = Platform::WaitAny({&group, 1}, stop_.Fd(), waitMs);
    if (result == Platform::WaitResult::Error) {
        kernel_.DebugPrint(options_.name + ": poll failed: " + std::strerror(errno));
        return false;
    }
    if (result == Platform::WaitResult::Woken) return false;
    AnswerOverdue();
    if (result != Platform::WaitResult::Ready || (group.revents & POLLIN) == 0) return true;

    // Only the reader uses the buffer.
    const ssize_t length = ::read(group_.Get(), buffer_, sizeof(buffer_));
    if (length <= 0) return true;
    ByteReader reader(buffer_, static_cast<size_t>(length));
    while (reader.Remaining() >= kEventMetadataSize) {
        FanotifyEvent event;
        const bool read = ReadFanotifyEvent(reader, &event);
        const int32_t fd = event.fd;
        if (!read || event.version != FANOTIFY_METADATA_VERSION || event.eventLength < kEventMetadataSize ||
            !reader.Seek(event.start + event.eventLength)) {
            // A layout this build does not know: answer what can be answered and stop
            // reading the rest of this buffer.
            if (fd >= 0) AnswerNow(fd, FAN_ALLOW);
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
    return true;
}

void PermissionGroup::DecideAndAnswer(const HeldEvent& held) {
    const uint32_t response = options_.decide ? options_.decide(held) : FAN_ALLOW;
    Answer(held, response);
}

namespace {

// What the reader's wait hint needs to give up the reading.
struct ReadingRelease {
    std::mutex* lock;
    bool* reading;
    bool* reader;
    std::condition_variable* queued;
    std::condition_variable* readerLeft;
};

void ReleaseReading(void* context) {
    auto* release = static_cast<ReadingRelease*>(context);
    {
        std::lock_guard guard(*release->lock);
        *release->reading = false;
        *release->reader = false;
    }
    // Told once the lock is free: a thread woken while it is still held would only sleep
    // again on the lock, and its wake cost the releasing thread a second call.
    release->queued->notify_one();       // the next reader
    release->readerLeft->notify_all();   // a stop waiting for the reading to end
}

}  // namespace

void PermissionGroup::ThreadLoop() {
    // Woken by an opener that waits for the answer, or by the agent's answer, whose sender
    // then waits for its next question.
    (void)Platform::RunWithoutWakeUpPreemption();
    const auto limit = std::chrono::milliseconds(kernel_.Options().messageTimeoutMs);
    std::vector<std::shared_ptr<HeldEvent>> batch;
    std::unique_lock guard(lock_);
    bool reader = false;
    while (true) {
        if (!reader) {
            ++idle_;
            queued_.wait(guard, [&] { return stopping_ || !queue_.empty() || !reading_; });
            --idle_;
            if (!queue_.empty()) {
                std::shared_ptr<HeldEvent> held = std::move(queue_.front());
                queue_.pop_front();
                if (held_.count(held->number) == 0) continue;  // overdue already
                guard.unlock();
                DecideAndAnswer(*held);
                held.reset();  // the descriptor closes outside the lock
                guard.lock();
                continue;
            }
            if (stopping_) return;
            reading_ = reader = true;
        }

        guard.unlock();
        const bool more = ReadBatch(&batch);
        guard.lock();
        const auto deadline = Clock::now() + limit;
        const uint64_t readAt = kernel_.SystemTime();
        for (const auto& held : batch) {
            held->number = nextHeld_++;
            held->readAt = readAt;
            held_.emplace(held->number, Entry{held, deadline});
        }
        if (!more || stopping_) {
            // Events of this last buffer are held like the others: the stop answers them.
            batch.clear();
            reading_ = reader = false;
            readerLeft_.notify_all();
            queued_.notify_all();
            return;
        }
        if (batch.empty()) continue;
        // The reader decides the first event itself, still reading the group, when an idle
        // thread is left to take the reading over once the decision is about to wait (the
        // wait hint); the rest (rare: several events in one buffer) go to the others.
        // Idle threads are counted until they run: those that will take queued events are
        // not free for the reading.
        std::shared_ptr<HeldEvent> mine;
        if (idle_ > queue_.size() + batch.size() - 1) mine = std::move(batch.front());
        // The reading is due to another thread by the first held event's time-out, when
        // someone must answer what is overdue.
        const auto dueBy = held_.empty() ? Clock::time_point::max() : held_.begin()->second.deadline;
        for (auto& held : batch) {
            if (held) {
                queue_.push_back(std::move(held));
                queued_.notify_one();
            }
        }
        batch.clear();
        if (!mine) continue;
        guard.unlock();
        ReadingRelease release{&lock_, &reading_, &reader, &queued_, &readerLeft_};
        // Handed over only when something needs the reading while the decision waits: new
        // events, a stop, or an overdue event (see WaitHint).
        WaitHint::SetWatched(&ReleaseReading, &release, group_.Get(), stop_.Fd(), dueBy);
        DecideAndAnswer(*mine);
        WaitHint::Clear();
        mine.reset();
        guard.lock();
        if (reader && stopping_) {
            reading_ = reader = false;
            readerLeft_.notify_all();
            queued_.notify_all();
            return;
        }
    }
}

}  // namespace gardelin::driver::kernel
