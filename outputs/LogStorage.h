// LogStorage: the document log as a whole, a directory of store files (TLogStore), one of
// them current and writable, the others archived and read-only, all under one key
// (LogKeys).
//
// Stores are named after their creation time in UTC, "documents-YYYY-MM-DDTHHMMSS.log",
// with "_0", "_1", ... before ".log" when that name is taken (a new store takes the suffix
// after the highest one of its second still present, never a gap an older store left); the
// archive is ordered by the time read back from the name, then by the suffix as a number,
// so it is the order in which the stores were made. The
// first append of a run saves the key records and then makes the current store; the
// maintenance (every 300 s) flushes it, rotates it once it reached a twentieth of the
// maximum total size, and prunes the oldest archived stores while everything exceeds 90 %
// of the maximum.
//
// A file that cannot be opened or read just now (the descriptor table is full, memory ran
// out, a read failed) is not a damaged one: such a store is never pruned, set aside or
// rotated for it. Found at open, it is kept in place and taken into the archive by a later
// maintenance run; met by a record walk, it ends the walk (so that nothing behind it is
// passed over) and is read again by the next one. A store a walk finds damaged is set
// aside and the walk goes on with the next store.
//
// What the log cannot read is never deleted for that reason alone (LogFiles.h): at open, a
// store that cannot be opened, named or decrypted, and a store of a newer format, is moved
// to the aside directory; the info lines say so ("..., moving it aside: %s"). The aside
// files count towards the size limit and are the first to be pruned. A size that cannot be
// read is left out of the total (and logged) rather than stopping the pruning.
//
// Threads: appends and record walks take the storage lock shared and may overlap (each
// store's own lock orders an append and a reader's snapshot); open, close, maintenance and
// the creation of the first store take it exclusively. The options have their own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"
#include "outputs/LogKeys.h"
#include "outputs/LogStore.h"
#include "outputs/LogStoreFormat.h"

namespace gardelin {

// Where a record walk begins, and which store it is reading. Records are only appended and
// stores are walked in the order they were made, so a walk that is looking for a record it
// met before may begin with the store that held it.
struct LogWalkPosition {
    // In: the path of the store to begin with; empty, or a store no longer held: the oldest.
    std::string startPath;
    // Out, kept current during the walk: the path of the store being read.
    std::string currentPath;
    // Out: the walk began with the store of startPath and passed over the stores before it.
    bool resumed = false;
    // Out, set before the first record is handed over: the walk went on inside the store of
    // startPath where the last walk with this position left it, so the records of that store
    // that earlier walks handed over are not handed over again. Only a callback that took
    // every record it did not hand back (RecordStop::kBefore) may use a position again.
    bool continued = false;
    // Kept from walk to walk: the reader of the store where the callback stopped, or else of
    // the last store walked (unless it read that store to its end), standing behind the last
    // record handed over; and that store's path.
    std::unique_ptr<TLogStoreReader> follower;
    std::string followerPath;
};

struct LogStorageOptions {
    // 500 MiB.
    static constexpr uint64_t kDefaultMaxTotalSize = 524288000;
    uint64_t maxTotalSize = kDefaultMaxTotalSize;
};

class LogStorage {
public:
    LogStorage() = default;
    ~LogStorage();
    LogStorage(const LogStorage&) = delete;
    LogStorage& operator=(const LogStorage&) = delete;

    // Takes the directory, a copy of the keys and the options, and archives the stores it
    // finds (see the top). -4 (InvalidState) when already open or without a key; -2 (InvalidParameter)
    // for an empty directory. A directory that does not exist is logged and left unopened (0; appends
    // then fail with -4 (InvalidState)).
    Status Open(const Unicode& directory, const LogKeys& keys, const LogStorageOptions& options);

    // Closes every store (the current one ends its streams) and forgets them.
    Status Close();

    // Appends a record to the current store, making it first (keys saved before) when
    // there is none. -2 (InvalidParameter) no body; 0 for length 0; -4 (InvalidState) no
    // usable directory; the failures of LogKeys::Save, NewStore and TLogStore::Append.
    Status Append(const void* body, size_t length, uint32_t index, uint64_t reserved, const std::string& id);

