// QuarantineManager: moves the file named in a malware alert into the hidden, root-only
// quarantine directory of its volume, stores it scrambled with a sealed metadata record
// beside it (QuarantineMetadata.h), and then sends the alert with the quarantine result
// through DelayedEnrichment::SendAlert. Files held open by another process are retried for
// the retry window (20 s by default). RestoreAll puts back every quarantined file whose
// alert now matches the user's exception list and reports it as a "gardelin_unquarantine"
// file event.
//
// On this platform a volume is a mount point; a path belongs to the longest mount point
// that is a prefix of it and lies on the same device, and its quarantine directory is
// "<mount>/<directory name>" (root-owned, 0700, never a link). A volume keeps that store
// only when its top directory is root's and writable by no one else (and the volume is a
// local, writable one); files of every other volume (memory file systems, which the volume
// list leaves out, world-writable tops, network volumes) and files whose volume holds a
// directory of that name that is not root's go to the agent's own store, "quarantine" under
// the state directory. Under a private root only the volumes mounted within it are listed:
// a trial run or a test neither writes into nor reads the machine's own stores. A foreign directory is never used, listed or changed; it is logged
// once per manager. Restore and listing see every store.
//
// The alerted file is reached without following any link on its path: a path through a
// link is refused.
//
// Crash safety of one quarantine: the open file is hashed, the scrambled copy and the sealed
// record are written to temporary files in the quarantine directory and synced, renamed into
// place, and only then is the original name unlinked (when it still names the hashed file).
// A crash at any point leaves either the original file or a whole entry (possibly both).
//
// Life cycle: Create makes the one process-wide manager (replacing an existing one) and
// starts its worker "QuarantineManagerWorkerThread"; Destroy stops and frees it. Requests
// still queued when the worker stops are reported with "quarantine_result" false.
//
// Threads: Enqueue from any thread; RestoreAll from the configuration thread; Create and
// Destroy from the owner (file scoring) only. The queue lock guards the queue and the two
// flags and is held only for pushing, swapping and waiting; the operation lock (re-entrant)
// serialises a quarantine with a restore-all pass. No lock is held while alerts are sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "datamodel/Map.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"
#include "foundation/Unicode.h"

namespace gardelin {

class QuarantineMetadata;

// The word the stored content is scrambled with. Fixed for the whole system: entries
// written with another word cannot be read back.
inline constexpr char kDefaultQuarantineKeyWord[] = "gqK7vz2";

struct QuarantineSettings {
    // Name of the quarantine directory under each volume root (InstallLib's
    // GetQuarantineDirectoryName(): ".oquarantine" unless overridden).
    Unicode directoryName;
    // How long a file held open elsewhere is retried, in seconds.
    uint32_t retrySeconds = 20;
    // The file-score service that owns the manager; must be present.
    const void* owner = nullptr;
    // The scrambling word: 7 ASCII characters. Keep the default; it is never logged.
    std::string keyWord = kDefaultQuarantineKeyWord;
};

struct QuarantineRequest {
    uint64_t enqueueTime = 0;  // monotonic milliseconds
    SharedHandle<Map> alert;
};

// The volume operations of the manager, replaceable for tests.
class QuarantineVolumes {
public:
    virtual ~QuarantineVolumes() = default;
    // The root of every mounted volume, in mount-table order (under a private root, those
    // KeptUnderRoot lets through).
    virtual Status ListVolumeRoots(std::vector<Unicode>* out);
    // Whether a volume mounted at the path may keep a store: any, unless the agent runs under
    // a private root, when only the root's own mount and those beneath it may.
    static bool KeptUnderRoot(const std::string& mountPath);
    // The root of the volume holding the path: the longest root that is a directory prefix
    // of it and lies on the path's device (st_dev). None: -7 (NotFound).
    virtual Status GetVolumeRoot(const Unicode& path, Unicode* root);
};

class QuarantineManager {
public:
    // -33 (InvalidConfiguration) empty directory name, retry window 0, missing owner, or a key
    // word that is not 7 ASCII characters; -3 (InvalidInput) null or already-set out pointer;
    // -6 (OutOfMemory) no memory; -120 (InitializeFailed) the worker could not start. Destroys
    // an existing manager first.
    static Status Create(const QuarantineSettings& settings, QuarantineManager** out);
    // Stops and frees the process-wide manager (nothing when there is none).
    static void Destroy();
    // Queues the alert of a blocked file. -4 (InvalidState) unless running;
    // -2 (InvalidParameter) empty alert.
    static Status Enqueue(const SharedHandle<Map>& alert);
    // Restores every quarantined file whose alert matches the user exception list. A store or
    // record that cannot be read fails the pass (the readable ones are still restored); one
    // that is not there does not.
    static Status RestoreAll();
    // The process-wide manager exists and its worker has started.
    static bool IsRunning();

