// The write-suppression cache: bursts of writes to one file are scored once, after the
// file has gone quiet.
#include "protection/WriteSuppressionCache.h"

#include <cstring>
#include <utility>

#include "driver/wire/KernelMessage.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/Unicode.h"
#include "platform/ByteReader.h"
#include "platform/Clock.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "FileScore";

constexpr uint32_t kAsyncFileModified = static_cast<uint32_t>(driver::KernelMessageType::AsyncMsgFileModified);
constexpr uint32_t kSyncFileModified = static_cast<uint32_t>(driver::KernelMessageType::SyncMsgFileModified);
static_assert(WriteSuppressionCache::kReportSize == driver::kKernelMessageSize);

uint32_t MessageType(std::span<const uint8_t> message) {
    return byteorder::LoadLittle<uint32_t>(message.data() + driver::record::kType.offset);
}

void MarkReplayed(WriteSuppressionCache::Report* report) {
    byteorder::StoreLittle<uint32_t>(report->data() + driver::filemod::kReplayMark.offset, 1u);
}
}  // namespace

// ---- Entry -------------------------------------------------------------------------------

WriteSuppressionCache::Entry::Entry(uint64_t now) : lastWrite_(now) {}

Status WriteSuppressionCache::Entry::Record(std::span<const uint8_t> message, uint64_t quietPeriodSeconds,
                                            bool store) {
    if (message.size() != kReportSize) return GLOG_FAIL(Status::InvalidInput);
    const uint64_t now = Platform::TickCount64();
    ExclusiveLockGuard guard(lock_);
    // The entry's creation counts as its first write, so the first report adds a sample
    // close to 0 ms and the k-th report leaves k samples.
    intervals_.Add(static_cast<double>(now >= lastWrite_ ? now - lastWrite_ : 0));
    if (store) {
        ++suppressed_;
        std::memcpy(report_.data(), message.data(), kReportSize);
        byteorder::StoreLittle<uint32_t>(report_.data() + driver::record::kType.offset, kAsyncFileModified);
    }
    lastWrite_ = now;
    deadline_ = now + quietPeriodSeconds * 1000;
    return Status::Success;
}

uint64_t WriteSuppressionCache::Entry::GetIntervalCount() const {
    SharedLockGuard guard(lock_);
    return intervals_.Count();
}

uint64_t WriteSuppressionCache::Entry::GetMeanInterval() const {
    SharedLockGuard guard(lock_);
    const double mean = intervals_.Mean();
    return mean > 0 ? static_cast<uint64_t>(mean) : 0;
}

uint64_t WriteSuppressionCache::Entry::GetLastWrite() const {
    SharedLockGuard guard(lock_);
    return lastWrite_;
}

uint64_t WriteSuppressionCache::Entry::GetDeadline() const {
    SharedLockGuard guard(lock_);
    return deadline_;
}

uint64_t WriteSuppressionCache::Entry::GetSuppressed() const {
    SharedLockGuard guard(lock_);
    return suppressed_;
}

Status WriteSuppressionCache::Entry::CopyReport(Report* out) const {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidInput);
    SharedLockGuard guard(lock_);
    if (suppressed_ == 0) return GLOG_FAIL(Status::NotFound);
    *out = report_;
    return Status::Success;
}

// ---- Cache -------------------------------------------------------------------------------

WriteSuppressionCache::WriteSuppressionCache(size_t capacity) : entries_(capacity, kLogSource) {}

WriteSuppressionCache::~WriteSuppressionCache() = default;

void WriteSuppressionCache::SetReplay(ReplayFunction replay) {
    MutexGuard guard(lock_);
    replay_ = std::move(replay);
}

WriteSuppressionCache::Settings WriteSuppressionCache::GetSettings() const {
    MutexGuard guard(lock_);
    return settings_;
}

void WriteSuppressionCache::SetSettings(const Settings& settings) {
    MutexGuard guard(lock_);
    settings_ = settings;
}

size_t WriteSuppressionCache::PendingCount() const {
    MutexGuard guard(lock_);
    return pending_.size();
}

SharedHandle<WriteSuppressionCache::Entry> WriteSuppressionCache::Find(const std::u16string& path) {
    SharedHandle<Entry> entry;
    if (entries_.Get(path, &entry) != Status::Success) entry.Reset();
    return entry;
}

void WriteSuppressionCache::KeepPending(const SharedHandle<Entry>& entry) {
    if (entry.IsEmpty() || entry->GetSuppressed() == 0) return;
    Report report;
    if (entry->CopyReport(&report) != Status::Success) return;
    MarkReplayed(&report);
    try {
        MutexGuard guard(lock_);
        pending_.push_back(report);
    } catch (const std::bad_alloc&) {
        GLOG_STATUS(Status::OutOfMemory);
    }
}

