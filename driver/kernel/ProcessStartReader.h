// ReadProcessStart for processes that ask again and again (the openers the process table
// does not know): the /proc/<pid>/stat descriptors of the last few processes read are kept
// open, so that a repeated read costs one pread instead of an open, a pread and a close
// (the open's path walk through /proc is most of the cost).
//
// Every read is of the process as it is now (its parent, its name): nothing of the line is
// kept, only the descriptor. A kept descriptor names the process it was opened for and
// never a later process with the same id; once that process is gone its read fails and the
// id is opened again by name, exactly as a first read.
//
// Threads: Read is safe from any thread; reads of different processes run side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Descriptor.h"

namespace gardelin::driver::kernel {

// What the permission feeds need of /proc/<pid>/stat on every event: the parent, the start
// time in clock ticks after boot, and the kernel's short name (which an exec changes).
struct ProcessStart {
    uint32_t parentId = 0;
    uint64_t startTicks = 0;
    std::string name;
};
// Reads them with one open, one pread into a stack buffer and one close; false when the
// process is gone or the line is not understood.
bool ReadProcessStart(uint32_t processId, ProcessStart* out);
// The two halves of ReadProcessStart: /proc/<pid>/stat opened (invalid when the process is
// gone), and read again from offset 0. A descriptor kept open names the process it was
// opened for, never a later one with the same id: once that process is gone its reads fail.
Platform::Descriptor OpenProcessStat(uint32_t processId);
bool ReadProcessStartAt(int statFd, ProcessStart* out);

class ProcessStartReader {
public:
    // `capacity` descriptors are kept at most (the least recently read one goes first).
    explicit ProcessStartReader(size_t capacity);
    ProcessStartReader(const ProcessStartReader&) = delete;
    ProcessStartReader& operator=(const ProcessStartReader&) = delete;

    // As ReadProcessStart.
    bool Read(uint32_t processId, ProcessStart* out);
    // Descriptors kept right now.
    size_t Kept() const;

private:
    struct Slot {
        uint32_t processId = 0;
        // Shared: a slot given to another process closes it only once no read uses it.
        std::shared_ptr<const Platform::Descriptor> stat;
        uint64_t lastRead = 0;
    };
    std::shared_ptr<const Platform::Descriptor> Find(uint32_t processId);
    void Keep(uint32_t processId, std::shared_ptr<const Platform::Descriptor> stat);
    // Forgets a kept descriptor whose process is gone.
    void Drop(const std::shared_ptr<const Platform::Descriptor>& stat);

    mutable std::mutex lock_;
    std::vector<Slot> slots_;
    uint64_t reads_ = 0;
};

}  // namespace gardelin::driver::kernel
