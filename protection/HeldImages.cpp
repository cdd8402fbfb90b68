#include "protection/HeldImages.h"

#include <fcntl.h>

#include <mutex>
#include <vector>

#include "foundation/Logging.h"
#include "platform/Clock.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "HeldImages";
}  // namespace

HeldImages::~HeldImages() {
    Stop();
}

Status HeldImages::Start() {
    std::lock_guard<ConditionVariable> guard(wake_);
    if (running_) return Status::Success;
    stopping_ = false;
    thread_ = std::make_unique<Thread>("HeldImageThread");
    const Status status = thread_->Start(&HeldImages::Main, this);
    if (status != Status::Success) {
        thread_.reset();
        return GLOG_FAIL(status);
    }
    running_ = true;
    return Status::Success;
}

void HeldImages::Stop() {
    std::unique_ptr<Thread> thread;
    std::deque<std::pair<uint64_t, Platform::Descriptor>> left;
    {
        std::lock_guard<ConditionVariable> guard(wake_);
        if (!running_) return;
        running_ = false;
        stopping_ = true;
        thread = std::move(thread_);
        left.swap(held_);
    }
    wake_.NotifyAll();
    (void)thread->Join();  // logs its own failure
    // `left` closes here, outside the lock.
}

void HeldImages::Keep(int file) {
    if (file < 0) return;
    Platform::Descriptor copy(::fcntl(file, F_DUPFD_CLOEXEC, 0));
    // Without a copy (no descriptor left) the image is held only until the driver's close.
    if (!copy.Valid()) return;
    Platform::Descriptor early;
    bool wasEmpty = false;
    {
        std::lock_guard<ConditionVariable> guard(wake_);
        if (!running_) return;
        if (held_.size() >= kMaxHeld) {
            early = std::move(held_.front().second);
            held_.pop_front();
        }
        wasEmpty = held_.empty();
        held_.emplace_back(Platform::TickCount64() + kHoldAfterAnswerMs, std::move(copy));
    }
    // Due times only grow: the thread, waiting for an earlier one, needs no word of a later.
    if (wasEmpty) wake_.NotifyOne();
}

size_t HeldImages::HeldForTesting() {
    std::lock_guard<ConditionVariable> guard(wake_);
    return held_.size();
}

uint32_t HeldImages::Main(void* self) {
    static_cast<HeldImages*>(self)->CloseDue();
    return 0;
}

void HeldImages::CloseDue() {
    std::vector<Platform::Descriptor> due;
    for (;;) {
        due.clear();  // closes what the last round took, outside the lock
        std::lock_guard<ConditionVariable> guard(wake_);
        while (!stopping_ && held_.empty()) (void)wake_.Wait();
        if (stopping_) return;
        const uint64_t now = Platform::TickCount64();
        const uint64_t first = held_.front().first;
        if (first > now) {
            (void)wake_.WaitFor(static_cast<uint32_t>(first - now));
            continue;
        }
        while (!held_.empty() && held_.front().first <= now) {
            due.push_back(std::move(held_.front().second));
            held_.pop_front();
        }
    }
}

}  // namespace gardelin
