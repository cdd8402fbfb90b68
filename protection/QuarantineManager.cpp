#include "protection/QuarantineManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <strings.h>

#include "config/ExceptionLists.h"
#include "datamodel/DocumentContext.h"
#include "datamodel/DataStreamDefaults.h"
#include "datamodel/DocumentHeader.h"
#include "datamodel/KordexFields.h"
#include "foundation/File.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/Time.h"
#include "foundation/PendingFileOperations.h"
#include "foundation/Volume.h"
#include "outputs/BrindlebaseComms.h"
#include "platform/Clock.h"
#include "platform/Descriptor.h"
#include "platform/PathResolution.h"
#include "platform/Paths.h"
#include "protection/DelayedEnrichment.h"
#include "protection/ExclusiveFile.h"
#include "protection/QuarantineMetadata.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "QuarantineManager";

constexpr uint32_t kWorkerWaitMs = 2000;
constexpr uint32_t kStartWaitMs = 1000;
constexpr char kContentPrefix[] = ".content-";
constexpr char kMetadataPrefix[] = ".mdata-";
constexpr char kRestorePrefix[] = ".gardelin-restore-";
constexpr char kCorruptSuffix[] = ".corrupt";
// An entry whose record cannot be read (written under another installation's key, say) is
// renamed with this suffix (and a number, when the name is taken): never loaded again.
constexpr char kUnreadableSuffix[] = ".unreadable";
constexpr int kUnreadableNames = 100;

std::atomic<QuarantineManager*> g_manager{nullptr};
// Create and Destroy take it exclusively; Enqueue and RestoreAll shared, so the manager
// they use is not freed under them.
ReadWriteMutex g_managerLock;
std::atomic<QuarantineManager::StepHook> g_stepHook{nullptr};

StandardMutex& TestVolumesLock() {
    static StandardMutex lock;
    return lock;
}
SharedHandle<QuarantineVolumes>& TestVolumes() {
    static SharedHandle<QuarantineVolumes> volumes;
    return volumes;
}

void Step(const char* name) {
    const QuarantineManager::StepHook hook = g_stepHook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(name);
}

using Platform::Descriptor;

// Renames the record `name` + kMetadataSuffix and its content `name` (when there) in the
// store open as `store` to names that are never loaded; the record's new name in *moved.
Status SetAsideEntry(int store, const std::string& name, std::string* moved) {
    const std::string record = name + QuarantineMetadata::kMetadataSuffix;
    for (int attempt = 0; attempt < kUnreadableNames; ++attempt) {
        const std::string suffix = kUnreadableSuffix + (attempt == 0 ? std::string() : "-" + std::to_string(attempt));
        if (::renameat2(store, record.c_str(), store, (record + suffix).c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) continue;
            return GLOG_FAIL_ERRNO(Status::RenameFailed, errno);
        }
        if (::renameat2(store, name.c_str(), store, (name + suffix).c_str(), RENAME_NOREPLACE) != 0 &&
            errno != ENOENT) {
            const int err = errno;
            // The record goes back beside its content: the entry stays whole.
            (void)::renameat(store, (record + suffix).c_str(), store, record.c_str());
            if (err == EEXIST) continue;
            return GLOG_FAIL_ERRNO(Status::RenameFailed, err);
        }
        (void)QuarantineStorage::Sync(store);
        *moved = record + suffix;
        return Status::Success;
    }
    return GLOG_FAIL(Status::AlreadyExists);
}

// The bytes of a path as the system takes it: a name that is not UTF-8 keeps its very bytes
// (File::ToNativePath), where a replacement character would lead to another file or none.
// Empty when the text cannot be a path.
std::string NativePath(const Unicode& path) {
    std::string native;
    if (File::ToNativePath(path, &native) != Status::Success) native.clear();
    return native;
}

// Splits "/a/b/c" into "/a/b" and "c" ("/c" into "/" and "c"). False without a name.
bool SplitPath(const std::string& path, std::string* directory, std::string* name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) return false;
    *directory = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
    return true;
}

