// WriteSuppressionCache: damps files that are rewritten in quick bursts.
//
// Each recently written path has an entry with the running statistics of the intervals
// between its reported writes. Once an entry has at least `minimumWrites` interval samples
// and their mean is at most `maximumMeanIntervalMs`, every further write is suppressed: it is
// not scored, and its report (the 6,016-byte driver record, its type set to
// AsyncMsgFileModified) is kept as the entry's last suppressed report. When the file has then
// been quiet for `quietPeriodSeconds`, the once-a-second Flush replays that report once
// (replay mark set to 1) through the replay function, so that the final contents are scored.
//
// An entry dies when it passes `maximumWrites` samples or when a write comes a quiet period
// or more after the previous one (that write is scored), when Flush replays it, when the
// cache evicts it (4,096 entries at most) or when the cache is cleared. A suppressed report
// is never lost: an entry evicted or cleared while holding one hands it to the pending list,
// which the next Flush replays (on the flush's thread, never inside a hook or a Clear).
//
// Keys are the paths as the driver reports them, case and all (Linux paths are
// case-sensitive). Times are the monotonic milliseconds of platform/Clock.h, so tests drive
// them with a replaced clock.
//
// Threads: IsSuppressed runs on the driver link's threads, several at once; Flush on the Cron
// thread. The entries cache has its own lock, every entry guards its own fields, and the
// settings are read under the cache's lock. The replay function is called without any of
// these locks held; it may call IsSuppressed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "foundation/LruCache.h"
#include "foundation/Mutex.h"
#include "foundation/RunningStats.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

class WriteSuppressionCache {
public:
    static constexpr size_t kCapacity = 4096;
    static constexpr size_t kReportSize = 6016;
    using Report = std::array<uint8_t, kReportSize>;
    // Receives a replayed report (replay mark 1, type AsyncMsgFileModified).
    using ReplayFunction = std::function<void(std::span<const uint8_t> report)>;

    struct Settings {
        uint64_t minimumWrites = 10;
        uint64_t maximumWrites = 500;
        uint64_t quietPeriodSeconds = 5;
        uint64_t maximumMeanIntervalMs = 500;
    };

    class Entry {
    public:
        // A new entry whose last write is `now` (monotonic milliseconds).
        explicit Entry(uint64_t now);

        // Adds the interval since the last write as a sample, stores the report when
        // `store` (counting it as suppressed), and moves the last write to now and the
        // deadline a quiet period later. -3 (InvalidInput) for a message that is not one
        // record.
        Status Record(std::span<const uint8_t> message, uint64_t quietPeriodSeconds, bool store);

        uint64_t GetIntervalCount() const;
        // The mean interval, truncated to whole milliseconds.
        uint64_t GetMeanInterval() const;
        uint64_t GetLastWrite() const;
        uint64_t GetDeadline() const;
        uint64_t GetSuppressed() const;
        // Copies the last suppressed report. -3 (InvalidInput) without an output;
        // -7 (NotFound) when none is held.
        Status CopyReport(Report* out) const;

    private:
        mutable ReadWriteMutex lock_;
        RunningStats intervals_;
        uint64_t lastWrite_ = 0;
        uint64_t deadline_ = 0;
        uint64_t suppressed_ = 0;
        Report report_{};
    };

    explicit WriteSuppressionCache(size_t capacity = kCapacity);
    ~WriteSuppressionCache();
    WriteSuppressionCache(const WriteSuppressionCache&) = delete;
    WriteSuppressionCache& operator=(const WriteSuppressionCache&) = delete;

    // The function that scores a replayed report (the service's file-modified handler).
    // Without one, Flush logs -4 (InvalidState) and keeps everything due for a later flush.
    void SetReplay(ReplayFunction replay);

    Settings GetSettings() const;
    void SetSettings(const Settings& settings);

    // Whether this write report (AsyncMsgFileModified or SyncMsgFileModified) is to be
    // suppressed; false (-3 (InvalidInput) logged) for anything else.
    bool IsSuppressed(std::span<const uint8_t> message);

    // Empties the entries (logged "Clearing the write suppression cache."); the suppressed
    // reports they hold go to the pending list for the next Flush.
    void Clear();

    // The once-a-second job: replays the pending reports and every entry that is due
    // (deadline passed, something suppressed), most recently used first, and drops those
    // entries.
    void Flush();

    size_t Size() const { return entries_.Size(); }
    size_t PendingCount() const;
    // The entry of a path (empty handle when none), for inspection.
    SharedHandle<Entry> Find(const std::u16string& path);

private:
    // Moves an evicted or cleared entry's suppressed report to the pending list.
    void KeepPending(const SharedHandle<Entry>& entry);

    mutable CriticalSectionMutex lock_;
    Settings settings_;
    ReplayFunction replay_;
    std::vector<Report> pending_;
    LruCache<std::u16string, Entry> entries_;
};

}  // namespace gardelin