bool WriteSuppressionCache::IsSuppressed(std::span<const uint8_t> message) {
    if (message.size() != kReportSize) {
        GLOG_STATUS(Status::InvalidInput);
        return false;
    }
    const uint32_t type = MessageType(message);
    if (type != kAsyncFileModified && type != kSyncFileModified) {
        GLOG_STATUS(Status::InvalidInput);
        return false;
    }
    const uint64_t now = Platform::TickCount64();
    driver::layout::FieldReader reader(message);
    const std::u16string key = reader.Utf16(driver::filemod::kName);
    if (!reader.Ok() || key.empty()) {
        GLOG_STATUS(Status::InvalidInput);
        return false;
    }
    const Settings settings = GetSettings();

    SharedHandle<Entry> entry;
    if (entries_.Get(key, &entry) == Status::Success && !entry.IsEmpty()) {
        const uint64_t last = entry->GetLastWrite();
        const uint64_t quietFor = now >= last ? (now - last) / 1000 : 0;
        if (entry->GetIntervalCount() > settings.maximumWrites || quietFor >= settings.quietPeriodSeconds) {
            // This write is scored, which covers whatever the entry held back.
            entries_.Remove(key);
            return false;
        }
        const bool suppressed = entry->GetIntervalCount() >= settings.minimumWrites &&
                                entry->GetMeanInterval() <= settings.maximumMeanIntervalMs;
        if (suppressed) {
            GLOG(Logging::Info, "Suppressing write to %s", Strings::FileNameForLog(key).c_str());
        }
        const Status status = entry->Record(message, settings.quietPeriodSeconds, suppressed);
        if (status != Status::Success) GLOG_STATUS(status);
        return suppressed;
    }

    auto created = MakeShared<Entry>(now);
    if (created.IsEmpty()) {
        GLOG_STATUS(Status::OutOfMemory);
        return false;
    }
    const Status recorded = created->Record(message, settings.quietPeriodSeconds, false);
    if (recorded != Status::Success) GLOG_STATUS(recorded);
    GLOG(Logging::Trace, "Adding %s to the suppression cache.", Strings::FileNameForLog(key).c_str());
    SharedHandle<Entry> evicted;
    const Status put = entries_.Put(key, created, &evicted);
    if (put != Status::Success) GLOG_STATUS(put);
    // An entry pushed out while holding back a write still owes that write its scoring.
    KeepPending(evicted);
    return false;
}

void WriteSuppressionCache::Clear() {
    GLOG(Logging::Info, "Clearing the write suppression cache.");
    std::vector<std::u16string> keys;
    if (entries_.ListKeys(&keys) == Status::Success) {
        for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
            SharedHandle<Entry> entry;
            if (entries_.Get(*key, &entry) == Status::Success) KeepPending(entry);
        }
    }
    entries_.Clear();
}

void WriteSuppressionCache::Flush() {
    ReplayFunction replay;
    std::vector<Report> pending;
    {
        MutexGuard guard(lock_);
        if (!replay_) {
            GLOG_STATUS(Status::InvalidState);
            return;
        }
        replay = replay_;
        pending.swap(pending_);
    }
    for (const auto& report : pending) {
        GLOG(Logging::Info, "Flushing %s from the file write cache.",
             Strings::FileNameForLog(driver::layout::FieldReader(report).Utf16(driver::filemod::kName)).c_str());
        replay(std::span<const uint8_t>(report));
    }

    const uint64_t now = Platform::TickCount64();
    std::vector<std::u16string> keys;
    if (entries_.ListKeys(&keys) != Status::Success) return;
    // Looking an entry up makes it the most recent one: walking from the least to the most
    // recently used keeps the cache's order as it was.
    std::vector<std::u16string> due;
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        SharedHandle<Entry> entry;
        if (entries_.Get(*key, &entry) != Status::Success || entry.IsEmpty()) continue;
        if (entry->GetDeadline() < now && entry->GetSuppressed() > 0) due.insert(due.begin(), *key);
    }
    for (const auto& key : due) {
        SharedHandle<Entry> entry;
        if (entries_.Get(key, &entry) != Status::Success || entry.IsEmpty()) continue;
        if (!(entry->GetDeadline() < now && entry->GetSuppressed() > 0)) continue;
        Report report;
        const Status copied = entry->CopyReport(&report);
        if (copied != Status::Success) {
            GLOG_STATUS(copied);
            return;
        }
        GLOG(Logging::Info, "Flushing %s from the file write cache.", Strings::FileNameForLog(key).c_str());
        MarkReplayed(&report);
        replay(std::span<const uint8_t>(report));
        // The replay may have passed through IsSuppressed and replaced the entry; only the
        // entry that was replayed goes.
        SharedHandle<Entry> current;
        if (entries_.Get(key, &current) == Status::Success && current.Get() == entry.Get()) {
            entries_.Remove(key);
        }
    }
}

}  // namespace gardelin
