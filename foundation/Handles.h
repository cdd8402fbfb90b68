// Open handles of processes: the records a process's handle set holds, the entries of the
// system-wide handle table, and the reading of that table.
//
// Handles of other processes are inspected on 32-bit systems only; on a 64-bit system the
// table read and the per-process collection answer -13 "Invalid operation" and collect
// nothing (ProcessSnapshot::BuildHandleTable, ProcessInfo::CollectHandles). Log source of
// the handle code: "Handle".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Status.h"

namespace gardelin {

// One open handle of a process: the type of the object behind it as the system names it
// (empty when it could not be asked) and the handle value. Ordered by handle value.
struct HandleInfo {
    std::string typeName;
    uint32_t handle = 0;

    bool operator<(const HandleInfo& other) const { return handle < other.handle; }
};

// One entry of the system handle table, 16 bytes as the table delivers it.
struct SystemHandleEntry {
    uint32_t ownerPid = 0;
    uint8_t objectType = 0;
    uint8_t flags = 0;
    uint16_t handle = 0;
    uint32_t objectAddress = 0;
    uint32_t grantedAccess = 0;
};
static_assert(sizeof(SystemHandleEntry) == 16, "system handle entries are 16 bytes");

namespace SystemHandles {

// The first size of the system table read and the size of every type query.
inline constexpr uint32_t kQueryBufferSize = 4096;
// The table read doubles its buffer while the system says it is too small, but never past
// this: a table that keeps growing (or a query that always asks for more) ends with
// -6 (OutOfMemory) rather than exhausting memory.
inline constexpr size_t kMaxTableBufferSize = 64u * 1024 * 1024;

// A query of the system table: fills up to size bytes; 0 on success, kLengthMismatch when the
// buffer is too small, another value for any other failure.
inline constexpr int32_t kLengthMismatch = static_cast<int32_t>(0xC0000004);
using TableQuery = std::function<int32_t(uint8_t* buffer, size_t size)>;

// Reads the table with query into *buffer: zeroed buffers of kQueryBufferSize, doubled after
// each length mismatch up to kMaxTableBufferSize (then -6 (OutOfMemory)). Another failure
// counts as an empty table (a buffer holding a zero count) and is 0.
Status ReadSystemTable(const TableQuery& query, std::vector<uint8_t>* buffer);

// The system's handle table on this machine: every open descriptor of every process, as a
// count (u32) followed by the entries. The query the snapshot reads on 32-bit systems.
int32_t QuerySystemHandles(uint8_t* buffer, size_t size);

// Groups the entries of a table read by ReadSystemTable by owning process, in table order.
// The number of entries grouped; a count beyond the buffer is cut to what it holds.
size_t ForEachSystemEntry(const std::vector<uint8_t>& buffer,
                          const std::function<void(const SystemHandleEntry&)>& visit);

// The object type of a descriptor link target as the system names object types: "File"
// for files and directories, "Socket", "Pipe", "Event" (eventfd), "Timer", ... .
std::string TypeNameOfTarget(const std::string& target);

}  // namespace SystemHandles

}  // namespace gardelin
