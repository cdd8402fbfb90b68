#include "protection/AlertDetails.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "collection/LiveStart.h"
#include "collection/ProcessCache.h"
#include "datamodel/KordexFields.h"
#include "fileanalysis/FileObject.h"
#include "foundation/Logging.h"
#include "foundation/ProcessInfo.h"
#include "foundation/ProcessStop.h"
#include "foundation/Processes.h"
#include "foundation/Service.h"
#include "foundation/Strings.h"
#include "foundation/SystemInformation.h"

namespace gardelin::AlertDetails {
namespace {

constexpr char kLogSource[] = "AlertDetails";

constexpr uint32_t kDefaultMaxLookups = 300;
constexpr uint32_t kDefaultSleepMs = 10;
std::atomic<uint32_t> g_maxLookups{kDefaultMaxLookups};
std::atomic<uint32_t> g_sleepMs{kDefaultSleepMs};

// The live-process request: parent and start, image and command line, user and token. The
// token's facts (integrity level, elevation) are read with the user's.
constexpr uint32_t kUserAndToken = ProcessInfoFlags::User | ProcessInfoFlags::Integrity;
constexpr uint32_t kLiveEverything =
    ProcessInfoFlags::ParentAndStart | ProcessInfoFlags::ImageAndCommandLine | kUserAndToken;

// The file name of an image: the process table of a single process names it by its path.
std::u16string ImageFileName(const std::u16string& image) {
    const size_t slash = image.find_last_of(u'/');
    return slash == std::u16string::npos ? image : image.substr(slash + 1);
}

bool HasAll(uint32_t flags, uint32_t bits) {
    return (flags & bits) == bits;
}

// The cache's entry of the pid, the retired cache allowed; empty when none.
SharedHandle<ProcessCacheEntry> LookUp(uint64_t pid) {
    SharedHandle<ProcessCacheEntry> entry;
    // The cache is keyed by 32-bit pids; a larger value names no process.
    if (pid > UINT32_MAX) return entry;
    if (Cache::Lookup(static_cast<uint32_t>(pid), &entry, true) != Status::Success) entry.Reset();
    return entry;
}

TimeSpec ToTimeSpec(uint64_t fileTime) {
    TimeSpec time;
    System::FileTimeToTimespec(fileTime, &time);
    return time;
}

// Whether the entry holds the process's command line. Until its start is enriched an entry
// holds only the image path there, which is all the driver can see before the exec runs; the
// running process knows better then.
bool KnowsCommandLine(const ProcessCacheEntry& entry) {
    return entry.HasCommandLine() && !(entry.HasProcessPath() && entry.CommandLine() == entry.ProcessPath());
}

// What the running process must supply beside the cache's entry, and what of the entry is
// taken now. The entry's facts are taken again (and win) once the wait is over.
uint32_t LiveMask(const ProcessCacheEntry* entry, ProcessDetails* out, std::u16string* commandLine) {
    if (entry == nullptr) return kLiveEverything;
    uint32_t mask = 0;
    if (!entry->HasPpid() || !entry->HasCreationTime()) mask |= ProcessInfoFlags::ParentAndStart;
    if (!entry->HasProcessPath() || !entry->HasProcessName() || !KnowsCommandLine(*entry)) {
        mask |= ProcessInfoFlags::ImageAndCommandLine;
    } else {
        out->executable.Set(entry->ProcessPath());
        out->name.Set(entry->ProcessName());
        *commandLine = entry->CommandLine();
    }
    if (!entry->HasUserName() || !entry->HasUserDomain() || !entry->HasUserSid() ||
        !entry->HasProcessIntegrityLevel() || !entry->HasElevationType() || !entry->HasProcessIsElevated()) {
        mask |= kUserAndToken;
    } else {
        out->userName.Set(entry->UserName());
        out->userDomain.Set(entry->UserDomain());
        out->userSid.Set(entry->UserSid());
        out->integrityLevel.Set(entry->ProcessIntegrityLevel());
        out->elevationType.Set(entry->ElevationType());
        out->elevated.Set(entry->ProcessIsElevated());
    }
    return mask;
}

// Takes from the live process what the mask asked for; false when the process could not
// be queried (nothing taken).
bool TakeLive(uint64_t pid, uint32_t mask, ProcessDetails* out, std::u16string* commandLine) {
    if (mask == 0) return true;
    ProcessInfo info;
    info.pid = pid;
    if (info.Collect(mask, SharedHandle<ProcessSnapshot>()) != Status::Success) return false;
    if ((mask & ProcessInfoFlags::ImageAndCommandLine) != 0) {
        // An ended or foreign process keeps only its table facts: empty texts are not facts.
        if (!info.imagePath.empty()) out->executable.Set(info.imagePath);
        const std::u16string name = ImageFileName(info.imageName);
        if (!name.empty()) out->name.Set(name);
        if (!info.commandLine.empty()) out->commandLine.Set(info.commandLine);
        *commandLine = info.commandLine;
    }
    if ((mask & ProcessInfoFlags::ParentAndStart) != 0) {
        out->parentPid.Set(info.parentPid);
        if (info.creationTime != 0) out->startTime.Set(ToTimeSpec(info.creationTime));
    }
    if ((mask & ProcessInfoFlags::User) != 0) {
        if (!info.user.userName.empty()) out->userName.Set(info.user.userName);
        if (!info.user.domain.empty()) out->userDomain.Set(info.user.domain);
        if (!info.user.id.empty()) out->userSid.Set(info.user.id);
        // The token facts come together: an unread token leaves all of them unset.
        if (!info.token.integrityLevel.IsEmpty()) {
            out->integrityLevel.Set(info.token.integrityLevel);
            out->elevationType.Set(info.token.elevationType);
            out->elevated.Set(info.token.elevated);
        }
    }
    return true;
}

// Waits for the cache to learn the pid: up to the lookup limit, the sleep apart (no sleep
// while the agent is stopping), and only while the cache holds anything at all.
SharedHandle<ProcessCacheEntry> WaitForEntry(uint64_t pid) {
    const uint32_t maxLookups = g_maxLookups.load();
    const uint32_t sleepMs = g_sleepMs.load();
    const unsigned long long pidValue = pid;
    uint32_t misses = 0;
    while (Cache::Instance().TotalCount() > 0) {
        SharedHandle<ProcessCacheEntry> entry = LookUp(pid);
        if (entry) {
            GLOG(Logging::Info, "Found process object for %llu", pidValue);
            return entry;
        }
        if (++misses >= maxLookups) break;
        if (!ProcessStop::IsStopping()) {
            // One line per alert where it is seen: a process the cache never learns (an exec
            // from an unmarked filesystem) would otherwise log it for every lookup.
            GLOG(misses == 1 ? Logging::Notice : Logging::Debug,
                 "Delaying to wait for corresponding process object for %llu", pidValue);
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        }
    }
    return SharedHandle<ProcessCacheEntry>();
}

// What /proc shows of the entry's start; kGone for an entry that cannot be compared.
LiveStart::Shown ShownOf(uint64_t pid, const ProcessCacheEntry& entry) {
    if (pid > UINT32_MAX || !entry.HasCreationTime() || !entry.HasProcessPath()) return LiveStart::Shown::kGone;
    return LiveStart::Compare(static_cast<uint32_t>(pid), entry.CreationTime(), entry.ProcessPath());
}

// Whether the user /proc shows (as `shown`) is the entry's start's; with kGatherServedImage
// its image is not examined, and so counts as set-user-ID.
bool ShowsStartsUser(LiveStart::Shown shown, const ProcessCacheEntry& entry, uint32_t flags) {
    if ((flags & kGatherServedImage) != 0) return shown == LiveStart::Shown::kThisStart;
    return LiveStart::ShowsStartsUser(shown, entry.ProcessPath());
}

// What of the live process may be asked for the entry's start: /proc shows a held or
// refused exec's caller, whose image and command line are not the start's, nor its user
// when the image is set-user-ID.
uint32_t LiveMaskOfStart(uint64_t pid, const ProcessCacheEntry& entry, uint32_t flags) {
    const LiveStart::Shown shown = ShownOf(pid, entry);
    if (shown == LiveStart::Shown::kThisStart || shown == LiveStart::Shown::kGone) return ~0u;
    uint32_t allowed = ~ProcessInfoFlags::ImageAndCommandLine;
    if (!ShowsStartsUser(shown, entry, flags)) allowed &= ~kUserAndToken;
    if (shown == LiveStart::Shown::kOther) allowed &= ~ProcessInfoFlags::ParentAndStart;
    return allowed;
}

// Forgets what the live process told of a start it does not run (read before the entry was
// found): the command line and its arguments, and the user unless the caller's is the
// start's. The entry's own facts are taken afterwards.
void DropFactsOfCaller(const ProcessCacheEntry& entry, LiveStart::Shown shown, uint32_t flags, ProcessDetails* out) {
    if (!KnowsCommandLine(entry)) {
        out->commandLine.Clear();
        out->args.Clear();
    }
    if (shown == LiveStart::Shown::kOther) {
        out->parentPid.Clear();
        out->startTime.Clear();
    }
    if (!ShowsStartsUser(shown, entry, flags)) {
        out->userName.Clear();
        out->userDomain.Clear();
        out->userSid.Clear();
        out->integrityLevel.Clear();
        out->elevationType.Clear();
        out->elevated.Clear();
    }
}

// The entry's facts, each only when assigned; they override the live ones. For a start the
// pid does not run (held, refused or replaced), the image path the entry holds in place of
// a command line is no command line of the process: none is taken then, and the entry's
// elevation stands alone.
void TakeEntry(const SharedHandle<ProcessCacheEntry>& entry, ProcessDetails* out, bool notRunning) {
    const ProcessCacheEntry& e = *entry;
    if (e.HasPpid()) out->parentPid.Set(e.Ppid());
    if (e.HasProcessPath()) out->executable.Set(e.ProcessPath());
    if (e.HasProcessName()) out->name.Set(e.ProcessName());
    // The image path alone never replaces the command line the running process gave.
    if (KnowsCommandLine(e) || (!notRunning && e.HasCommandLine() && !out->commandLine.Has())) {
        out->commandLine.Set(e.CommandLine());
        if (e.HasArgs()) out->args.Set(e.Args());
    }
    if (e.HasMd5() || e.HasSha1() || e.HasSha256()) {
        FileHashes hashes;
        if (e.HasMd5()) hashes.md5 = e.Md5();
        if (e.HasSha1()) hashes.sha1 = e.Sha1();
        if (e.HasSha256()) hashes.sha256 = e.Sha256();
        out->hashes.Set(hashes);
    }
    if (e.HasUserName()) out->userName.Set(e.UserName());
    if (e.HasUserDomain()) out->userDomain.Set(e.UserDomain());
    // Only a positive answer overrides what the live token said.
    if (e.HasProcessIsElevated() && (e.ProcessIsElevated() || notRunning)) out->elevated.Set(e.ProcessIsElevated());
    if (e.HasElevationType()) out->elevationType.Set(e.ElevationType());
    if (e.HasProcessIntegrityLevel()) out->integrityLevel.Set(e.ProcessIntegrityLevel());
    if (e.HasUserSid()) out->userSid.Set(e.UserSid());
    if (e.HasCreationTime()) out->startTime.Set(ToTimeSpec(e.CreationTime()));
    out->cacheEntry.Set(entry);
}

// The executable's file object: digests and signature; the hashes the cache lacked. Digests
// the cache entry holds are not computed again. With kGatherBounded (a driver question
// waits), a large image is not read at all: a parent's image of hundreds of megabytes, read
// and hashed while the driver waited, let a blocked start through by time-out.
void TakeExecutable(ProcessDetails* out, uint32_t flags) {
    if (!out->executable.Has() || out->executable.Get().empty()) return;
    SharedHandle<FileObject> file;
    if (FileObject::GetOrCreate(out->executable.Get(), &file) != Status::Success || !file) return;
    uint32_t mask = kExecutableRequestMask;
    if (out->hashes.Has()) {
        const FileHashes& known = out->hashes.Get();
        if (!known.md5.empty()) mask &= ~FileObject::RequestMd5;
        if (!known.sha1.empty()) mask &= ~FileObject::RequestSha1;
        if (!known.sha256.empty()) mask &= ~FileObject::RequestSha256;
    }
    FileDetails details;
    if ((flags & kGatherBounded) != 0) {
        if (file->GetCurrentInfo(&details) != Status::Success) return;
        if (details.size > kAnswerReadLimit) {
            GLOG(Logging::Debug, "%s (%llu bytes) is not read while an answer waits",
                 Strings::ForLog(out->executable.Get()).c_str(), static_cast<unsigned long long>(details.size));
            mask = 0;
        }
    }
    if (mask != 0 && file->GetInfo(mask, &details, false) != Status::Success) return;
    FileHashes hashes = out->hashes.Has() ? out->hashes.Get() : FileHashes();
    if (hashes.md5.empty()) hashes.md5 = details.hashes.md5;
    if (hashes.sha1.empty()) hashes.sha1 = details.hashes.sha1;
    if (hashes.sha256.empty()) hashes.sha256 = details.hashes.sha256;
    out->hashes.Set(std::move(hashes));
    out->executableDetails.Set(std::move(details));
}

// Ext.services: the services the service manager runs in this process, when it started it.
void WriteServices(Map& ext, const ProcessDetails& details) {
    if (!details.pid.Has() || !details.flags.Has()) return;
    if (!HasAll(details.flags.Get(), kGatherCache | kGatherLive)) return;
    const uint64_t pid = details.pid.Get();
    if (pid > UINT32_MAX) return;
    const uint32_t parentPid =
        details.parentPid.Has() && details.parentPid.Get() <= UINT32_MAX ? static_cast<uint32_t>(details.parentPid.Get()) : 0;
    if (!Service::IsStartedByServiceManager(static_cast<uint32_t>(pid), parentPid)) return;
    Service::ServicesByProcess services;
    if (Service::GetServicesByProcessId(&services, Platform::kServiceWin32) != Status::Success) return;
    const auto found = services.find(static_cast<uint32_t>(pid));
    if (found == services.end()) return;
    for (const std::u16string& name : found->second) {
        // The manager's names may carry a terminator; the document holds the text alone.
        const size_t end = name.find(u'\0');
        (void)ext.AppendUnicode("services", Unicode(name.substr(0, end)));
    }
}

}  // namespace

void ReportUnset(const char* field) {
    GLOG(Logging::Trace, "Reading unset process detail %s", field);
    GLOG_STATUS(Status::UnexpectedFailure);
}

void SetWaitForTesting(uint32_t maxLookups, uint32_t sleepMs) {
    g_maxLookups.store(maxLookups == 0 ? kDefaultMaxLookups : maxLookups);
    g_sleepMs.store(maxLookups == 0 && sleepMs == 0 ? kDefaultSleepMs : sleepMs);
}

void GatherProcessDetails(uint64_t pid, ProcessDetails* out, uint32_t flags) {
    if (out == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return;
    }
    out->flags.Set(flags);
    out->pid.Set(pid);
    const unsigned long long pidValue = pid;

    SharedHandle<ProcessCacheEntry> entry;
    if ((flags & kGatherCache) != 0) entry = LookUp(pid);

    if (HasAll(flags, kGatherCache | kGatherLive)) {
        std::u16string commandLine;
        uint32_t mask = LiveMask(entry.Get(), out, &commandLine);
        if (entry) mask &= LiveMaskOfStart(pid, *entry, flags);
        if (TakeLive(pid, mask, out, &commandLine) && !commandLine.empty()) {
            std::vector<std::u16string> args;
            if (ProcessUtils::SplitCommandLine(Unicode(commandLine), &args) == Status::Success && !args.empty()) {
                out->args.Set(std::move(args));
            }
        }
    }

    if (HasAll(flags, kGatherCache | kGatherLive | kGatherWait)) {
        if (out->cacheEntry.Has() && out->cacheEntry.Get()) {
            GLOG(Logging::Info, "Using previously cached process object for %llu", pidValue);
            entry = out->cacheEntry.Get();
        } else if (!out->sought.waited) {
            // Once per alert: a later rendering has the lookup above alone.
            out->sought.waited = true;
            SharedHandle<ProcessCacheEntry> waited = WaitForEntry(pid);
            if (waited) entry = waited;
        }
    }

    if (entry) {
        // Compared again: an entry found only by the wait was not there to guide the read of
        // the live process.
        const LiveStart::Shown shown = ShownOf(pid, *entry);
        const bool caller = shown == LiveStart::Shown::kCaller || shown == LiveStart::Shown::kOther;
        const bool notRunning = caller || (flags & kGatherStartRefused) != 0;
        if (caller) {
            DropFactsOfCaller(*entry, shown, flags, out);
        } else if (notRunning && !KnowsCommandLine(*entry)) {
            out->commandLine.Clear();
            out->args.Clear();
        }
        TakeEntry(entry, out, notRunning);
    } else if ((flags & kGatherCache) != 0 && !out->sought.told) {
        out->sought.told = true;
        GLOG(Logging::Warning, "Failed to find process object for %llu", pidValue);
    }

    if (HasAll(flags, kGatherCache | kGatherLive | kGatherFile) && (flags & kGatherServedImage) == 0)
        TakeExecutable(out, flags);
}

bool Names(const ProcessDetails& details) {
    return details.executable.Has() && !details.executable.Get().empty();
}

AlertProcess WriteAlertProcess(Map& document, uint64_t pid, uint32_t flags, SharedHandle<ProcessCacheEntry>* entry,
                               SharedHandle<ProcessCacheEntry>* parentEntry, AlertSought* sought) {
    AlertProcess written;
    ProcessDetails details;
    if (entry != nullptr && *entry) details.cacheEntry.Set(*entry);
    if (sought != nullptr) details.sought = sought->process;
    const bool told = details.sought.told;
    GatherProcessDetails(pid, &details, flags);
    if (entry != nullptr && details.cacheEntry.Has()) *entry = details.cacheEntry.Get();
    if (sought != nullptr) sought->process = details.sought;
    if (!Names(details)) {
        if (!told) {
            GLOG(Logging::Info, "Process %llu of the alert is not known any more; the alert names no process",
                 static_cast<unsigned long long>(pid));
        }
        return written;
    }
    Map process;
    if (document.GetOrAddMap("process", &process) != Status::Success) {
        GLOG_STATUS(Status::InvalidType);
        return written;
    }
    (void)WriteProcessDetails(process, details, false);  // a failure ends it there, logged
    written.named = true;
    written.hasParentPid = details.parentPid.Has();
    if (written.hasParentPid) {
        ProcessDetails parentDetails;
        if (parentEntry != nullptr && *parentEntry) parentDetails.cacheEntry.Set(*parentEntry);
        if (sought != nullptr) parentDetails.sought = sought->parent;
        const bool parentTold = parentDetails.sought.told;
        GatherProcessDetails(details.parentPid.Get(), &parentDetails, flags);
        if (parentEntry != nullptr && parentDetails.cacheEntry.Has()) *parentEntry = parentDetails.cacheEntry.Get();
        if (sought != nullptr) sought->parent = parentDetails.sought;
        Map parent;
        if (Names(parentDetails) && process.GetOrAddMap("parent", &parent) == Status::Success) {
            (void)WriteProcessDetails(parent, parentDetails, true);
            written.parentNamed = true;
        } else if (!parentTold) {
            GLOG(Logging::Info, "The parent %llu of process %llu is not known any more; the alert names no parent",
                 static_cast<unsigned long long>(details.parentPid.Get()), static_cast<unsigned long long>(pid));
        }
    }
    // The parent's pid alone (or nothing) names no parent.
    if (!written.parentNamed) (void)process.Remove("parent");
    return written;
}

Status WriteSignerSignature(Map& map, const SignerInfo& signer) {
    FileSignatureDetails signature;
    signature.status = signer.trustStatus;
    signature.subjectName = signer.signer.subjectName;
    signature.exists = signer.exists;
    signature.checked = signer.checked;
    return KordexFile::WriteCodeSignature(map, signature);
}

Status WriteVersionString(Map& map, std::string_view key, std::u16string_view resourceName,
                          const std::vector<PeVersionString>& versionStrings) {
    for (const PeVersionString& entry : versionStrings) {
        if (entry.key == resourceName) return map.SetUnicode(key, Unicode(entry.value));
    }
    return GLOG_FAIL(Status::NotFound);
}

Status WriteProcessDetails(Map& map, const ProcessDetails& details, bool isParent) {
    if (details.executable.Has()) (void)map.SetUnicode("executable", Unicode(details.executable.Get()));
    if (details.name.Has()) (void)map.SetUnicode("name", Unicode(details.name.Get()));
    if (details.pid.Has()) (void)map.SetU64("pid", details.pid.Get());

    if (details.hashes.Has()) (void)KordexFile::WriteHash(map, details.hashes.Get());
    if (details.commandLine.Has()) (void)map.SetUnicode("command_line", Unicode(details.commandLine.Get()));

    // Arguments a producer wrote itself stay as they are.
    if (details.args.Has() && !map.HasKey("args")) {
        const std::vector<std::u16string>& args = details.args.Get();
        (void)map.EnsureVector("args");
        for (const std::u16string& arg : args) {
            (void)map.AppendUnicode("args", Unicode(arg));
        }
        (void)map.SetU64("args_count", args.size());
    }

    if (details.startTime.Has()) {
        const int64_t start = details.startTime.Get().seconds;
        (void)map.SetS64("start", start);
        TimeSpec now;
        if (WinTime::Now(&now) == Status::Success) (void)map.SetS64("uptime", now.seconds - start);
    }

    if (isParent) {
        if (details.parentPid.Has()) (void)map.SetU64("ppid", details.parentPid.Get());
    } else {
        Map parent;
        const Status status = map.GetOrAddMap("parent", &parent);
        if (status == Status::Success && details.parentPid.Has()) (void)parent.SetU64("pid", details.parentPid.Get());
    }

    Map ext;
    const Status extStatus = map.GetOrAddMap("Ext", &ext);
    if (extStatus != Status::Success) return GLOG_FAIL(extStatus);
    if (details.userName.Has()) (void)ext.SetUnicode("user", Unicode(details.userName.Get()));
    // An image not read while an answer waited has no signature verdict to show.
    if (details.executableDetails.Has() && details.executableDetails.Get().peInfo.signer.checked) {
        (void)WriteSignerSignature(ext, details.executableDetails.Get().peInfo.signer);
    }
    if (isParent) return Status::Success;

    Map token;
    if (ext.GetOrAddMap("token", &token) == Status::Success) {
        if (details.userDomain.Has()) (void)token.SetUnicode("domain", Unicode(details.userDomain.Get()));
        if (details.userName.Has()) (void)token.SetUnicode("user", Unicode(details.userName.Get()));
        if (details.integrityLevel.Has()) (void)token.SetUnicode("integrity_level_name", details.integrityLevel.Get());
        if (details.userSid.Has()) (void)token.SetUnicode("sid", Unicode(details.userSid.Get()));
        if (details.elevationType.Has()) (void)token.SetUnicode("elevation_type", details.elevationType.Get());
        if (details.elevated.Has()) (void)token.SetBool("elevation", details.elevated.Get());
    }

    WriteServices(ext, details);

    Map pe;
    if (map.GetOrAddMap("pe", &pe) == Status::Success && details.executableDetails.Has() &&
        details.executableDetails.Get().peInfoPresent) {
        const std::vector<PeVersionString>& strings = details.executableDetails.Get().peInfo.versionStrings;
        (void)WriteVersionString(pe, "company", u"CompanyName", strings);
        (void)WriteVersionString(pe, "description", u"FileDescription", strings);
        (void)WriteVersionString(pe, "file_version", u"FileVersion", strings);
        (void)WriteVersionString(pe, "original_file_name", u"OriginalFilename", strings);
        (void)WriteVersionString(pe, "product", u"ProductName", strings);
    }
    return Status::Success;
}

}  // namespace gardelin::AlertDetails