    // Writes every record appended to the current store so far into its file (0 when there
    // is no current store); the store's failure.
    Status Flush();

    // Flush, rotate, prune; their results are not reported.
    Status Maintain();

    // Runs the callback over every record of every store, archive first (oldest first),
    // current store last. -226 (NoDocumentStores) when there is no store. An archived store
    // that fails with damage is set aside after the walk and the walk goes on; a store that
    // cannot be opened or read just now ends the walk. The first failure is returned. A stop
    // set by the callback ends only the store being read. With a position, the walk begins
    // with the store it names when that store is still held, and goes on inside it where the
    // position's last walk stopped (see LogWalkPosition): a growing store is decoded once.
    Status ForEachRecord(RecordCallback callback, void* context, LogWalkPosition* position = nullptr);

    // Stores opened by record walks so far.
    uint64_t WalkedStoreCount() const { return walkedStores_.load(); }

    // What a look at a file's header tells: a store, something else (the header was read and
    // is wrong, or the file is too short to hold one), a file with a store's name whose header
    // is wrong (a damaged store), or nothing yet (the file could not be opened or read).
    enum class StoreFileCheck { Store, NotStore, DamagedHeader, Unreadable };
    StoreFileCheck IsStoreFile(const std::string& path);

    // Failures that say nothing about a store's content: descriptors or memory ran out, the
    // file was busy, a read failed.
    static bool IsTransient(Status status);

    void SetOptions(const LogStorageOptions& options);

    // The time a store's file name gives, as seconds since 1970 (logged "Calculated
    // outValue %u for filepath %s"). -3 (InvalidInput, value 0) for a name that is not a
    // store's.
    static Status GetCreationTime(const Unicode& path, uint32_t* out);

    // The path of a new store made at `seconds`: a free name in the directory that sorts
    // after every store of that second there.
    static Status MakeStorePath(const std::string& directory, int64_t seconds, std::string* out);

    // For tests and the plugin's status: the stores held now.
    size_t ArchiveCount();
    // Stores found at open that could not be read yet.
    size_t DeferredCount();
    bool HasCurrentStore() const { return currentOpen_.load(); }
    std::string CurrentStorePath();

private:
    Status NewStore();
    Status Rotate();
    // Closes the current store and archives it (deferred when it cannot be opened again).
    Status RetireCurrent();
    Status Prune();
    uint64_t TotalSize();
    // Takes a store file found in the directory into the archive (see the top).
    enum class Intake { Archived, Ignored, SetAside, Deferred, OutOfMemory };
    Intake TakeIn(const std::string& path);
    void TakeInDeferred();
    // Takes in every store file of the directory not known yet; a listing that fails is
    // tried again by the next maintenance run.
    Status Scan();
    bool Known(const std::string& path) const;
    Status ValidateStore(TLogStore& store);
    static Status ReadStore(TLogStore& store, RecordCallback callback, void* context);
    // ReadStore for a walk with a position: through the position's follower when the walk
    // goes on in its store (`first`: the walk's first store), else through a new one that the
    // position keeps. Once the callback stopped inside a store (*stopped), the stores after
    // it are read by readers of their own.
    static Status FollowStore(TLogStore& store, RecordCallback callback, void* context,
                              LogWalkPosition* position, bool first, bool* stopped);
    bool DirectoryUsable() const;
    void SetAside(const std::string& path);
    LogStorageOptions Options();

    ReadWriteMutex lock_;
    std::string directory_;
    LogKeys keys_;
    std::map<uint32_t, SharedHandle<TLogStore>> archive_;
    std::vector<std::string> deferred_;
    // The store whose transient failure was last reported by a walk: reported once.
    std::mutex walkLock_;
    std::string walkFailure_;
    std::atomic<uint64_t> walkedStores_{0};
    SharedHandle<TLogStore> current_;
    uint32_t currentTime_ = 0;
    std::atomic<bool> currentOpen_{false};
    bool opened_ = false;
    bool rescan_ = false;
    ReadWriteMutex optionsLock_;
    LogStorageOptions options_;
};

}  // namespace gardelin
