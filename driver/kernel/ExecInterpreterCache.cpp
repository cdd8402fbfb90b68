#include "driver/kernel/ExecInterpreterCache.h"

#include <time.h>

#include <algorithm>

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

ExecInterpreterCache::ExecInterpreterCache(size_t capacity)
    : known_(std::max<size_t>(capacity, 1), "ExecInterpreterCache") {}

size_t ExecInterpreterCache::Size() const {
    return known_.Size();
}

uint64_t ExecInterpreterCache::Reads() const {
    return reads_.load();
}

bool ExecInterpreterCache::Interpreter(int fd, const struct stat& facts, std::string* interpreter) {
    if (interpreter == nullptr) return false;
    const Version version = VersionOf(facts);
    SharedHandle<Known> known;
    if (known_.Get(version, &known) == Status::Success) {
        *interpreter = known->interpreter;
        return known->found;
    }
    reads_.fetch_add(1);
    // The clock before the read: a change after it is a write the read may have missed.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const bool found = ReadExecInterpreter(fd, interpreter);
    if (!Settled(facts, now)) return found;
    // Out of memory, it is simply not kept: the next exec of it reads it again.
    known = MakeShared<Known>();
    if (known.IsEmpty()) return found;
    known->found = found;
    if (found) known->interpreter = *interpreter;
    (void)known_.Put(version, known);
    return found;
}

bool ExecInterpreterCache::IsClean(const struct stat& facts, uint64_t epoch) {
    SharedHandle<Known> known;
    if (known_.Get(VersionOf(facts), &known) != Status::Success) return false;
    const uint64_t since = known->cleanSince.load();
    return since != 0 && since >= epoch;
}

void ExecInterpreterCache::SetClean(const struct stat& facts, uint64_t askedAt) {
    SharedHandle<Known> known;
    if (known_.Get(VersionOf(facts), &known) == Status::Success) known->cleanSince.store(askedAt);
}

}  // namespace gardelin::driver::kernel
