#include "outputs/LogStorage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/Directory.h"
#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/Time.h"
#include "foundation/Utils.h"
#include "outputs/LogFiles.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "LogStorage";

constexpr char kPrefix[] = "documents-";
// "documents-YYYY-MM-DDTHHMMSS": the name without suffix and extension.
constexpr size_t kBaseLength = 27;
constexpr char kExtension[] = ".log";
// Names tried for stores made within one second.
constexpr int kMaxSuffix = 100000;

struct AsideFile {
    int64_t modified = 0;
    std::string path;
    uint64_t size = 0;
};

std::vector<AsideFile> ListAside(const std::string& directory) {
    std::vector<AsideFile> files;
    const std::string aside = LogFiles::AsideDirectory(directory);
    if (!Utils::PathExists(Unicode(aside))) return files;
    std::vector<Unicode> paths;
    if (Dir::List(Unicode(aside), &paths, true) != Status::Success) return files;
    for (const Unicode& path : paths) {
        FileStat stat;
        if (File::GetStat(path, &stat) != Status::Success) continue;
        files.push_back({stat.modificationTime, path.GetUtf8(true),
                         stat.size > 0 ? static_cast<uint64_t>(stat.size) : 0});
    }
    std::sort(files.begin(), files.end(), [](const AsideFile& a, const AsideFile& b) {
        return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
    });
    return files;
}

// A field of digits with its leading zeros dropped (all zeros: 0).
bool ParseField(const std::string& name, size_t offset, size_t length, uint16_t* out) {
    if (offset + length > name.size()) return false;
    size_t start = offset;
    const size_t end = offset + length;
    while (start < end && name[start] == '0') ++start;
    if (start == end) {
        *out = 0;
        return true;
    }
    return Strings::ParseUint16(name.data() + start, end - start, out) == Status::Success;
}

