#include "driver/kernel/ProcessStartReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <new>
#include <string_view>
#include <utility>

namespace gardelin::driver::kernel {

bool ReadProcessStart(uint32_t processId, ProcessStart* out) {
    if (out == nullptr || processId == 0) return false;
    const Platform::Descriptor fd = OpenProcessStat(processId);
    return fd.Valid() && ReadProcessStartAt(fd.Get(), out);
}

Platform::Descriptor OpenProcessStat(uint32_t processId) {
    char path[48];
    std::snprintf(path, sizeof(path), "/proc/%u/stat", processId);
    return Platform::Descriptor(::open(path, O_RDONLY | O_CLOEXEC));
}

bool ReadProcessStartAt(int statFd, ProcessStart* out) {
    if (out == nullptr) return false;
    // The line is a few hundred bytes: 52 numbers and a name of at most 64.
    char buffer[2048];
    const ssize_t length = ::pread(statFd, buffer, sizeof(buffer), 0);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) return false;
    const std::string_view line(buffer, static_cast<size_t>(length));
    // The name sits in parentheses and may itself hold blanks and parentheses: it ends at the
    // last ')'. The fields after it are numbered from 3 (the state).
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    uint64_t parent = 0;
    uint64_t start = 0;
    bool haveParent = false;
    bool haveStart = false;
    size_t at = close + 1;
    for (int field = 3; field <= 22 && at < line.size(); ++field) {
        while (at < line.size() && line[at] == ' ') ++at;
        size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        if (field == 4 || field == 22) {
            uint64_t value = 0;
            const auto [next, error] = std::from_chars(line.data() + at, line.data() + end, value);
            if (error != std::errc() || next != line.data() + end) return false;
            (field == 4 ? parent : start) = value;
            (field == 4 ? haveParent : haveStart) = true;
        }
        at = end;
    }
    if (!haveParent || !haveStart || parent > UINT32_MAX) return false;
    out->parentId = static_cast<uint32_t>(parent);
    out->startTicks = start;
    out->name.assign(line.substr(open + 1, close - open - 1));
    return true;
}

ProcessStartReader::ProcessStartReader(size_t capacity) : slots_(std::max<size_t>(capacity, 1)) {}

size_t ProcessStartReader::Kept() const {
    std::lock_guard guard(lock_);
    return static_cast<size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.stat != nullptr; }));
}

std::shared_ptr<const Platform::Descriptor> ProcessStartReader::Find(uint32_t processId) {
    std::lock_guard guard(lock_);
    for (Slot& slot : slots_) {
        if (slot.stat && slot.processId == processId) {
            slot.lastRead = ++reads_;
            return slot.stat;
        }
    }
    return nullptr;
}

void ProcessStartReader::Keep(uint32_t processId, std::shared_ptr<const Platform::Descriptor> stat) {
    std::shared_ptr<const Platform::Descriptor> replaced;  // closed outside the lock
    std::lock_guard guard(lock_);
    // The process's own slot (another read may have kept it meanwhile), else an empty one,
    // else the least recently read.
    auto target = std::find_if(slots_.begin(), slots_.end(),
                               [&](const Slot& slot) { return slot.stat && slot.processId == processId; });
    if (target == slots_.end())
        target = std::find_if(slots_.begin(), slots_.end(), [](const Slot& slot) { return !slot.stat; });
    if (target == slots_.end())
        target = std::min_element(slots_.begin(), slots_.end(),
                                  [](const Slot& a, const Slot& b) { return a.lastRead < b.lastRead; });
    replaced = std::exchange(target->stat, std::move(stat));
    target->processId = processId;
    target->lastRead = ++reads_;
}

void ProcessStartReader::Drop(const std::shared_ptr<const Platform::Descriptor>& stat) {
    std::shared_ptr<const Platform::Descriptor> dropped;  // closed outside the lock
    std::lock_guard guard(lock_);
    for (Slot& slot : slots_) {
        if (slot.stat == stat) dropped = std::exchange(slot.stat, nullptr);
    }
}

bool ProcessStartReader::Read(uint32_t processId, ProcessStart* out) {
    if (out == nullptr || processId == 0) return false;
    if (const auto kept = Find(processId)) {
        if (ReadProcessStartAt(kept->Get(), out)) return true;
        // The process it was kept for is gone: its descriptor goes, and the id is opened
        // anew (another process may have it by now).
        Drop(kept);
    }
    Platform::Descriptor opened = OpenProcessStat(processId);
    if (!opened.Valid() || !ReadProcessStartAt(opened.Get(), out)) return false;
    try {
        Keep(processId, std::make_shared<const Platform::Descriptor>(std::move(opened)));
    } catch (const std::bad_alloc&) {
        // Not kept: the next read opens it again.
    }
    return true;
}

}  // namespace gardelin::driver::kernel
