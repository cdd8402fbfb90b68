#include "driver/kernel/ExecInterpreterCache.h"

#include <time.h>

#include <algorithm>
#include <new>
#include <utility>

#include "driver/kernel/ExecInterpreter.h"

namespace gardelin::driver::kernel {

namespace {

// Whether a change time lies far enough behind the wall clock of `now` that any later write
// shows as another version.
bool Settled(const struct stat& facts, const struct timespec& now) {
    return now.tv_sec - facts.st_ctim.tv_sec >= ExecInterpreterCache::kSettledSeconds;
}

}  // namespace

ExecInterpreterCache::Version ExecInterpreterCache::VersionOf(const struct stat& facts) {
    return Version{static_cast<uint64_t>(facts.st_dev), static_cast<uint64_t>(facts.st_ino),
                   static_cast<int64_t>(facts.st_size),  facts.st_mtim.tv_sec,
                   facts.st_mtim.tv_nsec,                facts.st_ctim.tv_sec,
                   facts.st_ctim.tv_nsec};
}

size_t ExecInterpreterCache::VersionHash::operator()(const Version& version) const noexcept {
    uint64_t hash = version.inode * 0x9E3779B97F4A7C15ull;
    hash ^= version.device + (hash << 6) + (hash >> 2);
    hash ^= static_cast<uint64_t>(version.changedNanoseconds) + (hash << 6) + (hash >> 2);
    return static_cast<size_t>(hash);
}

ExecInterpreterCache::ExecInterpreterCache(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

size_t ExecInterpreterCache::Size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

uint64_t ExecInterpreterCache::Reads() const {
    std::lock_guard guard(lock_);
    return reads_;
}

bool ExecInterpreterCache::Interpreter(int fd, const struct stat& facts, std::string* interpreter) {
    if (interpreter == nullptr) return false;
    const Version version = VersionOf(facts);
    {
        std::lock_guard guard(lock_);
        const auto found = entries_.find(version);
        if (found != entries_.end()) {
            ages_.splice(ages_.begin(), ages_, found->second.age);
            *interpreter = found->second.interpreter;
            return found->second.found;
        }
        ++reads_;
    }
    // The clock before the read: a change after it is a write the read may have missed.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const bool found = ReadExecInterpreter(fd, interpreter);
    if (!Settled(facts, now)) return found;
    std::lock_guard guard(lock_);
    if (entries_.contains(version)) return found;  // another exec of it kept it meanwhile
    // Out of memory, it is simply not kept: the next exec of it reads it again.
    try {
        ages_.push_front(version);
    } catch (const std::bad_alloc&) {
        return found;
    }
    try {
        entries_.emplace(version, Entry{found, found ? *interpreter : std::string(), ages_.begin()});
    } catch (const std::bad_alloc&) {
        ages_.pop_front();
        return found;
    }
    if (entries_.size() > capacity_) {
        entries_.erase(ages_.back());
        ages_.pop_back();
    }
    return found;
}

}  // namespace gardelin::driver::kernel
