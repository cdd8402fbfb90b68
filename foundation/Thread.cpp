#include "foundation/Thread.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "foundation/Logging.h"
#include "foundation/SystemStatus.h"
#include "foundation/ThreadRegistry.h"
#include "platform/Clock.h"
#include "platform/Descriptor.h"
#include "platform/ThreadId.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "Thread";

constexpr int64_t kNanosecondsPerSecond = 1000000000LL;

// The Thread whose routine runs on this thread; null on plain threads. Thread::Current
// checks it against the registry so that a thread whose id once belonged to another named
// thread never sees that thread's object.
thread_local Thread* t_self = nullptr;

struct StartBlock {
    Thread* thread;
    Thread::Routine routine;
    void* argument;
};

TimeSpec FromNanoseconds(int64_t ns) {
    if (ns < 0) ns = 0;
    TimeSpec spec;
    spec.seconds = ns / kNanosecondsPerSecond;
    spec.nanoseconds = static_cast<int32_t>(ns % kNanosecondsPerSecond);
    return spec;
}

TimeSpec WallNow() {
    return FromNanoseconds(Platform::WallNowNs());
}

bool Later(const TimeSpec& a, const TimeSpec& b) {
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanoseconds > b.nanoseconds;
}

// Processor times only grow; readings of different resolution (clock ticks from /proc,
// microseconds from getrusage) must never make a recorded time go back.
void StoreIfLater(TimeSpec& stored, const TimeSpec& reading) {
    if (Later(reading, stored)) stored = reading;
}

// The system keeps at most 15 bytes of a thread's name; cut there without splitting a
// UTF-8 sequence.
void SetSystemName(const std::string& name) {
    size_t length = std::min(name.size(), Thread::kSystemNameLength);
    if (length < name.size()) {
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
    }
    const std::string shortName = name.substr(0, length);
    pthread_setname_np(pthread_self(), shortName.c_str());
}

// The calling thread's own kernel and user times.
bool ReadOwnCpuTimes(TimeSpec* kernel, TimeSpec* user) {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return false;
    *kernel = FromNanoseconds(static_cast<int64_t>(usage.ru_stime.tv_sec) * kNanosecondsPerSecond +
                              static_cast<int64_t>(usage.ru_stime.tv_usec) * 1000);
    *user = FromNanoseconds(static_cast<int64_t>(usage.ru_utime.tv_sec) * kNanosecondsPerSecond +
                            static_cast<int64_t>(usage.ru_utime.tv_usec) * 1000);
    return true;
}

// Kernel and user times of a thread of this process from /proc/self/task/<tid>/stat.
bool ReadTaskCpuTimes(uint32_t threadId, TimeSpec* kernel, TimeSpec* user) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", threadId);
    Platform::Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return false;
    char text[1024];
    ssize_t length;
    do {
        length = ::read(fd.Get(), text, sizeof text - 1);
    } while (length < 0 && errno == EINTR);
    fd.Reset();
    if (length <= 0) return false;
    text[length] = '\0';
    // The name in parentheses may hold blanks and parentheses: fields start after the last
    // ')'. Then come state (3), ..., utime (14) and stime (15), in clock ticks.
    const char* cursor = nullptr;
    for (ssize_t i = length - 1; i >= 0; --i) {
        if (text[i] == ')') {
            cursor = text + i + 1;
            break;
        }
    }
    if (cursor == nullptr) return false;
    unsigned long long ticks[2] = {0, 0};
    for (int field = 3; field <= 15; ++field) {
        while (*cursor == ' ') ++cursor;
        if (*cursor == '\0') return false;
        if (field >= 14) {
            char* end = nullptr;
            errno = 0;
            ticks[field - 14] = std::strtoull(cursor, &end, 10);
            if (end == cursor || errno != 0) return false;
            cursor = end;
        } else {
            while (*cursor != ' ' && *cursor != '\0') ++cursor;
        }
    }
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return false;
    const auto toSpec = [](unsigned long long count) {
        TimeSpec spec;
        spec.seconds = static_cast<int64_t>(count / static_cast<unsigned long long>(ticksPerSecond));
        spec.nanoseconds =
            static_cast<int32_t>((count % static_cast<unsigned long long>(ticksPerSecond)) *
                                 static_cast<unsigned long long>(kNanosecondsPerSecond / ticksPerSecond));
        return spec;
    };
    *user = toSpec(ticks[0]);
    *kernel = toSpec(ticks[1]);
    return true;
}

}  // namespace

Thread::Thread(std::string name) : name_(std::move(name)) {}

Thread::~Thread() {
    const int32_t state = GetState();
    if (state == kStateRunning || state == kStateFinished) {
        GLOG(Logging::Warning, "Thread %p destroyed while unjoined, auto-joining", static_cast<void*>(this));
        (void)Join(nullptr);  // a destructor has no one to tell
    }
    bool detach = false;
    bool unjoined = false;
    pthread_t handle{};
    {
        MutexGuard guard(lock_);
        unjoined = state_ == kStateRunning || state_ == kStateFinished;
        if (hasHandle_) {
            // The join failed: let the system reclaim the thread when it ends.
            detach = true;
            handle = handle_;
            hasHandle_ = false;
        }
    }
    // A registry entry must never outlive its object.
    if (unjoined) ThreadRegistry::Forget(this);
    if (detach) pthread_detach(handle);
}