    // Replaces the volume locator of every manager, present and future (tests, benches);
    // an empty handle restores the system one.
    static void SetVolumesForTesting(const SharedHandle<QuarantineVolumes>& volumes);

    // Called with the name of each step of a quarantine or restore once it is done
    // ("opened", "copied", "sealed", "content-renamed", "stored", "unlinked";
    // "restore-copied", "restore-renamed", "restore-cleaned"), so that tests can stop the
    // process between two steps. Null (the default) calls nothing.
    using StepHook = void (*)(const char* step);
    static void SetStepHookForTesting(StepHook hook);

    // The lower-case hex SHA-1 of the alert's "file.hash.sha1" text followed by the path's
    // UTF-8 bytes: the same file at the same path always gets the same name.
    static std::string MakeQuarantineName(const std::string& sha1Hex, const std::string& path);

    // The agent's own store ("quarantine" under the state directory), which holds the files
    // of every volume that keeps no store of its own.
    static std::string StateStoreDirectory();

    ~QuarantineManager();
    QuarantineManager(const QuarantineManager&) = delete;
    QuarantineManager& operator=(const QuarantineManager&) = delete;

private:
    explicit QuarantineManager(const QuarantineSettings& settings);

    Status Start();
    void Stop();
    static uint32_t WorkerMain(void* argument);
    void RunWorker();

    Status QuarantineFile(QuarantineMetadata* entry);
    // The entry already holding the alert's file (same path, same content), its path set in
    // entry->quarantinePath; -7 (NotFound) when no store holds it.
    Status FindQuarantined(QuarantineMetadata* entry);
    static bool VolumeKeepsStore(const std::string& root);
    bool IsOwnStore(const std::string& directory);
    void NoteForeignStore(const std::string& directory, uint32_t owner);
    Status OpenStoreFor(const std::string& path, std::string* directory, int* fd);
    Status OpenQuarantineDirectory(const std::string& directory, bool create, int* fd);
    void ReportRequest(const SharedHandle<QuarantineRequest>& request, Status status);
    Status SendQuarantineAlert(QuarantineMetadata* entry, Status status);
    // Every readable record; the first failure to list a store or read a record, else 0.
    Status LoadAll(std::vector<SharedHandle<QuarantineMetadata>>* out);
    Status Restore(QuarantineMetadata* entry);
    Status SendRestoreEvent(const std::string& reason, QuarantineMetadata* entry, Status status);
    // *listed (optional): whether the volumes could be listed; the agent's store is given
    // either way.
    std::vector<std::string> ExistingQuarantineDirectories(Status* listed = nullptr);
    SharedHandle<QuarantineVolumes> Volumes();
    bool Running() const;

    // Tests run one quarantine on their own thread (a child process stopped between steps).
    friend struct QuarantineTestAccess;

    QuarantineSettings settings_;
    ConditionVariable condition_;  // guards queue_, started_, stopping_
    std::deque<SharedHandle<QuarantineRequest>> queue_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    SharedHandle<QuarantineVolumes> volumes_;
    RecursiveMutex operationLock_;
    StandardMutex foreignLock_;  // guards foreignLogged_
    std::set<std::string> foreignLogged_;  // foreign stores already logged
    Thread worker_{"QuarantineManagerWorkerThread"};
};

}  // namespace gardelin