std::string JoinName(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Network file systems hold no quarantine: their contents are not this machine's to lock.
bool IsNetworkFileSystem(int64_t type) {
    switch (static_cast<uint32_t>(type)) {
        case 0x6969u:      // NFS
        case 0x517Bu:      // SMB
        case 0xFF534D42u:  // CIFS
        case 0xFE534D42u:  // SMB2
        case 0x564Cu:      // NCP
        case 0x5346414Fu:  // AFS
        case 0x6B414653u:  // kAFS
        case 0x73757245u:  // Coda
        case 0x01021997u:  // 9P
        case 0x00C36400u:  // Ceph
        case 0x01161970u:  // GFS2
        case 0x7461636Fu:  // OCFS2
        case 0x0BD00BD0u:  // Lustre
            return true;
        default:
            return false;
    }
}

// Every directory component is resolved without following a link.
int OpenDirectoryNoLinks(const std::string& path) {
    return Platform::OpenNoLinks(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
}

// The agent's own store, for files whose volume keeps none of its own.
constexpr char kStateStoreName[] = "quarantine";

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The scrambled copy of an open file in a new temporary of the store (its name in
// *temporary), synced, with the file's hashes. The copy must be of the bytes the alert
// judged (its SHA-256): otherwise, and on any failure, the temporary is removed again.
Status WriteJudgedCopy(int file, int store, std::string_view keyWord, const Map& alert, std::string* temporary,
                       FileHashes* hashes) {
    int contentFd = -1;
    Status status = QuarantineStorage::CreateTemporary(store, kContentPrefix, &contentFd, temporary);
    if (status != Status::Success) return GLOG_FAIL(status);
    Descriptor content(contentFd);
    auto discard = [&] { (void)::unlinkat(store, temporary->c_str(), 0); };
    uint64_t size = 0;
    status = QuarantineStorage::CopyScrambled(file, content.Get(), keyWord, true, hashes, &size);
    if (status != Status::Success) {
        discard();
        return GLOG_FAIL(status == Status::InvalidFile ? Status(Status::HashMismatch) : status);
    }
    std::string judged;
    (void)Map::GetStringByPath(alert, "file.hash.sha256", &judged);
    if (judged.size() != hashes->sha256.size() || ::strcasecmp(judged.c_str(), hashes->sha256.c_str()) != 0) {
        discard();
        return GLOG_FAIL(Status::HashMismatch);
    }
    if ((status = QuarantineStorage::Sync(content.Get())) != Status::Success) {
        discard();
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

// Removes a stored entry's two files again, and its path from the entry.
void DiscardEntry(int store, const std::string& name, const std::string& metadataName, QuarantineMetadata* entry) {
    (void)::unlinkat(store, metadataName.c_str(), 0);
    (void)::unlinkat(store, name.c_str(), 0);
    (void)QuarantineStorage::Sync(store);
    entry->quarantinePath.clear();
}

// Gives a sealed entry's content and metadata temporaries their names and syncs the store:
// an older entry of the same name is replaced only by the complete new one. On failure
// nothing of the new entry is left and its quarantine path is cleared.
Status StoreEntry(int store, const std::string& contentTemporary, const std::string& metadataTemporary,
                  const std::string& name, QuarantineMetadata* entry) {
    const std::string metadataName = name + QuarantineMetadata::kMetadataSuffix;
    struct stat existing {};
    if (::fstatat(store, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        GLOG(Logging::Warning, "File already quarantined, removing/overwriting quarantined file: %s",
             entry->quarantinePath.c_str());
    }
    if (::renameat(store, contentTemporary.c_str(), store, name.c_str()) != 0) {
        const int err = errno;
        (void)::unlinkat(store, contentTemporary.c_str(), 0);
        (void)::unlinkat(store, metadataTemporary.c_str(), 0);
        entry->quarantinePath.clear();
        return GLOG_FAIL_ERRNO(Status::RenameFailed, err);
    }
    Step("content-renamed");
    if (::renameat(store, metadataTemporary.c_str(), store, metadataName.c_str()) != 0) {
        const int err = errno;
        (void)::unlinkat(store, metadataTemporary.c_str(), 0);
        DiscardEntry(store, name, metadataName, entry);
        return GLOG_FAIL_ERRNO(Status::RenameFailed, err);
    }
    const Status status = QuarantineStorage::Sync(store);
    if (status != Status::Success) {
        DiscardEntry(store, name, metadataName, entry);
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

// Unlinks the original, only when its name still leads to the file that was copied,
// unchanged since (`before`).
Status RemoveOriginal(int parent, const std::string& baseName, const ExclusiveFile& file, const struct stat& before) {
    struct stat after {};
    struct stat named {};
    if (file.Stat(&after) != Status::Success || after.st_size != before.st_size ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
        return GLOG_FAIL(Status::HashMismatch);
    }
    if (::fstatat(parent, baseName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, after)) {
        return GLOG_FAIL(Status::ResolvePathFailed);
    }
    if (::unlinkat(parent, baseName.c_str(), 0) != 0) return GLOG_FAIL_ERRNO(Status::RenameFailed, errno);
    return Status::Success;
}

}  // namespace

// ---- Volumes -------------------------------------------------------------------------------------

Status QuarantineVolumes::ListVolumeRoots(std::vector<Unicode>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::vector<VolumeInfo> volumes;
    const Status status = SystemLib::GetVolumes(&volumes);
    if (status != Status::Success) return GLOG_FAIL(status);
    for (const VolumeInfo& volume : volumes) {
        if (!volume.mountPath.empty() && KeptUnderRoot(volume.mountPath)) out->push_back(Unicode(volume.mountPath));
    }
    return Status::Success;
}

// Under a private root (a trial run, a test) only the volumes mounted within it keep a store:
// the machine's own volumes, and what other installations keep there, are not its.
bool QuarantineVolumes::KeptUnderRoot(const std::string& mountPath) {
    if (!Platform::IsPrivateRoot()) return true;
    std::string root = Platform::Root();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return mountPath == root || mountPath.compare(0, root.size() + 1, root + "/") == 0;
}

Status QuarantineVolumes::GetVolumeRoot(const Unicode& path, Unicode* root) {
    if (root == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const std::string text = NativePath(path);
    std::string directory;
    std::string name;
    if (text.empty() || text[0] != '/' || !SplitPath(text, &directory, &name)) return GLOG_FAIL(Status::NotFound);
    struct stat where {};
    if (::stat(directory.c_str(), &where) != 0) return GLOG_FAIL_ERRNO(Status::NotFound, errno);

    std::vector<Unicode> roots;
    Status status = ListVolumeRoots(&roots);
    if (status != Status::Success) return GLOG_FAIL(status);
    // The longest mount point that is a directory prefix of the path and lies on the same
    // device: a volume mounted inside another one is its own volume.
    std::string best;
    bool found = false;
    for (const Unicode& candidate : roots) {
        std::string mount = NativePath(candidate);
        while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
        if (mount.empty()) continue;
        const bool prefix = mount == "/" || text.compare(0, mount.size() + 1, mount + "/") == 0;
        if (!prefix || (found && mount.size() <= best.size())) continue;
        struct stat info {};
        if (::stat(mount.c_str(), &info) != 0 || info.st_dev != where.st_dev) continue;
        best = mount;
        found = true;
    }
    if (!found) return GLOG_FAIL(Status::NotFound);
    *root = Unicode(best);
    return Status::Success;
}

// ---- Life cycle --------------------------------------------------------------------------------

QuarantineManager::QuarantineManager(const QuarantineSettings& settings)
    : settings_(settings), volumes_(MakeShared<QuarantineVolumes>()) {}

QuarantineManager::~QuarantineManager() {
    Stop();
}

Status QuarantineManager::Create(const QuarantineSettings& settings, QuarantineManager** out) {
    bool asciiKey = settings.keyWord.size() == 7;
    for (char c : settings.keyWord) asciiKey = asciiKey && c > 0x20 && c < 0x7F;
    if (NativePath(settings.directoryName).empty() || settings.retrySeconds == 0 || settings.owner == nullptr ||
        !asciiKey) {
        return GLOG_FAIL(Status::InvalidConfiguration);
    }
    if (out == nullptr || *out != nullptr) return GLOG_FAIL(Status::InvalidInput);
    Destroy();
    QuarantineManager* manager = new (std::nothrow) QuarantineManager(settings);
    if (manager == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    if (manager->Start() != Status::Success) {
        delete manager;
        return GLOG_FAIL(Status::InitializeFailed);
    }
    ExclusiveLockGuard guard(g_managerLock);
    g_manager.store(manager, std::memory_order_release);
    *out = manager;
    return Status::Success;
}

void QuarantineManager::Destroy() {
    ExclusiveLockGuard guard(g_managerLock);
    QuarantineManager* manager = g_manager.exchange(nullptr, std::memory_order_acq_rel);
    if (manager == nullptr) return;
    manager->Stop();
    delete manager;
}

bool QuarantineManager::Running() const {
    return started_.load(std::memory_order_acquire) && !stopping_.load(std::memory_order_acquire) &&
           worker_.GetState() == Thread::kStateRunning;
}

bool QuarantineManager::IsRunning() {
    SharedLockGuard guard(g_managerLock);
    QuarantineManager* manager = g_manager.load(std::memory_order_acquire);
    if (manager == nullptr || !manager->Running()) {
        (void)GLOG_FAIL(Status::InvalidState);
        return false;
    }
    return true;
}

void QuarantineManager::SetVolumesForTesting(const SharedHandle<QuarantineVolumes>& volumes) {
    MutexGuard guard(TestVolumesLock());
    TestVolumes() = volumes;
}

void QuarantineManager::SetStepHookForTesting(StepHook hook) {
    g_stepHook.store(hook, std::memory_order_release);
}

SharedHandle<QuarantineVolumes> QuarantineManager::Volumes() {
    {
        MutexGuard guard(TestVolumesLock());
        if (TestVolumes()) return TestVolumes();
    }
    return volumes_;
}

std::string QuarantineManager::StateStoreDirectory() {
    return JoinName(NativePath(InstallLib::GetStateDirectory()), kStateStoreName);
}

// Ours: a real directory (never a link) that this process's user (root) owns. Anything else
// under the name was made by someone else; it is neither used, listed nor changed. False,
// silently, when nothing is there.
bool QuarantineManager::IsOwnStore(const std::string& directory) {
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) return false;
    if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) return true;
    NoteForeignStore(directory, info.st_uid);
    return false;
}

void QuarantineManager::NoteForeignStore(const std::string& directory, uint32_t owner) {
    {
        MutexGuard guard(foreignLock_);
        if (!foreignLogged_.insert(directory).second) return;
    }
    GLOG(Logging::Warning, "Quarantine directory %s is not the agent's (owner %u): left alone, the agent's own store is used",
         directory.c_str(), owner);
}

std::vector<std::string> QuarantineManager::ExistingQuarantineDirectories(Status* listed) {
    std::vector<std::string> directories;
    std::vector<Unicode> roots;
    const std::string name = NativePath(settings_.directoryName);
    const Status status = Volumes()->ListVolumeRoots(&roots);
    if (listed != nullptr) *listed = status;
    if (status == Status::Success) {
        for (const Unicode& root : roots) {
            const std::string directory = JoinName(NativePath(root), name);
            if (IsOwnStore(directory)) directories.push_back(directory);
        }
    }
    const std::string state = StateStoreDirectory();
    if (IsOwnStore(state)) directories.push_back(state);
    return directories;
}

Status QuarantineManager::Start() {
    // Nothing scheduled for the next boot may move or delete quarantined files, and the
    // temporary files of an interrupted quarantine or restore are removed.
    for (const std::string& directory : ExistingQuarantineDirectories()) {
        PendingFileOperations::CancelFor(Unicode(directory));
        int fd = -1;
        if (OpenQuarantineDirectory(directory, false, &fd) != Status::Success) continue;
        Descriptor dir(fd);
        DIR* listing = ::fdopendir(::dup(fd));
        if (listing == nullptr) continue;
        while (const struct dirent* item = ::readdir(listing)) {
            const std::string name = item->d_name;
            if (name == "." || name == "..") continue;
            if (QuarantineStorage::IsTemporaryName(name, kContentPrefix) ||
                QuarantineStorage::IsTemporaryName(name, kMetadataPrefix)) {
                (void)::unlinkat(fd, name.c_str(), 0);
                continue;
            }
            PendingFileOperations::CancelFor(Unicode(JoinName(directory, name)));
        }
        ::closedir(listing);
    }

    GLOG(Logging::Debug, "Starting the Quarantine Manager");
    const Status status = worker_.Start(&QuarantineManager::WorkerMain, this);
    if (status != Status::Success) return GLOG_FAIL(status);
    condition_.Lock();
    while (!started_.load() && !stopping_.load()) (void)condition_.WaitFor(kStartWaitMs);
    condition_.Unlock();
    return Status::Success;
}

void QuarantineManager::Stop() {
    condition_.Lock();
    stopping_.store(true);
    condition_.NotifyAll();
    condition_.Unlock();
    const int32_t state = worker_.GetState();
    if (state == Thread::kStateRunning || state == Thread::kStateFinished) (void)worker_.Join();
}

Status QuarantineManager::Enqueue(const SharedHandle<Map>& alert) {
    SharedLockGuard guard(g_managerLock);
    QuarantineManager* manager = g_manager.load(std::memory_order_acquire);
    if (manager == nullptr || !manager->Running()) return GLOG_FAIL(Status::InvalidState);
    if (!alert || alert->IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    SharedHandle<QuarantineRequest> request = MakeShared<QuarantineRequest>();
    if (!request) return GLOG_FAIL(Status::OutOfMemory);
    request->enqueueTime = Platform::TickCount64();
    request->alert = alert;
    manager->condition_.Lock();
    manager->queue_.push_back(request);
    manager->condition_.Unlock();
    manager->condition_.NotifyOne();
    return Status::Success;
}

// ---- Worker ------------------------------------------------------------------------------------

uint32_t QuarantineManager::WorkerMain(void* argument) {
    QuarantineManager* manager = static_cast<QuarantineManager*>(argument);
    if (manager == nullptr) {
        (void)GLOG_FAIL(Status::UnexpectedFailure);
        return 0;
    }
    manager->RunWorker();
    return 0;
}

void QuarantineManager::ReportRequest(const SharedHandle<QuarantineRequest>& request, Status status) {
    QuarantineMetadata entry;
    if (!request || !request->alert) {
        GLOG(Logging::Debug, "Failed to extract required metadata invalid alert");
        return;
    }
    if (entry.SetOriginalAlert(*request->alert) != Status::Success) {
        GLOG(Logging::Debug, "Failed to extract required metadata from file score alert, sending message as is");
        DelayedEnrichment::SendAlert(request->alert);
        return;
    }
    std::string path;
    (void)entry.GetOriginalPath(&path);
    GLOG(Logging::Debug, "Quarantine failed for [%s], result code = %s", path.c_str(), Status::ToString(status));
    (void)SendQuarantineAlert(&entry, status);
}

void QuarantineManager::RunWorker() {
    const uint64_t windowMs = static_cast<uint64_t>(settings_.retrySeconds) * 1000;
    condition_.Lock();
    started_.store(true);
    condition_.NotifyAll();
    condition_.Unlock();

    size_t putBack = 0;
    std::deque<SharedHandle<QuarantineRequest>> taken;
    while (!stopping_.load()) {
        condition_.Lock();
        if (queue_.size() == putBack && !stopping_.load()) (void)condition_.WaitFor(kWorkerWaitMs);
        taken.swap(queue_);
        putBack = 0;
        condition_.Unlock();

        while (!taken.empty() && !stopping_.load()) {
            SharedHandle<QuarantineRequest> request = taken.front();
            taken.pop_front();
            QuarantineMetadata entry;
            if (!request || !request->alert) {
                GLOG(Logging::Debug, "Failed to extract required metadata invalid alert");
                continue;
            }
            (void)DelayedAlertEnrichment::Enrich(*request->alert);
            if (entry.SetOriginalAlert(*request->alert) != Status::Success) {
                GLOG(Logging::Debug, "Failed to extract required metadata from file score alert, sending message as is");
                DelayedEnrichment::SendAlert(request->alert);
                continue;
            }
            Status status = QuarantineFile(&entry);
            std::string path;
            (void)entry.GetOriginalPath(&path);
            const uint64_t now = Platform::TickCount64();
            // A file reported twice (written, then started) may be in the quarantine already
            // when its second alert comes: that alert says so, and where.
            if (status == Status::NotFound && FindQuarantined(&entry) == Status::Success) {
                GLOG(Logging::Info, "File [%s] was already quarantined as %s", path.c_str(),
                     entry.quarantinePath.c_str());
                (void)SendQuarantineAlert(&entry, Status::Success);
                continue;
            }
            if (status == Status::Success) {
                GLOG(Logging::Debug, "Quarantine Successful for [%s], Quarantine took %f secs sending event", path.c_str(),
                     static_cast<double>(now - request->enqueueTime) / 1000.0);
            } else if (status == Status::SharingViolation) {
                GLOG(Logging::Debug, "Sharing violation occurred for [%s]", path.c_str());
                if (request->enqueueTime + windowMs >= now) {
                    GLOG(Logging::Debug, "Item could not be quarantined, but is still valid, adding back to queue");
                    condition_.Lock();
                    queue_.push_back(request);
                    ++putBack;
                    condition_.Unlock();
                    continue;
                }
                GLOG(Logging::Error, "Quarantined failed for [%s], removing event from queue. Timed out.", path.c_str());
            } else {
                GLOG(Logging::Debug, "Quarantine failed for [%s], result code = %s", path.c_str(), Status::ToString(status));
            }
            (void)SendQuarantineAlert(&entry, status);
        }
    }

    // Requests that were not handled still leave as alerts, marked as not quarantined.
    condition_.Lock();
    for (auto& request : queue_) taken.push_back(request);
    queue_.clear();
    condition_.Unlock();
    for (const auto& request : taken) ReportRequest(request, Status::ShuttingDown);
    GLOG(Logging::Debug, "QuarantineManager Worker Thread Exited");
}

// ---- Quarantine directory ------------------------------------------------------------------------

// A volume keeps its own store only when its top directory is root's and no one else may
// write there: whoever can create names at the top could make the store first, or swap it.
// A read-only or network volume keeps none either. The content is copied, never renamed,
// so a store on another volume serves just as well.
bool QuarantineManager::VolumeKeepsStore(const std::string& root) {
    Descriptor top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.Get() < 0) return false;
    struct stat info {};
    struct statvfs volume {};
    struct statfs system {};
    if (::fstat(top.Get(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 0022) != 0) return false;
    if (::fstatvfs(top.Get(), &volume) != 0 || (volume.f_flag & ST_RDONLY) != 0) return false;
    return ::fstatfs(top.Get(), &system) == 0 && !IsNetworkFileSystem(system.f_type);
}

// The store for a file at the path: its volume's own when the volume keeps one and nothing
// foreign sits under the name, else the agent's own store under the state directory (files
// on memory file systems, which the volume list leaves out, included).
Status QuarantineManager::OpenStoreFor(const std::string& path, std::string* directory, int* fd) {
    if (path.empty() || directory == nullptr || fd == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Unicode root;
    if (Volumes()->GetVolumeRoot(Unicode(path), &root) == Status::Success && VolumeKeepsStore(NativePath(root))) {
        const std::string candidate = JoinName(NativePath(root), NativePath(settings_.directoryName));
        struct stat info {};
        const bool present = ::lstat(candidate.c_str(), &info) == 0;
        if ((!present || IsOwnStore(candidate)) && OpenQuarantineDirectory(candidate, true, fd) == Status::Success) {
            *directory = candidate;
            return Status::Success;
        }
    }
    const std::string state = StateStoreDirectory();
    const Status status = OpenQuarantineDirectory(state, true, fd);
    if (status != Status::Success) return GLOG_FAIL(status);
    *directory = state;
    return Status::Success;
}

// Opens a store, made first when asked: it must be a real directory (not a link), owned by
// this process's user (root) and 0700.
Status QuarantineManager::OpenQuarantineDirectory(const std::string& directory, bool create, int* fd) {
    std::string rootPath;
    std::string name;
    if (!SplitPath(directory, &rootPath, &name)) return GLOG_FAIL(Status::InvalidParameter);
    Descriptor root(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.Get() < 0) return GLOG_FAIL_ERRNO(Status::NotFound, errno);
    if (create && ::mkdirat(root.Get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return GLOG_FAIL_ERRNO(Status::OpenFileFailed, errno);
    }
    Descriptor dir(::openat(root.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0) {
        const int err = errno;
        return GLOG_FAIL_ERRNO(err == ENOENT ? Status::NotFound : Status::OpenFileFailed, err);
    }
    struct stat info {};
    if (::fstat(dir.Get(), &info) != 0) return GLOG_FAIL_ERRNO(Status::OpenFileFailed, errno);
    if (info.st_uid != ::geteuid()) {
        GLOG(Logging::Warning, "Failed to lock down permissions on quarantine directory: %s", directory.c_str());
        return GLOG_FAIL(Status::NotPermitted);
    }
    if ((info.st_mode & 07777) != 0700 && ::fchmod(dir.Get(), 0700) != 0) {
        GLOG(Logging::Warning, "Failed to lock down permissions on quarantine directory: %s", directory.c_str());
        return GLOG_FAIL_ERRNO(Status::NotPermitted, errno);
    }
    *fd = dir.Release();
    return Status::Success;
}

std::string QuarantineManager::MakeQuarantineName(const std::string& sha1Hex, const std::string& path) {
    std::unique_ptr<Hash> hash = Hash::Create(HashType::Sha1);
    std::string name;
    if (!hash || hash->Update(sha1Hex.data(), sha1Hex.size()) != Status::Success ||
        hash->Update(path.data(), path.size()) != Status::Success || hash->FinishHex(&name) != Status::Success) {
        return {};
    }
    return name;
}

// ---- Quarantine one file -------------------------------------------------------------------------

Status QuarantineManager::QuarantineFile(QuarantineMetadata* entry) {
    if (entry == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    MutexGuard operation(operationLock_);
    if (!Running() || g_manager.load(std::memory_order_acquire) != this) return GLOG_FAIL(Status::InvalidState);
    std::string path;
    if (entry->GetOriginalPath(&path) != Status::Success) return GLOG_FAIL(Status::InvalidParameter);
    entry->quarantinePath.clear();
    entry->metadataPath.clear();

    GLOG(Logging::Debug, "Attempting to quarantine file: %s", path.c_str());
    std::string parentPath;
    std::string baseName;
    if (path[0] != '/' || !SplitPath(path, &parentPath, &baseName)) return GLOG_FAIL(Status::NotFound);
    // No link anywhere on the way: whoever can swap a directory of the path for a link
    // would otherwise have root open, lease and copy a file of the same name elsewhere.
    Descriptor parent(OpenDirectoryNoLinks(parentPath));
    if (parent.Get() < 0) {
        const int err = errno;
        if (err == ELOOP) {
            GLOG(Logging::Warning, "Not quarantining [%s]: a link lies on its path", path.c_str());
            return GLOG_FAIL_ERRNO(Status::ResolvePathFailed, err);
        }
        return GLOG_FAIL_ERRNO(err == ENOENT || err == ENOTDIR ? Status::NotFound : Status::OpenFileFailed, err);
    }
    // Held under a write lease from here on: nobody else opens the file until we let go.
    ExclusiveFile file;
    Status status = file.OpenAt(parent.Get(), baseName);
    if (status != Status::Success) return GLOG_FAIL(status);
    Step("opened");
    struct stat before {};
    if ((status = file.Stat(&before)) != Status::Success) return GLOG_FAIL(status);
    std::string finalPath;
    if ((status = file.GetPath(&finalPath)) != Status::Success) return GLOG_FAIL(status);

    // A file that cannot be unlinked is not copied in the first place.
    struct statvfs volume {};
    if (::fstatvfs(file.Fd(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0) {
        GLOG(Logging::Warning, "Quarantine is not possible on the read-only volume %s", parentPath.c_str());
        return GLOG_FAIL(Status::NotPermitted);
    }

    std::string directory;
    int directoryFd = -1;
    if ((status = OpenStoreFor(finalPath, &directory, &directoryFd)) != Status::Success) return GLOG_FAIL(status);
    Descriptor quarantine(directoryFd);

    // The scrambled copy is written from the very bytes that are hashed.
    std::string contentTemporary;
    FileHashes hashes;
    status = WriteJudgedCopy(file.Fd(), quarantine.Get(), settings_.keyWord, entry->originalAlert, &contentTemporary,
                             &hashes);
    if (status != Status::Success) return status;  // logged where it was found
    Step("copied");
    auto discardContent = [&] { (void)::unlinkat(quarantine.Get(), contentTemporary.c_str(), 0); };

    entry->hashes = hashes;
    entry->fileAttributes = (before.st_mode & 0222) != 0 ? QuarantineMetadata::kAttributeNormal
                                                          : QuarantineMetadata::kAttributeReadOnly;
    entry->ownership = {true, before.st_uid, before.st_gid, static_cast<uint32_t>(before.st_mode & 07777)};
    entry->obfuscationVersion = QuarantineMetadata::kVersionScrambled;
    if ((status = entry->UpdateFileHashes(hashes)) != Status::Success ||
        (status = entry->UpdateFilePath(finalPath)) != Status::Success) {
        discardContent();
        return GLOG_FAIL(Status::InvalidState);
    }
    const std::string name = MakeQuarantineName(hashes.sha1, finalPath);
    if (name.empty()) {
        discardContent();
        return GLOG_FAIL(Status::ExternalFailure);
    }
    entry->quarantinePath = JoinName(directory, name);
    std::string metadataTemporary;
    if ((status = entry->SealToTemporary(quarantine.Get(), &metadataTemporary)) != Status::Success) {
        discardContent();
        entry->quarantinePath.clear();
        return GLOG_FAIL(status);
    }
    Step("sealed");

    if ((status = StoreEntry(quarantine.Get(), contentTemporary, metadataTemporary, name, entry)) != Status::Success) {
        return status;  // logged where it was found
    }
    Step("stored");

    // Only now does the original go.
    if ((status = RemoveOriginal(parent.Get(), baseName, file, before)) != Status::Success) {
        DiscardEntry(quarantine.Get(), name, name + QuarantineMetadata::kMetadataSuffix, entry);
        return status;  // logged where it was found
    }
    Step("unlinked");
    (void)QuarantineStorage::Sync(parent.Get());
    file.Close();
    GLOG(Logging::Info, "Successfully quarantined file: %s", path.c_str());
    return Status::Success;
}

Status QuarantineManager::SendQuarantineAlert(QuarantineMetadata* entry, Status status) {
    if (entry == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedHandle<Base> copy = entry->originalAlert.Clone();
    if (!copy) return GLOG_FAIL(Status::OutOfMemory);
    SharedHandle<Map> alert = copy.Cast<Map>();
    Map file;
    Map ext;
    Status result = alert->GetOrAddMap("file", &file);
    if (result == Status::Success) result = file.GetOrAddMap("Ext", &ext);
    if (result == Status::Success) result = ext.SetBool("quarantine_result", status == Status::Success);
    // A failed quarantine leaves no entry behind, so it names none.
    if (result == Status::Success) {
        result = ext.SetString("quarantine_path", status == Status::Success ? entry->quarantinePath : std::string());
    }
    // The scoring copy is removed as soon as its scoring ends, which the quarantine does not
    // wait for: the alert of the quarantine names none.
    if (result == Status::Success && ext.HasKey("temp_file_path")) result = ext.SetString("temp_file_path", std::string());
    if (result != Status::Success) (void)GLOG_FAIL(result);
    DelayedEnrichment::SendAlert(alert);
    return Status::Success;
}

// ---- Restore -----------------------------------------------------------------------------------

Status QuarantineManager::LoadAll(std::vector<SharedHandle<QuarantineMetadata>>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    MutexGuard operation(operationLock_);
    // What cannot be read is still loaded around, but the pass is no success: a file left in
    // quarantine unseen would otherwise look restored to the caller. A record gone between
    // the listing and its load is simply no longer there.
    Status result = Status::Success;
    for (const std::string& directory : ExistingQuarantineDirectories(&result)) {
        int fd = -1;
        DIR* listing = nullptr;
        Status opened = OpenQuarantineDirectory(directory, false, &fd);
        if (opened == Status::NotFound) continue;
        if (opened == Status::Success) {
            Platform::Descriptor owned(fd);
            listing = ::fdopendir(fd);
            if (listing != nullptr) {
                owned.Release();  // closedir closes it
            } else {
                opened = GLOG_FAIL_ERRNO(Status::OpenFileFailed, errno);
            }
        }
        if (listing == nullptr) {
            GLOG(Logging::Error, "Could not list files for quarantine directory: %s", directory.c_str());
            if (result == Status::Success) result = opened;
            continue;
        }
        std::vector<std::string> names;
        errno = 0;
        while (const struct dirent* item = ::readdir(listing)) {
            const std::string name = item->d_name;
            // Exact case: a record named ".MDATA" is not one of ours.
            if (name.size() > std::strlen(QuarantineMetadata::kMetadataSuffix) &&
                EndsWith(name, QuarantineMetadata::kMetadataSuffix) && name[0] != '.') {
                names.push_back(name);
            }
            errno = 0;
        }
        if (const int err = errno; err != 0) {
            GLOG(Logging::Error, "Could not list files for quarantine directory: %s", directory.c_str());
            if (result == Status::Success) result = GLOG_FAIL_ERRNO(Status::IoError, err);
        }
        ::closedir(listing);
        // An entry that cannot be read is set aside once, with one warning naming it, so that
        // it is neither read nor told of at every pass; the pass fails only when it stays.
        const auto unreadable = [&](const std::string& file, Status why) {
            const std::string name =
                file.substr(directory.size() + 1, file.size() - directory.size() - 1 -
                                                      std::strlen(QuarantineMetadata::kMetadataSuffix));
            int storeFd = -1;
            std::string moved;
            Status aside = OpenQuarantineDirectory(directory, false, &storeFd);
            if (aside == Status::Success) {
                const Descriptor store(storeFd);
                aside = SetAsideEntry(store.Get(), name, &moved);
            }
            if (aside == Status::Success) {
                GLOG(Logging::Warning,
                     "Quarantine entry %s cannot be read (%s; written under another key?): set aside as %s, never "
                     "restored by the agent",
                     file.c_str(), Status::ToString(why.value), JoinName(directory, moved).c_str());
                return;
            }
            GLOG(Logging::Error, "Could not load metadata from file: %s", file.c_str());
            if (result == Status::Success) result = why;
        };
        for (const std::string& name : names) {
            const std::string file = JoinName(directory, name);
            SharedHandle<QuarantineMetadata> entry = MakeShared<QuarantineMetadata>();
            const Status loaded = entry ? entry->Load(file) : Status(Status::OutOfMemory);
            if (loaded == Status::NotFound) continue;
            if (loaded == Status::OutOfMemory) {
                if (result == Status::Success) result = GLOG_FAIL(loaded);
                continue;
            }
            if (loaded != Status::Success) {
                unreadable(file, loaded);
                continue;
            }
            // The record must describe the content beside it: a record cannot send the
            // restore to another directory's files.
            const std::string content = file.substr(0, file.size() - std::strlen(QuarantineMetadata::kMetadataSuffix));
            if (entry->quarantinePath != content) {
                unreadable(file, GLOG_FAIL(Status::InvalidValue));
                continue;
            }
            entry->metadataPath = file;
            out->push_back(entry);
        }
    }
    return result;
}

Status QuarantineManager::Restore(QuarantineMetadata* entry) {
    if (entry == nullptr || entry->quarantinePath.empty()) return GLOG_FAIL(Status::InvalidParameter);
    MutexGuard operation(operationLock_);
    std::string directory;
    std::string name;
    if (!SplitPath(entry->quarantinePath, &directory, &name)) return GLOG_FAIL(Status::InvalidParameter);
    int directoryFd = -1;
    Status status = OpenQuarantineDirectory(directory, false, &directoryFd);
    if (status != Status::Success) return GLOG_FAIL(status);
    Descriptor quarantine(directoryFd);
    Descriptor stored(::openat(quarantine.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (stored.Get() < 0) {
        const int err = errno;
        return GLOG_FAIL_ERRNO(err == ENOENT ? Status::NotFound : Status::OpenFileFailed, err);
    }
    std::string destination;
    if (entry->GetOriginalPath(&destination) != Status::Success) return GLOG_FAIL(Status::InvalidParameter);

    GLOG(Logging::Info, "Attempting to restore quarantined file: %s", destination.c_str());
    std::string folder;
    std::string baseName;
    if (destination[0] != '/' || !SplitPath(destination, &folder, &baseName)) {
        GLOG(Logging::Info, "Could not restore %s because destination folder no longer exists", destination.c_str());
        return GLOG_FAIL(Status::ResolvePathFailed);
    }
    // No link anywhere on the way: the restore never writes through one.
    Descriptor target(OpenDirectoryNoLinks(folder));
    if (target.Get() < 0) {
        const int err = errno;
        GLOG(Logging::Info, "Could not restore %s because destination folder no longer exists", destination.c_str());
        return GLOG_FAIL_ERRNO(Status::ResolvePathFailed, err);
    }
    struct stat existing {};
    if (::fstatat(target.Get(), baseName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        GLOG(Logging::Info, "Could not restore %s because destination path already exists", destination.c_str());
        return GLOG_FAIL(Status::AlreadyExists);
    }

    std::string key;
    if (entry->obfuscationVersion == QuarantineMetadata::kVersionScrambled) {
        key = settings_.keyWord;
    } else if (entry->obfuscationVersion != QuarantineMetadata::kVersionPlain) {
        GLOG(Logging::Error, "Unknown obfuscation version %d", static_cast<int>(entry->obfuscationVersion));
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    FileHashes expected;
    if ((status = entry->GetOriginalHashes(&expected)) != Status::Success) return GLOG_FAIL(status);

    // The plain content goes to a new file beside the destination; the stored entry is
    // never changed, so a failed restore leaves it exactly as it was.
    int plainFd = -1;
    std::string temporary;
    if ((status = QuarantineStorage::CreateTemporary(target.Get(), kRestorePrefix, &plainFd, &temporary)) !=
        Status::Success) {
        return GLOG_FAIL(status);
    }
    Descriptor plain(plainFd);
    auto discard = [&] { (void)::unlinkat(target.Get(), temporary.c_str(), 0); };
    FileHashes actual;
    uint64_t size = 0;
    if ((status = QuarantineStorage::CopyScrambled(stored.Get(), plain.Get(), key, false, &actual, &size)) !=
        Status::Success) {
        discard();
        return GLOG_FAIL(status);
    }
    if (actual.md5 != expected.md5 || actual.sha1 != expected.sha1 || actual.sha256 != expected.sha256) {
        discard();
        GLOG(Logging::Error, "Could not decrypt %s because file was corrupted and could not be restored.",
             destination.c_str());
        // Kept aside for inspection, under names that are never loaded or restored again.
        const std::string metadataName = name + QuarantineMetadata::kMetadataSuffix;
        (void)::renameat(quarantine.Get(), name.c_str(), quarantine.Get(), (name + kCorruptSuffix).c_str());
        (void)::renameat(quarantine.Get(), metadataName.c_str(), quarantine.Get(),
                         (metadataName + kCorruptSuffix).c_str());
        (void)QuarantineStorage::Sync(quarantine.Get());
        return GLOG_FAIL(Status::HashMismatch);
    }

    QuarantineOwnership owner = entry->ownership;
    if (!owner.present) {
        owner = {true, 0, 0, (entry->fileAttributes & QuarantineMetadata::kAttributeReadOnly) != 0 ? 0444u : 0644u};
    }
    // Owner first: changing it clears the set-id bits, which the mode then puts back.
    if (::fchown(plain.Get(), owner.owner, owner.group) != 0 || ::fchmod(plain.Get(), owner.mode & 07777) != 0) {
        GLOG(Logging::Info, "Failed to restore [%s] permissions", destination.c_str());
        GLOG_ERRNO_STATUS(Status::ExternalFailure, errno);
        discard();
        return GLOG_FAIL(Status::ExternalFailure);
    }
    if ((status = QuarantineStorage::Sync(plain.Get())) != Status::Success) {
        discard();
        return GLOG_FAIL(status);
    }
    Step("restore-copied");
    if (::renameat2(target.Get(), temporary.c_str(), target.Get(), baseName.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        discard();
        return GLOG_FAIL_ERRNO(Status::RenameFailed, err);
    }
    (void)QuarantineStorage::Sync(target.Get());
    Step("restore-renamed");
    struct stat mine {};
    struct stat placed {};
    if (::fstat(plain.Get(), &mine) != 0 || ::fstatat(target.Get(), baseName.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(mine, placed)) {
        return GLOG_FAIL(Status::ResolvePathFailed);
    }

    Status result = Status::Success;
    const std::string metadataName = name + QuarantineMetadata::kMetadataSuffix;
    if (::unlinkat(quarantine.Get(), metadataName.c_str(), 0) != 0 && errno != ENOENT) {
        GLOG(Logging::Error, "Failed to remove quarantine metadata file: %s", entry->metadataPath.c_str());
    }
    if (::unlinkat(quarantine.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        GLOG(Logging::Error, "Failed to remove quarantine file: %s", entry->quarantinePath.c_str());
        result = GLOG_FAIL_ERRNO(Status::IoError, errno);
    }
    (void)QuarantineStorage::Sync(quarantine.Get());
    Step("restore-cleaned");
    if (result == Status::Success) GLOG(Logging::Info, "Successfully Restored quarantined file: %s", destination.c_str());
    return result;
}

namespace {

// Before the agent's context knows its streams the header leaves the data stream empty; the
// event still belongs to the file events' default stream.
Status DefaultToFileEventsStream(Map& document) {
    std::string dataset;
    (void)Map::GetStringByPath(document, "data_stream.dataset", &dataset);  // none: empty
    if (!dataset.empty()) return Status::Success;
    Map stream;
    Status status = document.GetOrAddMap("data_stream", &stream);
    if (status == Status::Success) status = stream.SetString("type", Kordex::DefaultDataStreamType(DocumentKind::FileEvents));
    if (status == Status::Success) {
        status = stream.SetString("dataset", Kordex::DefaultDataStreamDataset(DocumentKind::FileEvents));
    }
    if (status == Status::Success) status = stream.SetString("namespace", Kordex::kDefaultDataStreamNamespace);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace

Status QuarantineManager::SendRestoreEvent(const std::string& reason, QuarantineMetadata* entry, Status status) {
    if (reason.empty() || entry == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string path;
    (void)entry->GetOriginalPath(&path);
    Map document;
    TimeSpec now;
    Map event;
    Map file;
    // An event without its time would go out stamped at the epoch: it is not sent.
    Status result = WinTime::Now(&now);
    if (result == Status::Success) result = Kordex::WriteHeader(document, DocumentKind::FileEvents);
    if (result == Status::Success) result = DefaultToFileEventsStream(document);
    if (result == Status::Success) result = KordexTimestamp::Write(document, now);
    if (result == Status::Success) result = KordexEvent::WriteCreated(document, now);
    if (result == Status::Success) result = KordexEvent::WriteNewId(document);
    if (result == Status::Success) result = document.GetOrAddMap("event", &event);
    if (result == Status::Success) {
        std::set<std::string> categories;
        std::set<std::string> types;
        Kordex::GetStringSet(event, "category", &categories);
        Kordex::GetStringSet(event, "type", &types);
        Kordex::AppendUnique(event, "category", "file", &categories);
        Kordex::AppendUnique(event, "type", "change", &types);
        result = event.SetString("action", "gardelin_unquarantine");
    }
    if (result == Status::Success) result = event.SetString("outcome", status == Status::Success ? "success" : "failure");
    if (result == Status::Success) {
        std::string original;
        (void)entry->GetOriginalEventId(&original);
        Map ext;
        Map correlation;
        result = event.GetOrAddMap("Ext", &ext);
        if (result == Status::Success) result = ext.GetOrAddMap("correlation", &correlation);
        if (result == Status::Success) result = correlation.SetString("id", original);
    }
    if (result == Status::Success) result = document.GetOrAddMap("file", &file);
    if (result == Status::Success) {
        const size_t slash = path.rfind('/');
        result = file.SetString("name", slash == std::string::npos ? path : path.substr(slash + 1));
    }
    if (result == Status::Success) result = file.SetString("path", path);
    if (result == Status::Success) {
        FileHashes hashes;
        Map hash;
        if (Map::GetMapByPath(entry->originalAlert, "file.hash", &hash) == Status::Success) {
            (void)hash.GetString("md5", &hashes.md5);
            (void)hash.GetString("sha1", &hashes.sha1);
            (void)hash.GetString("sha256", &hashes.sha256);
        }
        result = KordexFile::WriteHash(file, hashes);
    }
    if (result == Status::Success) {
        Map ext;
        Map original;
        result = file.GetOrAddMap("Ext", &ext);
        if (result == Status::Success) result = ext.GetOrAddMap("original", &original);
        if (result == Status::Success) result = original.SetString("path", path);
    }
    if (result != Status::Success) return GLOG_FAIL(result);
    result = BrindlebaseComms::SendDocument(document);
    if (result != Status::Success) {
        GLOG(Logging::Warning, "Failed to send alert for [%s]", path.c_str());
        return GLOG_FAIL(result);
    }
    return Status::Success;
}

Status QuarantineManager::RestoreAll() {
    SharedLockGuard guard(g_managerLock);
    QuarantineManager* manager = g_manager.load(std::memory_order_acquire);
    if (manager == nullptr) return GLOG_FAIL(Status::InvalidState);
    MutexGuard operation(manager->operationLock_);
    std::vector<SharedHandle<QuarantineMetadata>> entries;
    // The entries that could be read are restored even when others could not; the pass
    // then reports that failure.
    const Status loaded = manager->LoadAll(&entries);
    for (const auto& entry : entries) {
        int which = 0;
        if (!Allowlist::MatchesException(entry->originalAlert, &which) || which != 1) continue;
        const Status restored = manager->Restore(entry.Get());
        (void)manager->SendRestoreEvent("allowlist", entry.Get(), restored);
    }
    if (loaded != Status::Success) return GLOG_FAIL(loaded);
    return Status::Success;
}

}  // namespace gardelin
