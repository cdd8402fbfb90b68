// ProcessSnapshot: the system-wide tables that several process collections share: the
// process table, the thread lists of every process, a cache of analysed module files and the
// handle table. Each table is loaded the first time a collection asks for it and then kept,
// so enumerating every process reads each table once; a snapshot is a picture of the moment
// of its first use and is never refreshed.
//
// Shared through SharedHandle from one collection to the next. Not locked: one thread uses a
// snapshot at a time. Log source "Processes" (the handle table: "Handle").
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/FileFactsProvider.h"
#include "foundation/Handles.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

// One process of the process table.
struct ProcessTableEntry {
    uint64_t pid = 0;
    uint64_t parentPid = 0;
    uint64_t createTime = 0;   // FILETIME
    std::u16string imageName;  // the bare file name; the full path in a single-process table
    std::vector<uint32_t> threadIds;
};

// One thread as the thread table records it (THREADENTRY32's ids).
struct ThreadEntry {
    uint32_t threadId = 0;
    uint32_t ownerPid = 0;
};

// What a snapshot reads its handle table with; the defaults read the system's.
struct ProcessSnapshotOptions {
    // The query of the system handle table; empty: SystemHandles::QuerySystemHandles.
    SystemHandles::TableQuery handleQuery;
    // Reads the handle table (and lets handles be collected) as on a 32-bit system, whatever
    // the width of this one.
    bool treatAs32Bit = false;
};

class ProcessSnapshot {
public:
    explicit ProcessSnapshot(ProcessSnapshotOptions options = {});
    virtual ~ProcessSnapshot() = default;
    ProcessSnapshot(const ProcessSnapshot&) = delete;
    ProcessSnapshot& operator=(const ProcessSnapshot&) = delete;

    // Loads what the ProcessInfoFlags ask for and is not loaded yet (0x2, 0x4 and 0x40 the
    // process table: the full table when pid is 0 or threads are asked, else a one-entry
    // table for the pid; 0x40 the thread table; 0x10 and 0x20 the module-file cache; 0x100
    // the handle table). A table that cannot be loaded is marked loaded and stays empty.
    // Always 0.
    Status Load(uint32_t flags, uint32_t pid);

    bool ProcessTableLoaded() const { return processTableLoaded_; }
    // The entry under the cursor, or null at the end. When no table exists at all (a failed
    // single-process build, or no load yet) the full table is loaded first.
    const ProcessTableEntry* CurrentEntry();
    // The current entry; the cursor moves on.
    const ProcessTableEntry* NextEntry();
    void ResetCursor() { cursor_ = 0; }

    // The thread table's records for a process, or null when it has none.
    const std::vector<ThreadEntry>* ThreadsOf(uint32_t pid) const;

    // The module-file cache, by the path the module file reports.
    SharedHandle<ModuleFile> FindModuleFile(const std::u16string& path) const;
    void AddModuleFile(const std::u16string& path, const SharedHandle<ModuleFile>& file);

    // Reads the system handle table and groups it by owner (-13 (InvalidOperation) on 64-bit
    // systems); logs the number of entries grouped at debug level in every case.
    Status BuildHandleTable();
    bool HandleTableLoaded() const { return handleTableLoaded_; }
    bool HandleRoutinesResolved() const { return handleRoutinesResolved_; }
    // The handle table's entries for a process, or null.
    const std::vector<SystemHandleEntry>* HandlesOf(uint32_t pid) const;

    // Whether handles are read: on a 32-bit system, or when the options say so.
    bool TreatAs32Bit() const;

private:
    void LoadNativeTable();
    void LoadSingleProcess(uint32_t pid);
    void BuildThreadTable();

    bool processTableLoaded_ = false;
    bool haveTable_ = false;
    bool fullTableTried_ = false;  // a failed full read is not repeated for every access
    std::vector<ProcessTableEntry> entries_;
    size_t cursor_ = 0;

    bool threadTableBuilt_ = false;
    std::unordered_map<uint32_t, std::vector<ThreadEntry>> threads_;

    bool moduleCacheInitialised_ = false;
    std::unordered_map<std::u16string, SharedHandle<ModuleFile>> moduleFiles_;

    bool handleTableLoaded_ = false;
    bool handleRoutinesResolved_ = false;
    std::unordered_map<uint32_t, std::vector<SystemHandleEntry>> handles_;
    ProcessSnapshotOptions options_;
};

}  // namespace gardelin
