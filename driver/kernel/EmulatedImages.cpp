#include "driver/kernel/EmulatedImages.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/kernel/LinuxProcessFeed.h"
#include "driver/kernel/ProcessStartReader.h"
#include "driver/kernel/ServedImages.h"
#include "platform/FileLease.h"

namespace gardelin::driver::kernel {

namespace {

// The group's threads: what reaches it are the opens in the watched directories, most of them
// by other processes and let go after a look at the opener's parents.
constexpr uint32_t kWorkers = 2;

}  // namespace

EmulatedImages::EmulatedImages(Kernel& kernel, EmulatedImagesOptions options)
    : kernel_(kernel),
      options_(std::move(options)),
      group_(kernel, PermissionGroupOptions{
                         .markPaths = {},
                         .mask = FAN_OPEN_PERM,
                         .workers = kWorkers,
                         .name = "emulated images",
                         .heldWhat = "opens",
                         .waits = "wait for the driver",
                         .answerAtOnce =
                             [this](const FanotifyEvent& event) {
                                 const uint32_t agent = options_.agentProcessId ? options_.agentProcessId() : 0;
                                 return agent != 0 && static_cast<uint32_t>(event.pid) == agent;
                             },
                         .decide = [this](const HeldEvent& held) { return Decide(held); },
                     }) {}

EmulatedImages::~EmulatedImages() {
    Stop();
}

int EmulatedImages::Start(std::string* error) {
    {
        std::lock_guard guard(lock_);
        if (started_) return EALREADY;
    }
    if (const int opened = group_.Open(error); opened != 0) return opened;
    group_.Run();
    std::lock_guard guard(lock_);
    started_ = true;
    return 0;
}

void EmulatedImages::Stop() {
    {
        std::lock_guard guard(lock_);
        if (!started_) return;
    }
    group_.BeginStop();
    {
        std::lock_guard guard(lock_);
        started_ = false;
        watched_.clear();
        marks_.clear();
    }
    group_.Stop();
}

int EmulatedImages::MarkLocked(int object, bool children, Key* key) {
    struct stat facts {};
    if (!ImageFacts(object, &facts)) return errno != 0 ? errno : EBADF;
    *key = {facts.st_dev, facts.st_ino};
    auto found = marks_.find(*key);
    if (found != marks_.end()) {
        // A file watched as an image and as a directory's child at once is marked for both.
        if (children && !found->second.children) {
            if (const int refused = group_.MarkObject(found->second.object.Get(), FAN_EVENT_ON_CHILD, false);
                refused != 0)
                return refused;
            found->second.children = true;
        }
        ++found->second.users;
        return 0;
    }
    Platform::Descriptor own(::fcntl(object, F_DUPFD_CLOEXEC, 0));
    if (!own.Valid()) return errno;
    if (const int refused = group_.MarkObject(own.Get(), children ? FAN_EVENT_ON_CHILD : 0, false); refused != 0)
        return refused;
    marks_.emplace(*key, Mark{std::move(own), children, 1});
    return 0;
}

void EmulatedImages::UnmarkLocked(const Key& key) {
    auto found = marks_.find(key);
    if (found == marks_.end() || --found->second.users != 0) return;
    (void)group_.MarkObject(found->second.object.Get(), found->second.children ? FAN_EVENT_ON_CHILD : 0, true);
    marks_.erase(found);
}

void EmulatedImages::ForgetLocked(std::map<uint32_t, Watched>::iterator entry) {
    for (const Key& key : entry->second.marks) UnmarkLocked(key);
    watched_.erase(entry);
}

void EmulatedImages::SweepLocked() {
    for (auto entry = watched_.begin(); entry != watched_.end();) {
        ProcessStart start;
        const auto next = std::next(entry);
        if (!ReadProcessStart(entry->first, &start) || start.startTicks != entry->second.startTicks)
            ForgetLocked(entry);
        entry = next;
    }
}

bool EmulatedImages::Watch(uint32_t processId, uint64_t startTicks, int image, int directory, std::string* why) {
    std::lock_guard guard(lock_);
    if (!started_) {
        *why = "the watch is not running";
        return false;
    }
    if (auto old = watched_.find(processId); old != watched_.end()) ForgetLocked(old);
    if (watched_.size() >= kMaxWatched) SweepLocked();
    if (watched_.size() >= kMaxWatched) {
        *why = std::to_string(kMaxWatched) + " starts run by handlers are watched already";
        return false;
    }
    Watched watched;
    watched.startTicks = startTicks;
    const auto undo = [&] {
        for (const Key& key : watched.marks) UnmarkLocked(key);
    };
    for (const auto& [object, children] : {std::pair{image, false}, std::pair{directory, true}}) {
        if (object < 0) continue;
        Key key;
        if (const int refused = MarkLocked(object, children, &key); refused != 0) {
            undo();
            *why = std::string("cannot mark ") + DescriptorPath(object) + ": " + std::strerror(refused);
            return false;
        }
        watched.marks.push_back(key);
    }
    // Writers kept off the bytes judged. A file someone holds open for writing takes no lease
    // (a memfd its maker writes through): its opens are judged all the same.
    Platform::Descriptor leased(::fcntl(image, F_DUPFD_CLOEXEC, 0));
    if (leased.Valid() && Platform::HoldReadLease(leased.Get()) == 0) watched.kept.push_back(std::move(leased));
    watched_.emplace(processId, std::move(watched));
    return true;
}

void EmulatedImages::Forget(uint32_t processId) {
    std::lock_guard guard(lock_);
    if (watched_.empty()) return;
    if (auto found = watched_.find(processId); found != watched_.end()) ForgetLocked(found);
}

size_t EmulatedImages::WatchedForTesting() {
    std::lock_guard guard(lock_);
    return watched_.size();
}

uint32_t EmulatedImages::WatchedLineage(uint32_t processId) {
    for (int depth = 0; depth < kLineageDepth && processId > 1; ++depth) {
        {
            std::lock_guard guard(lock_);
            if (watched_.contains(processId)) return processId;
            if (watched_.empty()) return 0;
        }
        ProcessStart start;
        if (!ReadProcessStart(processId, &start)) return 0;
        processId = start.parentId;
    }
    return 0;
}

uint32_t EmulatedImages::Decide(const HeldEvent& held) {
    const uint32_t watched = WatchedLineage(held.processId);
    struct stat facts {};
    if (watched == 0 || !ImageFacts(held.fd.Get(), &facts) || !S_ISREG(facts.st_mode)) return FAN_ALLOW;
    if (!options_.blocked || !options_.blocked(held.processId, held.fd.Get(), facts)) {
        // Judged: kept from writers while the start lives, as its image is.
        Platform::Descriptor leased(::fcntl(held.fd.Get(), F_DUPFD_CLOEXEC, 0));
        if (!leased.Valid() || Platform::HoldReadLease(leased.Get()) != 0) return FAN_ALLOW;
        std::lock_guard guard(lock_);
        auto found = watched_.find(watched);
        if (found != watched_.end() && found->second.kept.size() < kMaxOpenedKept)
            found->second.kept.push_back(std::move(leased));
        return FAN_ALLOW;
    }
    // Ended before its open returns: the refused bytes are never read.
    if (options_.end) options_.end(watched, held.processId, DescriptorPath(held.fd.Get()));
    Forget(watched);
    return FAN_DENY;
}

}  // namespace gardelin::driver::kernel
