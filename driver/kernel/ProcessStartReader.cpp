#include "driver/kernel/ProcessStartReader.h"

#include <algorithm>
#include <new>
#include <utility>

namespace gardelin::driver::kernel {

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