bool ValidSuffix(const std::string& name) {
    const std::string rest = name.substr(kBaseLength);
    if (rest == kExtension) return true;
    if (rest.size() < 6 || rest[0] != '_' || rest.compare(rest.size() - 4, 4, kExtension) != 0) return false;
    const std::string number = rest.substr(1, rest.size() - 5);
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

constexpr int64_t kNotStoreName = -2;
constexpr int64_t kNoSuffix = -1;

// The "_N" of a store's file name as a number (-1 without one, -2 (InvalidParameter) for a
// name that is not a store's). Names of one second are ordered by it: "_10" comes after "_9",
// not before "_2".
int64_t SuffixOf(const std::string& name) {
    if (name.size() <= kBaseLength || name.compare(0, sizeof kPrefix - 1, kPrefix) != 0 || !ValidSuffix(name))
        return kNotStoreName;
    const std::string rest = name.substr(kBaseLength);
    if (rest == kExtension) return kNoSuffix;
    const std::string number = rest.substr(1, rest.size() - 5);
    if (number.size() > 9) return kNotStoreName;  // beyond any suffix the log makes
    return std::stoll(number);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The order stores were made in: by the second in the name, then by suffix. Other files
// keep their name order.
struct StoreOrder {
    std::string key;
    int64_t suffix = kNotStoreName;
    std::string path;
    bool operator<(const StoreOrder& other) const {
        return std::tie(key, suffix, path) < std::tie(other.key, other.suffix, other.path);
    }
};

StoreOrder StoreOrderOf(const std::string& path) {
    const std::string name = NameOf(path);
    const int64_t suffix = SuffixOf(name);
    return StoreOrder{suffix == kNotStoreName ? name : name.substr(0, kBaseLength), suffix, path};
}

Status StopAtFirstRecord(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, const char*, int* stop,
                         void*) {
    *stop = 1;
    return Status::Success;
}

}  // namespace

LogStorage::~LogStorage() {
    (void)Close();  // a destructor has no one to tell
}

LogStorageOptions LogStorage::Options() {
    SharedLockGuard guard(optionsLock_);
    return options_;
}

void LogStorage::SetOptions(const LogStorageOptions& options) {
    ExclusiveLockGuard guard(optionsLock_);
    options_ = options;
}

bool LogStorage::DirectoryUsable() const {
    return !directory_.empty() && Utils::PathExists(Unicode(directory_));
}

void LogStorage::SetAside(const std::string& path) {
    if (LogFiles::MoveAside(directory_, path) != Status::Success) {
        GLOG(Logging::Info, "Could not move document log store aside, leaving it in place: %s", path.c_str());
    }
}

Status LogStorage::Open(const Unicode& directory, const LogKeys& keys, const LogStorageOptions& options) {
    ExclusiveLockGuard guard(lock_);
    if (opened_) return GLOG_FAIL(Status::InvalidState);
    if (directory.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    // Without a key every store would fail validation and be set aside.
    if (!keys.IsSet()) return GLOG_FAIL(Status::InvalidState);
    keys_ = keys;
    directory_ = directory.GetUtf8(true);
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
    SetOptions(options);
    archive_.clear();

    if (!Utils::PathExists(directory)) {
        GLOG(Logging::Info, "document log directory doesn't exist (this is ok)");
        return Status::Success;
    }
    deferred_.clear();
    const Status status = Scan();
    if (status == Status::OutOfMemory) return GLOG_FAIL(status);
    opened_ = true;
    return Status::Success;
}

Status LogStorage::Scan() {
    std::vector<Unicode> files;
    Status status = Dir::List(Unicode(directory_), &files, true);
    if (status != Status::Success) {
        // The stores are still there: a listing that fails now (no descriptor left) must
        // neither stop the log nor lose them.
        if (!rescan_) {
            GLOG(Logging::Warning, "Could not list document log directory %s now, looking again at the next maintenance",
                 directory_.c_str());
        }
        rescan_ = true;
        return GLOG_FAIL(status);
    }
    rescan_ = false;
    std::vector<StoreOrder> ordered;
    ordered.reserve(files.size());
    for (const Unicode& file : files) ordered.push_back(StoreOrderOf(file.GetUtf8(true)));
    std::sort(ordered.begin(), ordered.end());
    for (const StoreOrder& entry : ordered) {
        const std::string& path = entry.path;
        if (Known(path)) continue;
        if (TakeIn(path) == Intake::OutOfMemory) return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

bool LogStorage::Known(const std::string& path) const {
    if (current_ != nullptr && current_->Path().GetUtf8(true) == path) return true;
    for (const auto& [created, store] : archive_) {
        if (store->Path().GetUtf8(true) == path) return true;
    }
    return std::find(deferred_.begin(), deferred_.end(), path) != deferred_.end();
}

bool LogStorage::IsTransient(Status status) {
    return LogFiles::IsTransient(status);
}

LogStorage::Intake LogStorage::TakeIn(const std::string& path) {
    const Unicode file(path);
    const StoreFileCheck check = IsStoreFile(path);
    if (check == StoreFileCheck::NotStore) return Intake::Ignored;
    if (check == StoreFileCheck::DamagedHeader) {
        GLOG(Logging::Info, "Document log store has a damaged header, moving it aside: %s", path.c_str());
        SetAside(path);
        return Intake::SetAside;
    }
    if (check == StoreFileCheck::Unreadable) {
        deferred_.push_back(path);
        return Intake::Deferred;
    }
    SharedHandle<TLogStore> store(new (std::nothrow) TLogStore());
    if (store == nullptr) return Intake::OutOfMemory;
    // A store that cannot be used: kept to be tried again when the failure says nothing
    // about the file, set aside otherwise (the line says which step failed).
    auto refuse = [&](Status status, const char* step, const char* asideLine) {
        (void)store->Close();  // opened only to be read: nothing to write
        if (IsTransient(status)) {
            GLOG(Logging::Warning, "Could not %s existing store now, keeping it to try again: %s", step, path.c_str());
            deferred_.push_back(path);
            return Intake::Deferred;
        }
        GLOG(Logging::Info, "%s, moving it aside: %s", asideLine, path.c_str());
        SetAside(path);
        return Intake::SetAside;
    };
    Status status = store->Open(file, keys_.Record(), LogStoreFormat::kCompressionLevel, 0);
    if (status != Status::Success) return refuse(status, "open", "Failed to initialize validated LogStore");
    uint32_t created = 0;
    status = GetCreationTime(file, &created);
    if (status != Status::Success) return refuse(status, "name", "Could not get creation time for existing store");
    status = ValidateStore(*store);
    if (status != Status::Success) return refuse(status, "read", "Could not decrypt existing store");
    while (archive_.count(created) != 0 && created != UINT32_MAX) ++created;
    archive_[created] = store;
    return Intake::Archived;
}

void LogStorage::TakeInDeferred() {
    std::vector<std::string> waiting;
    waiting.swap(deferred_);
    for (const std::string& path : waiting) {
        if (!Utils::PathExists(Unicode(path))) continue;
        if (TakeIn(path) == Intake::OutOfMemory) deferred_.push_back(path);
    }
}

size_t LogStorage::DeferredCount() {
    SharedLockGuard guard(lock_);
    return deferred_.size();
}

Status LogStorage::Close() {
    ExclusiveLockGuard guard(lock_);
    Status first = Status::Success;
    for (auto& [created, store] : archive_) {
        const Status status = store->Close();
        if (status != Status::Success && first == Status::Success) first = status;
    }
    archive_.clear();
    deferred_.clear();
    rescan_ = false;
    if (current_ != nullptr) {
        const Status status = current_->Close();
        if (status != Status::Success && first == Status::Success) first = status;
        current_ = nullptr;
    }
    currentOpen_ = false;
    opened_ = false;
    // A closed storage takes no record until it is opened again: an append now would start a
    // store in the old directory with the old key, which a new start may no longer hold.
    directory_.clear();
    keys_ = LogKeys();
    if (first != Status::Success) return GLOG_FAIL(first);
    return Status::Success;
}

LogStorage::StoreFileCheck LogStorage::IsStoreFile(const std::string& path) {
    const Unicode file(path);
    FileStat stat;
    if (!Utils::PathExists(file)) return StoreFileCheck::NotStore;
    if (File::GetStat(file, &stat) != Status::Success) {
        // Gone meanwhile, or its details cannot be had just now.
        return Utils::PathExists(file) ? StoreFileCheck::Unreadable : StoreFileCheck::NotStore;
    }
    if (stat.size <= static_cast<int64_t>(LogStoreFormat::kFileHeaderSize)) {
        GLOG_STATUS(Status::InvalidFormat);
        return StoreFileCheck::NotStore;
    }
    uint32_t magic = 0;
    uint32_t version = 0;
    {
        // Only a header that was read and is wrong makes a file "not a store": a store that
        // merely cannot be opened now (descriptors used up) keeps every document it holds.
        File handle;
        if (handle.Open(file, FileAccess::Read, false, FileShare::All) != Status::Success) {
            GLOG(Logging::Info, "Could not open document log store to check it, keeping it: %s", path.c_str());
            return StoreFileCheck::Unreadable;
        }
        uint8_t header[8];
        const int32_t got = handle.Read(header, sizeof header, true);
        if (got < 0) {
            GLOG(Logging::Info, "Could not read document log store to check it, keeping it: %s", path.c_str());
            return StoreFileCheck::Unreadable;
        }
        if (got != static_cast<int32_t>(sizeof header)) return StoreFileCheck::NotStore;
        ByteReader reader(header, sizeof header);
        LogStoreFormat::ReadBig32(reader, &magic);
        LogStoreFormat::ReadBig32(reader, &version);
    }
    if (magic != LogStoreFormat::kMagic) {
        // A file of a store's name was written as a store: its documents may still be
        // recovered, so it is not taken for a foreign file.
        return SuffixOf(NameOf(path)) != kNotStoreName ? StoreFileCheck::DamagedHeader : StoreFileCheck::NotStore;
    }
    if (version > LogStoreFormat::kVersion) {
        // Written by a newer agent: it may hold documents that agent had not delivered.
        GLOG(Logging::Info, "Log Store found, but version is incompatible. Moving aside %s", path.c_str());
        SetAside(path);
        return StoreFileCheck::NotStore;
    }
    return StoreFileCheck::Store;
}

Status LogStorage::GetCreationTime(const Unicode& path, uint32_t* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *out = 0;
    Unicode nameText;
    Status status = Utils::GetFileName(path, &nameText);
    const std::string name = status == Status::Success ? nameText.GetUtf8(true) : std::string();
    uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool valid = name.size() > kBaseLength && name.compare(0, sizeof kPrefix - 1, kPrefix) == 0 &&
                 name[14] == '-' && name[17] == '-' && name[20] == 'T' && ValidSuffix(name) &&
                 ParseField(name, 10, 4, &year) && ParseField(name, 15, 2, &month) &&
                 ParseField(name, 18, 2, &day) && ParseField(name, 21, 2, &hour) &&
                 ParseField(name, 23, 2, &minute) && ParseField(name, 25, 2, &second);
    valid = valid && year > 1969 && month < 13 && day < 32 && hour < 24 && minute < 61 && second < 62;
    int64_t seconds = -1;
    if (valid) {
        struct tm broken {};
        broken.tm_year = year - 1900;
        broken.tm_mon = month - 1;
        broken.tm_mday = day;
        broken.tm_hour = hour;
        broken.tm_min = minute;
        broken.tm_sec = second;
        seconds = static_cast<int64_t>(timegm(&broken));
    }
    if (valid && seconds >= 0 && seconds <= static_cast<int64_t>(UINT32_MAX))
        *out = static_cast<uint32_t>(seconds);
    const std::string text = path.GetUtf8(true);
    GLOG(Logging::Info, "Calculated outValue %u for filepath %s", *out, text.c_str());
    if (!valid || seconds < 0 || seconds > static_cast<int64_t>(UINT32_MAX))
        return GLOG_FAIL(Status::InvalidInput);
    return Status::Success;
}

Status LogStorage::MakeStorePath(const std::string& directory, int64_t seconds, std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const time_t when = static_cast<time_t>(seconds);
    struct tm broken {};
    if (gmtime_r(&when, &broken) == nullptr) return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    char base[64];
    std::snprintf(base, sizeof base, "documents-%04d-%02d-%02dT%02d%02d%02d", broken.tm_year + 1900,
                  broken.tm_mon + 1, broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec);
    // The name goes after every store of the same second still in the directory, not into
    // the first gap: a store set aside or pruned frees a name that sorts before the stores
    // made after it, and a new store there would be walked before them after a restart
    // (and the replay, finding its position only further on, would pass its records over).
    std::vector<Unicode> files;
    const Status listed = Dir::List(Unicode(directory), &files, true);
    if (listed != Status::Success) return GLOG_FAIL(listed);
    int64_t highest = kNotStoreName;
    for (const Unicode& file : files) {
        const std::string name = NameOf(file.GetUtf8(true));
        if (name.compare(0, kBaseLength, base) == 0) highest = std::max(highest, SuffixOf(name));
    }
    int64_t suffix = highest == kNotStoreName ? kNoSuffix : highest + 1;
    std::string path;
    for (;; ++suffix) {
        if (suffix >= kMaxSuffix) return GLOG_FAIL(Status::AlreadyExists);
        path = directory + "/" + base + (suffix == kNoSuffix ? "" : "_" + std::to_string(suffix)) + kExtension;
        if (!Utils::PathExists(Unicode(path))) break;
    }
    *out = std::move(path);
    return Status::Success;
}

Status LogStorage::NewStore() {
    if (!DirectoryUsable()) return GLOG_FAIL(Status::InvalidState);
    TimeSpec now;
    Status status = WinTime::Now(&now);
    std::string path;
    if (status == Status::Success) status = MakeStorePath(directory_, now.seconds, &path);
    if (status != Status::Success) return GLOG_FAIL(status);
    current_ = SharedHandle<TLogStore>(new (std::nothrow) TLogStore());
    if (current_ == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    status = current_->Open(Unicode(path), keys_.Record(), LogStoreFormat::kCompressionLevel, 0);
    if (status != Status::Success) {
        current_ = nullptr;
        return GLOG_FAIL(status);
    }
    if (now.seconds < 0 || now.seconds > static_cast<int64_t>(UINT32_MAX))
        return GLOG_FAIL(Status::OutOfRange);
    currentTime_ = static_cast<uint32_t>(now.seconds);
    currentOpen_ = true;
    return Status::Success;
}

Status LogStorage::Append(const void* body, size_t length, uint32_t index, uint64_t reserved,
                          const std::string& id) {
    if (body == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (length == 0) return Status::Success;
    if (!currentOpen_) {
        ExclusiveLockGuard guard(lock_);
        if (!currentOpen_) {
            if (!DirectoryUsable()) return GLOG_FAIL(Status::InvalidState);
            // The key must be on disk before any store written with it exists: a store
            // whose key was lost can never be read again.
            Status status = keys_.Save();
            if (status == Status::Success) status = NewStore();
            if (status != Status::Success) return GLOG_FAIL(status);
        }
    }
    Status status = Status::Success;
    bool broken = false;
    {
        SharedLockGuard guard(lock_);
        if (!currentOpen_ || current_ == nullptr) return GLOG_FAIL(Status::InvalidState);
        status = current_->Append(body, length, index, reserved, id);
        broken = status != Status::Success && current_->IsBroken();
    }
    if (broken) {
        // A store whose write failed (a full disk) takes nothing more: it is archived with
        // what it holds at once, so the next append can start a new store instead of
        // failing until the next maintenance run.
        ExclusiveLockGuard guard(lock_);
        if (currentOpen_ && current_ != nullptr && current_->IsBroken()) (void)RetireCurrent();
    }
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status LogStorage::Flush() {
    SharedLockGuard guard(lock_);
    if (!currentOpen_ || current_ == nullptr) return Status::Success;
    const Status status = current_->Flush();
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status LogStorage::Maintain() {
    ExclusiveLockGuard guard(lock_);
    if (currentOpen_ && current_ != nullptr) {
        (void)current_->Flush();  // by contract not reported; each step logs its failure
        (void)Rotate();
    }
    if (!deferred_.empty()) TakeInDeferred();
    if (rescan_) (void)Scan();
    (void)Prune();
    return Status::Success;
}

Status LogStorage::Rotate() {
    uint64_t size = 0;
    Status status = current_->GetSize(&size);
    if (status != Status::Success) return GLOG_FAIL(status);
    const LogStorageOptions options = Options();
    const std::string path = current_->Path().GetUtf8(true);
    // A current store that cannot be looked at just now is still the store being written.
    const StoreFileCheck check = IsStoreFile(path);
    if (!current_->IsBroken() && (check == StoreFileCheck::Store || check == StoreFileCheck::Unreadable) &&
        size < options.maxTotalSize / 20)
        return Status::Success;

    Status first = RetireCurrent();
    status = NewStore();
    if (status != Status::Success && first == Status::Success) first = status;
    if (first != Status::Success) return GLOG_FAIL(first);
    return Status::Success;
}

Status LogStorage::RetireCurrent() {
    // A close that fails still ends the store: appending to it again could only fail.
    const std::string path = current_->Path().GetUtf8(true);
    Status first = current_->Close();
    if (first != Status::Success) GLOG_STATUS(first);
    currentOpen_ = false;
    // The current store is the newest: it goes behind every archived one, also behind a
    // store made within the same second (which would otherwise lose its place, and with it
    // every walk of its records).
    uint32_t created = currentTime_;
    if (!archive_.empty() && archive_.rbegin()->first >= created && archive_.rbegin()->first != UINT32_MAX)
        created = archive_.rbegin()->first + 1;
    current_ = nullptr;
    if (Utils::PathExists(Unicode(path))) {
        SharedHandle<TLogStore> archived(new (std::nothrow) TLogStore());
        if (archived == nullptr) return GLOG_FAIL(Status::OutOfMemory);
        const Status status =
            archived->Open(Unicode(path), keys_.Record(), LogStoreFormat::kCompressionLevel, 0);
        if (status == Status::Success) {
            archive_[created] = archived;
        } else {
            // Its records are still in the file: taken in again by a later maintenance run.
            deferred_.push_back(path);
            if (first == Status::Success) first = status;
        }
    }
    if (first != Status::Success) return GLOG_FAIL(first);
    return Status::Success;
}

uint64_t LogStorage::TotalSize() {
    uint64_t total = 0;
    uint64_t size = 0;
    if (currentOpen_ && current_ != nullptr) {
        if (current_->GetSize(&size) == Status::Success) {
            total += size;
        } else {
            GLOG(Logging::Info, "Could not read the size of document log store %s",
                 current_->Path().GetUtf8(true).c_str());
        }
    }
    for (auto& [created, store] : archive_) {
        if (store->GetSize(&size) == Status::Success) {
            total += size;
        } else {
            GLOG(Logging::Info, "Could not read the size of document log store %s",
                 store->Path().GetUtf8(true).c_str());
        }
    }
    for (const AsideFile& file : ListAside(directory_)) total += file.size;
    return total;
}

Status LogStorage::Prune() {
    const LogStorageOptions options = Options();
    const uint64_t limit = options.maxTotalSize / 100 * 90 + options.maxTotalSize % 100 * 90 / 100;
    while (TotalSize() > limit) {
        // Files set aside cannot be read with the current key: they go before any store
        // that can still be delivered.
        const std::vector<AsideFile> aside = ListAside(directory_);
        if (!aside.empty()) {
            const Unicode path(aside.front().path);
            if (File::Delete(path) == Status::Success) {
                GLOG(Logging::Info, "Pruned set-aside document log file: %s", aside.front().path.c_str());
                continue;
            }
            GLOG(Logging::Info, "Failed to remove set-aside document log file: %s",
                 aside.front().path.c_str());
        }
        if (archive_.empty()) break;
        auto oldest = archive_.begin();
        const Unicode path = oldest->second->Path();
        const std::string text = path.GetUtf8(true);
        (void)oldest->second->Close();  // an archived store is only read
        archive_.erase(oldest);
        if (File::Delete(path) == Status::Success) {
            GLOG(Logging::Info, "Pruned oldest document log store: %s", text.c_str());
        } else {
            GLOG(Logging::Info, "Failed to remove oldest document log store: %s", text.c_str());
        }
    }
    for (auto it = archive_.begin(); it != archive_.end();) {
        const std::string text = it->second->Path().GetUtf8(true);
        const StoreFileCheck check = IsStoreFile(text);
        if (check == StoreFileCheck::Store || check == StoreFileCheck::Unreadable) {
            ++it;
            continue;
        }
        (void)it->second->Close();  // an archived store is only read
        if (check == StoreFileCheck::DamagedHeader) {
            GLOG(Logging::Info, "Document log store has a damaged header, moving it aside: %s", text.c_str());
            SetAside(text);
        } else if (!Utils::PathExists(Unicode(text)) || File::Delete(Unicode(text)) == Status::Success) {
            GLOG(Logging::Info, "Pruned invalid document log store: %s", text.c_str());
        } else {
            GLOG(Logging::Info, "Failed to remove invalid document log store: %s", text.c_str());
        }
        it = archive_.erase(it);
    }
    return Status::Success;
}

Status LogStorage::ReadStore(TLogStore& store, RecordCallback callback, void* context) {
    std::unique_ptr<TLogStoreReader> reader;
    Status status = store.OpenReader(&reader);
    if (status != Status::Success) return GLOG_FAIL(status);
    int stop = 0;
    status = reader->ReadAll(&stop, callback, context);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status LogStorage::FollowStore(TLogStore& store, RecordCallback callback, void* context,
                               LogWalkPosition* position, bool first, bool* stopped) {
    // After a store where the callback stopped, the position keeps that store's follower:
    // the walk goes on there next time.
    if (position == nullptr || *stopped) return ReadStore(store, callback, context);
    const std::string path = store.Path().GetUtf8(true);
    if (first && position->resumed && position->follower != nullptr && position->followerPath == path) {
        position->continued = true;
    } else {
        position->follower.reset();
        position->followerPath.clear();
        const Status status = store.OpenFollower(&position->follower);
        if (status != Status::Success) return GLOG_FAIL(status);
        position->followerPath = path;
    }
    uint64_t limit = 0;
    int stop = 0;
    Status status = store.FollowLimit(&limit);
    if (status == Status::Success) status = position->follower->ReadMore(limit, &stop, callback, context);
    if (status != Status::Success) {
        // Where it stands is not known: the next walk reads the store afresh.
        position->follower.reset();
        position->followerPath.clear();
        return GLOG_FAIL(status);
    }
    // A store read to its end needs no follower; a walk that begins with it again reads it
    // afresh, as it reads every store no follower stands in.
    if (position->follower->Finished()) {
        position->follower.reset();
        position->followerPath.clear();
    } else if (stop != 0) {
        *stopped = true;
    }
    return Status::Success;
}

Status LogStorage::ValidateStore(TLogStore& store) {
    const Status status = ReadStore(store, StopAtFirstRecord, nullptr);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status LogStorage::ForEachRecord(RecordCallback callback, void* context, LogWalkPosition* position) {
    std::vector<SharedHandle<TLogStore>> damaged;
    Status first = Status::Success;
    {
        SharedLockGuard guard(lock_);
        if (archive_.empty() && !(currentOpen_ && current_ != nullptr))
            return GLOG_FAIL(Status::NoDocumentStores);
        auto begin = archive_.begin();
        if (position != nullptr) {
            position->currentPath.clear();
            position->resumed = false;
            position->continued = false;
            if (!position->startPath.empty()) {
                if (currentOpen_ && current_ != nullptr &&
                    current_->Path().GetUtf8(true) == position->startPath) {
                    begin = archive_.end();
                    position->resumed = true;
                } else {
                    begin = std::find_if(archive_.begin(), archive_.end(), [&](const auto& entry) {
                        return entry.second->Path().GetUtf8(true) == position->startPath;
                    });
                    // A store no longer held (pruned, set aside): every store is walked.
                    position->resumed = begin != archive_.end();
                    if (!position->resumed) begin = archive_.begin();
                }
            }
        }
        std::string failedPath;
        Status failed = Status::Success;
        bool stopped = false;
        for (auto it = begin; it != archive_.end(); ++it) {
            const SharedHandle<TLogStore>& store = it->second;
            if (position != nullptr) position->currentPath = store->Path().GetUtf8(true);
            ++walkedStores_;
            const Status status = FollowStore(*store, callback, context, position, it == begin, &stopped);
            if (status == Status::Success) continue;
            if (first == Status::Success) first = status;
            if (IsTransient(status) && Utils::PathExists(store->Path())) {
                // Nothing behind it may be passed over: the next walk reads it again.
                failed = status;
                failedPath = store->Path().GetUtf8(true);
                break;
            }
            // One damaged store must not keep the stores after it from being read.
            damaged.push_back(store);
        }
        if (failed == Status::Success && currentOpen_ && current_ != nullptr) {
            if (position != nullptr) position->currentPath = current_->Path().GetUtf8(true);
            ++walkedStores_;
            const Status status = FollowStore(*current_, callback, context, position, begin == archive_.end(), &stopped);
            if (status != Status::Success) {
                if (first == Status::Success) first = status;
                failed = status;
                failedPath = current_->Path().GetUtf8(true);
            }
        }
        std::lock_guard<std::mutex> walk(walkLock_);
        if (failed != Status::Success && failedPath != walkFailure_) {
            GLOG(Logging::Warning, "Could not read document log store %s (%d); it is read again by the next walk",
                 failedPath.c_str(), static_cast<int>(failed));
        }
        walkFailure_ = failedPath;
    }
    if (!damaged.empty()) {
        ExclusiveLockGuard guard(lock_);
        for (const SharedHandle<TLogStore>& store : damaged) {
            auto it = std::find_if(archive_.begin(), archive_.end(),
                                   [&](const auto& entry) { return entry.second.Get() == store.Get(); });
            if (it == archive_.end()) continue;
            const std::string path = store->Path().GetUtf8(true);
            GLOG(Logging::Warning, "Could not read archived document log store, moving it aside: %s", path.c_str());
            (void)store->Close();  // an archived store is only read
            archive_.erase(it);
            if (Utils::PathExists(Unicode(path))) SetAside(path);
        }
    }
    if (first != Status::Success) return GLOG_FAIL(first);
    return Status::Success;
}

size_t LogStorage::ArchiveCount() {
    SharedLockGuard guard(lock_);
    return archive_.size();
}

std::string LogStorage::CurrentStorePath() {
    SharedLockGuard guard(lock_);
    return current_ != nullptr ? current_->Path().GetUtf8(true) : std::string();
}

}  // namespace gardelin