Status Thread::Start(Routine routine, void* argument) {
    if (routine == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    MutexGuard guard(lock_);
    if (state_ != kStateIdle) return GLOG_FAIL(Status::InvalidState);
    StartBlock* block = new (std::nothrow) StartBlock{this, routine, argument};
    if (block == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    pthread_t handle{};
    const int result = pthread_create(&handle, nullptr, &Thread::Trampoline, block);
    if (result != 0) {
        delete block;
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, result);
    }
    handle_ = handle;
    hasHandle_ = true;
    state_ = kStateRunning;
    return Status::Success;
}

void* Thread::Trampoline(void* startBlock) {
    StartBlock* block = static_cast<StartBlock*>(startBlock);
    Thread* thread = block->thread;
    const uint32_t id = Platform::CurrentThreadId();
    SystemStatus::ClearThread(id);
    SetSystemName(thread->name_);
    t_self = thread;
    {
        // The start time is set before the thread becomes visible in the registry, so no
        // snapshot shows a registered thread without one. Start still holds this lock until
        // it has recorded the handle and the running state.
        MutexGuard guard(thread->lock_);
        thread->id_ = id;
        thread->times_ = ThreadTimes{};
        thread->times_.start = WallNow();
    }
    (void)ThreadRegistry::Add(thread);  // the registry only reports; the thread runs unlisted

    const uint32_t result = block->routine(block->argument);

    {
        // The final processor times are read here, by the thread itself: once it has ended
        // its id may belong to another thread and cannot be read any more.
        MutexGuard guard(thread->lock_);
        TimeSpec kernel;
        TimeSpec user;
        if (ReadOwnCpuTimes(&kernel, &user)) {
            StoreIfLater(thread->times_.kernel, kernel);
            StoreIfLater(thread->times_.user, user);
        }
        thread->state_ = kStateFinished;
        thread->times_.end = WallNow();
    }
    t_self = nullptr;
    OPENSSL_thread_stop();
    delete block;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

Status Thread::Join(uint32_t* exitCode) {
    pthread_t handle{};
    {
        MutexGuard guard(lock_);
        if ((state_ != kStateRunning && state_ != kStateFinished) || joining_ || !hasHandle_) {
            return GLOG_FAIL(Status::InvalidState);
        }
        handle = handle_;
        if (pthread_equal(handle, pthread_self())) return GLOG_FAIL(Status::InvalidState);
        joining_ = true;
    }
    void* result = nullptr;
    const int error = pthread_join(handle, &result);
    {
        MutexGuard guard(lock_);
        joining_ = false;
        if (error == 0) {
            if (exitCode != nullptr) *exitCode = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
            state_ = kStateJoined;
            hasHandle_ = false;
        }
    }
    if (error != 0) return GLOG_FAIL_ERRNO(Status::ExternalFailure, error);
    // Only after a successful join, and only this thread's own entry: a newer thread that
    // got the same id keeps its entry.
    if (ThreadRegistry::IsEnabled()) (void)ThreadRegistry::Remove(this);  // nothing to remove if never added
    return Status::Success;
}

Status Thread::Reset() {
    MutexGuard guard(lock_);
    if (state_ != kStateIdle && state_ != kStateJoined) return GLOG_FAIL(Status::InvalidState);
    state_ = kStateIdle;
    return Status::Success;
}

int32_t Thread::GetState() const {
    MutexGuard guard(lock_);
    return state_;
}

void Thread::JoinIfStarted() {
    if (IsRunning()) (void)Join();
}

bool Thread::IsRunning() const {
    const int32_t state = GetState();
    return state == kStateRunning || state == kStateFinished;
}

uint32_t Thread::GetId() const {
    MutexGuard guard(lock_);
    return id_;
}

ThreadTimes Thread::GetTimes() const {
    MutexGuard guard(lock_);
    return times_;
}

void Thread::ClearTimes() {
    MutexGuard guard(lock_);
    times_ = ThreadTimes{};
}

void Thread::SetProperty(const std::string& name, const std::string& value) {
    properties_[name] = value;
}

Status Thread::GetProperty(const std::string& name, std::string& value) const {
    const auto found = properties_.find(name);
    if (found == properties_.end()) return Status::NotFound;
    value = found->second;
    return Status::Success;
}

Thread* Thread::Current() {
    if (t_self == nullptr) return nullptr;
    return ThreadRegistry::FindSelf(Platform::CurrentThreadId(), t_self);
}

Status Thread::SetCurrentProperty(const std::string& name, const std::string& value) {
    Thread* current = Current();
    if (current == nullptr) return GLOG_FAIL(Status::NotFound);
    current->SetProperty(name, value);
    return Status::Success;
}

Status Thread::GetCurrentProperty(const std::string& name, std::string& value) {
    Thread* current = Current();
    if (current == nullptr) return Status::NotFound;
    return current->GetProperty(name, value);
}

bool Thread::SampleCpuTimesLocked() {
    if (state_ != kStateRunning || joining_ || id_ == 0) return false;
    // While the state is running the thread cannot end: it must take this lock first to
    // record that it finished. So the id still names this thread, not a later one.
    TimeSpec kernel;
    TimeSpec user;
    if (!ReadTaskCpuTimes(id_, &kernel, &user)) return false;
    StoreIfLater(times_.kernel, kernel);
    StoreIfLater(times_.user, user);
    return true;
}

}  // namespace gardelin
