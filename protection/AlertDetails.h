// AlertDetails: the facts of the process that did the deed, and of its parent, as every
// alert carries them. GatherProcessDetails collects what is known about one pid from the
// process cache, from the running process (/proc, only for what the cache lacks) and from
// its executable's file object; WriteProcessDetails writes that record into an alert's
// `process` map (or, as parent, its `process.parent` map) in the Kordex field layout.
//
// A producer gathers and writes the process, then, when the record has a parent pid,
// gathers the parent by that pid into a second record and writes it with isParent set. What
// the cache learns too late for this step is filled later by the alert road
// (DelayedEnrichment.h).
//
// Threads: called on the producers' threads. A record is private to its caller; the process
// cache, the process table and the file-object cache take their own locks. Gathering with
// the wait flag can block the caller for up to about three seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datamodel/Map.h"
#include "datamodel/ProcessCacheEntry.h"
#include "fileanalysis/FileSystem.h"
#include "fileanalysis/PeInfo.h"
#include "foundation/Hash.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Time.h"
#include "foundation/Unicode.h"

namespace gardelin::AlertDetails {

// Gather flags.
inline constexpr uint32_t kGatherCache = 0x1;  // look the pid up in the process cache
inline constexpr uint32_t kGatherLive = 0x2;   // ask the running process for what the cache lacks
inline constexpr uint32_t kGatherWait = 0x4;   // wait for the cache entry (with cache and live)
inline constexpr uint32_t kGatherFile = 0x8;   // the executable's file object (with cache and live)
// What the producers pass: cache, live and file; the same with the wait.
inline constexpr uint32_t kGatherDefault = 0xB;
inline constexpr uint32_t kGatherAndWait = 0xF;
// With kGatherFile, while a driver question waits for the answer: an executable larger than
// kAnswerReadLimit is not read for its digests and signature; only what its file object
// already holds for the current version is taken.
inline constexpr uint32_t kGatherBounded = 0x10;
// The start's image lies on a filesystem a user's server answers for: it is neither read nor
// looked up by its path (either may wait on that server without end). An image that is not
// examined counts as set-user-ID: the user /proc shows before the exec has run is not taken.
inline constexpr uint32_t kGatherServedImage = 0x20;
// The start was refused: the pid never ran it, whatever /proc shows by the time the alert is
// built (the process may have ended since, or gone on running its caller's program), so the
// image path its entry holds in place of a command line is no command line of it.
inline constexpr uint32_t kGatherStartRefused = 0x40;
inline constexpr uint64_t kAnswerReadLimit = 32u << 20;

// The file-object request of the executable: MD5, SHA-1, SHA-256 and the signature check.
inline constexpr uint32_t kExecutableRequestMask = 0x17;

// Reports an unset field read (-37 (UnexpectedFailure) at trace).
void ReportUnset(const char* field);

// One optional fact: a value with a has-value flag. Reading an unset field reports
// -37 (UnexpectedFailure) at trace and yields the stored (default) value.
template <typename T>
class Field {
public:
    bool Has() const noexcept { return has_; }
    const T& Get(const char* name = "field") const {
        if (!has_) ReportUnset(name);
        return value_;
    }
    void Set(T value) {
        value_ = std::move(value);
        has_ = true;
    }
    void Clear() {
        value_ = T();
        has_ = false;
    }

private:
    T value_{};
    bool has_ = false;
};

// What the gatherings of one alert did for one pid the cache did not know, kept across the
// alert's renderings (the trust test, the lists, the alert, the quarantine's copy).
struct Sought {
    bool waited = false;  // the bounded wait for its entry was spent
    bool told = false;    // "Failed to find process object" was logged
};
// The same for the alert's process and its parent.
struct AlertSought {
    Sought process;
    Sought parent;
};

// One process's facts for one alert; a plain value (copied member by member).
struct ProcessDetails {
    Field<uint32_t> flags;
    Field<uint64_t> pid;
    Field<uint64_t> parentPid;
    Field<std::u16string> executable;
    Field<std::u16string> name;
    Field<std::u16string> commandLine;
    Field<std::vector<std::u16string>> args;
    Field<FileHashes> hashes;
    Field<std::u16string> userName;
    Field<std::u16string> userDomain;
    Field<FileDetails> executableDetails;
    Field<TimeSpec> startTime;
    Field<bool> elevated;
    Field<Unicode> elevationType;
    Field<Unicode> integrityLevel;
    Field<std::u16string> userSid;
    // The cache entry the facts came from; callers may read it afterwards.
    Field<SharedHandle<ProcessCacheEntry>> cacheEntry;
    // What earlier gatherings of the same alert did for this pid (kept by the caller): the
    // cache is asked every time, but it is waited for and a miss is told once per alert.
    Sought sought;
};

// Fills the record for the pid as the flags ask (flags and pid are set first):
// 1. (cache) the process cache's entry, the retired cache allowed;
// 2. (cache + live) the running process, only for the facts the entry lacks; the command
//    line split into args;
// 3. (cache + live + wait) without an entry, while the cache holds anything, up to 300
//    lookups 10 ms apart (back to back while the agent is stopping), once per alert
//    (sought.waited);
// 4. the entry's facts, which override the live ones; "Failed to find process object for
//    %llu" (warning) without an entry, once per alert (sought.told);
// 5. (cache + live + file) the executable's file object with request 0x17: its details,
//    and the hashes the entry lacked.
void GatherProcessDetails(uint64_t pid, ProcessDetails* out, uint32_t flags);

// Writes the record into `map` (the alert's `process` map, or with isParent its
// `process.parent` map), each key only when its field is set: executable, name, pid, hash,
// command_line, args and args_count (only when the map has no `args` yet), start, uptime,
// parent.pid (ppid as parent), Ext.user, Ext.code_signature; not as parent also Ext.token,
// Ext.services and pe. The status of adding `Ext` when that fails, else 0.
Status WriteProcessDetails(Map& map, const ProcessDetails& details, bool isParent);

// Whether the record names its process: its executable is known (from the cache entry or
// the running process). A record that does not holds little more than the pid, which by
// itself may name another process by the time the alert is read.
bool Names(const ProcessDetails& details);

// What WriteAlertProcess wrote.
struct AlertProcess {
    bool named = false;        // the `process` map
    bool hasParentPid = false; // the process's parent pid was known
    bool parentNamed = false;  // the `process.parent` map
};

// The acting process of an alert and its parent, as every producer writes them: gathers the
// pid with `flags` (starting from *entry when it holds one), and when the record names the
// process writes it as the document's `process` map; then gathers the parent by the pid the
// record gives and writes it as `process.parent` when that names it too. A process or parent
// that cannot be named is left out whole (no pid, no empty groups), with an info line. The
// cache entries found go back to *entry and *parentEntry when given, for the next gathering,
// and what was not found to *sought.
AlertProcess WriteAlertProcess(Map& document, uint64_t pid, uint32_t flags,
                               SharedHandle<ProcessCacheEntry>* entry = nullptr,
                               SharedHandle<ProcessCacheEntry>* parentEntry = nullptr,
                               AlertSought* sought = nullptr);

// Writes the value of the version-resource entry named `resourceName` at `key` as UTF-8;
// -7 (NotFound, at trace, nothing written) when there is no such entry.
Status WriteVersionString(Map& map, std::string_view key, std::u16string_view resourceName,
                          const std::vector<PeVersionString>& versionStrings);

// Writes a file's signer (its trust status, subject, whether it is signed and checked) as
// the `code_signature` entry of map (an `Ext` map), as KordexFile::WriteCodeSignature does.
Status WriteSignerSignature(Map& map, const SignerInfo& signer);

// Tests: the wait's number of lookups and the sleep between them (0, 0 restores 300 and
// 10 ms).
void SetWaitForTesting(uint32_t maxLookups, uint32_t sleepMs);

}  // namespace gardelin::AlertDetails
