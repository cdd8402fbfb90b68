#include "collection/PerTypeEnrichment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/EnrichmentCommon.h"
#include "collection/EventUpdater.h"
#include "collection/EventsState.h"
#include "collection/ImageVersionCache.h"
#include "collection/LiveStart.h"
#include "collection/ProcessCache.h"
#include "collection/StartArguments.h"
#include "datamodel/ApiEvent.h"
#include "datamodel/FileEvent.h"
#include "datamodel/ImageLoadEvent.h"
#include "datamodel/Map.h"
#include "datamodel/MsgpackExtract.h"
#include "datamodel/ProcessEvent.h"
#include "foundation/FileFactsProvider.h"
#include "foundation/Logging.h"
#include "foundation/Mutex.h"
#include "foundation/Processes.h"
#include "foundation/Strings.h"
#include "foundation/Unicode.h"
#include "foundation/Utils.h"
#include "platform/ByteReader.h"
#include "platform/Clock.h"
#include "platform/Descriptor.h"
#include "platform/ProcFs.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "PerTypeEnrichment";

constexpr uint32_t kOpcodeModification = 1;
constexpr uint32_t kOpcodeProcessStart = 1;
constexpr uint32_t kOpcodeProcessEnd = 2;
constexpr uint32_t kOpcodeProcessRunning = 3;
// How long a start whose exec has not quite run is waited for (1 ms steps).
constexpr uint32_t kArgumentsWaitMs = 50;
// How long a start waits for the arguments the driver tells of its exec.
constexpr uint32_t kToldArgumentsWaitMs = 200;
constexpr uint32_t kToldArgumentsShortWaitMs = 20;

constexpr char16_t kZoneStreamName[] = u":Zone.Identifier";

// A wide text for a log line: a file name that is not UTF-8 in its escaped form.
std::string ForLog(const std::u16string& text) {
    try {
        return Strings::FileNameForLog(text);
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

// The facts of loaded image files, kept per file version (device, inode, size, modification
// and change times) and never for a file changed in the last moments: a library rewritten
// in place keeps its path, its size and often its modification second.
ImageVersionCache& ImageFactsCache() {
    static ImageVersionCache cache(PerTypeEnrichment::kImageFactsCapacity);
    return cache;
}

// Records one modification of `key` in a per-process table: AlreadyExists when the key was
// there already (its count grows), which the caller turns into a dropped event. A full
// table stops the de-duplication for its process: nothing more is remembered, and the
// modification is reported rather than dropped unseen.
Status NoteModification(ProcessCacheEntry::PathCountTable& table, const std::u16string& key, bool full) {
    if (full) return Status::Success;
    auto found = table.find(key);
    if (found != table.end()) {
        ++found->second;
        return Status::AlreadyExists;
    }
    try {
        table.emplace(key, 1);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    return Status::Success;
}

// The value of a registry write decoded by its type. Only the bytes the event carries are
// read: a count beyond them decodes nothing.
void DecodeRegistryValue(RegistryEvent* event) {
    if (!event->HasKeyType()) return;
    const uint64_t type = event->KeyType();
    if ((type >> 32) != 0) {
        event->SetValueTypeName("unknown");
        return;
    }

    // The names of the value types 0 to 11.
    static const char* const kNames[] = {
        "none", "sz",      "expandSz",     "binary",           "dword",           "dwordBigEndian",
        "link", "multiSz", "resourceList", "resourceDescriptor", "requirementsList", "qword",
    };
    const Buffer* data = event->HasBytesWritten() ? &event->BytesWritten() : nullptr;
    const uint64_t count = event->IsOwnAssigned(RegistryEvent::kMarkBytesWrittenCount)
                               ? event->BytesWrittenCount()
                               : (data != nullptr ? data->Size() : 0);
    const bool haveBytes = data != nullptr && count <= data->Size();
    ByteReader reader(data != nullptr ? data->Data() : nullptr,
                      haveBytes ? static_cast<size_t>(count) : 0);

    switch (type) {
        case 1:  // sz
        case 2:  // expandSz
            event->SetValueTypeName(kNames[type]);
            if (count > 1 && haveBytes) {
                // count / 2 - 1 characters: the terminator is left out, anything else (an
                // embedded zero too) is taken as it is.
                const size_t units = static_cast<size_t>(count / 2 - 1);
                std::u16string text;
                text.resize(units);
                for (size_t i = 0; i < units; ++i) {
                    uint16_t unit = 0;
                    if (!reader.ReadU16(&unit)) return;
                    text[i] = static_cast<char16_t>(unit);
                }
                event->SetBytesWrittenString(std::move(text));
            }
            return;
        case 4:  // dword
        case 5:  // dwordBigEndian
            event->SetValueTypeName(kNames[type]);
            if (count == 4 && haveBytes) {
                uint32_t value = 0;
                if (!reader.ReadU32(&value)) return;
                if (type == 5) value = __builtin_bswap32(value);
                event->SetBytesWritten32(value);
            }
            return;
        case 7: {  // multiSz
            event->SetValueTypeName(kNames[type]);
            const size_t units = haveBytes ? static_cast<size_t>(count / 2) : 0;
            if (units == 0) return;
            std::u16string block;
            block.resize(units);
            for (size_t i = 0; i < units; ++i) {
                uint16_t unit = 0;
                if (!reader.ReadU16(&unit)) return;
                block[i] = static_cast<char16_t>(unit);
            }
            std::vector<std::u16string> pieces;
            if (Strings::SplitMultiString(block.data(), block.size(), &pieces) == Status::Success) {
                event->SetBytesWrittenStringList(std::move(pieces));
            }
            return;
        }
        case 11:  // qword: named only when the value has its eight bytes
            if (count == 8) {
                event->SetValueTypeName(kNames[type]);
                uint64_t value = 0;
                if (haveBytes && reader.ReadU64(&value)) event->SetBytesWritten64(value);
            }
            return;
        case 0:
        case 3:
        case 6:
        case 8:
        case 9:
        case 10:
            event->SetValueTypeName(kNames[type]);
            return;
        default:
            event->SetValueTypeName("unknown");
            return;
    }
}

// The acting-process copy, then the categoriser when the type has one.
Status CopyThenCategorise(Event* event, PerTypeEnrichment::EntryHandle* entry, void (*categorise)(Event*)) {
    if (event == nullptr || entry == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    const Status status = EnrichmentCommon::CopyActingProcess(event, *entry);
    if (status != Status::Success) return status;  // logged there
    if (categorise != nullptr) categorise(event);
    return Status::Success;
}

// Copies into a process event the parent facts its cache entry holds (the parent as it was
// when the process started); those the event has already stand.
void CopyKnownParent(ProcessEvent* event, const ProcessCacheEntry& entry) {
    if (entry.HasParentProcessPath() && !event->HasParentProcessPath()) {
        event->SetParentProcessPath(entry.ParentProcessPath());
    }
    if (entry.HasParentProcessName() && !event->HasParentProcessName()) {
        event->SetParentProcessName(entry.ParentProcessName());
    }
    if (entry.HasParentCommandLine() && !event->HasParentCommandLine()) {
        event->SetParentCommandLine(entry.ParentCommandLine());
    }
    if (entry.HasParentArgs() && !event->HasParentArgs()) event->SetParentArgs(entry.ParentArgs());
    if (entry.HasParentArgsCount() && !event->HasParentArgsCount()) {
        event->SetParentArgsCount(entry.ParentArgsCount());
    }
}

// Copies into a process end event what its cache entry knew of the process.
void CopyEndFacts(ProcessEvent* event, const ProcessCacheEntry& entry) {
    // The driver reports the end of a process it never saw start (one the agent's own
    // snapshot found) without image or parent: the start's facts stand in.
    if (!event->IsBaseAssigned(Event::kMarkProcessPath) && entry.IsBaseAssigned(Event::kMarkProcessPath)) {
        event->SetProcessPath(entry.ProcessPath());
    }
    if (!event->IsBaseAssigned(Event::kMarkProcessName) && entry.IsBaseAssigned(Event::kMarkProcessName)) {
        event->SetProcessName(entry.ProcessName());
    }
    if ((!event->HasPpid() || event->Ppid() == 0) && entry.HasPpid()) event->SetPpid(entry.Ppid());
    if (entry.HasCommandLine()) event->SetCommandLine(entry.CommandLine());
    if (entry.HasMd5()) event->SetMd5(entry.Md5());
    if (entry.HasSha1()) event->SetSha1(entry.Sha1());
    if (entry.HasSha256()) event->SetSha256(entry.Sha256());
    if (entry.HasImpHash()) event->SetImpHash(entry.ImpHash());
    if (entry.IsBaseAssigned(Event::kMarkUserSid)) event->SetUserSid(entry.UserSid());
    if (entry.IsBaseAssigned(Event::kMarkUserDomain)) event->SetUserDomain(entry.UserDomain());
    if (entry.IsBaseAssigned(Event::kMarkUserName)) event->SetUserName(entry.UserName());
    if (entry.HasAuthenticodeSigner()) event->SetAuthenticodeSigner(entry.AuthenticodeSigner());
    if (entry.HasAuthenticodeStatus()) event->SetAuthenticodeStatus(entry.AuthenticodeStatus());
    if (entry.HasAuthenticodeTrusted()) event->SetAuthenticodeTrusted(entry.AuthenticodeTrusted());
    if (entry.HasAuthenticodeExists()) event->SetAuthenticodeExists(entry.AuthenticodeExists());
    if (entry.HasVersionInfoOriginalFilename()) {
        event->SetVersionInfoOriginalFilename(entry.VersionInfoOriginalFilename());
    }
    if (entry.IsBaseAssigned(Event::kMarkProcessEntityId)) event->SetProcessEntityId(entry.ProcessEntityIdValue());
    if (entry.HasUniqueParentPid()) event->SetUniqueParentPid(entry.UniqueParentPid());
    CopyKnownParent(event, entry);
    if (entry.HasArgs()) event->SetArgs(entry.Args());
    if (entry.HasArgsCount()) event->SetArgsCount(entry.ArgsCount());
}

// Whether a start may wait for its exec's arguments (CompleteCommandLine): not within a
// second of a wait that ended without them.
std::atomic<int64_t> g_argumentsWaitFailedMs{INT64_MIN / 2};
bool ArgumentsWaitAllowed() {
    return Platform::MonotonicNowMs() - g_argumentsWaitFailedMs.load(std::memory_order_relaxed) >= 1000;
}

// An exec is asked about before it happens, so the driver's record of it carries the image
// path as its command line; a start outside the driver's marks is told once it has run, often
// after a short program has ended. The driver tells each exec's own arguments once it has
// completed (StartArguments): those are the start's, whatever /proc shows. A start that comes
// before them waits for them a moment (never a refused start, which never runs); a wait that
// ends without them keeps the next starts from waiting for a second.
//
// A driver that does not tell them leaves /proc: the real arguments are read when the process
// is still the one the record names (same start time, same image); otherwise the record's
// text stays. `entry` is the cache's entry of the pid, when it has one: a process whose end
// the agent has learnt is not looked for.
//
// An allowed exec runs once the driver has the answer, and /proc shows its image a moment
// before the exec has set the program's arguments up (read then, they are empty): either may
// come just after the start is enriched here (one start in ten, under load). That moment is
// waited out, a few milliseconds at most, as above.
void CompleteCommandLine(ProcessEvent* event, const SharedHandle<ProcessCacheEntry>& entry) {
    if (!event->HasPid() || !event->HasProcessPath() || !event->HasCreationTime()) return;
    if (event->HasCommandLine() && event->CommandLine() != event->ProcessPath()) return;
    const bool refused = event->HasStartRefused() && event->StartRefused();
    std::optional<StartArguments::Arguments> told;
    if (!refused && StartArguments::Told()) {
        // Within a second of a wait that ended without them, briefly: they come within a few
        // milliseconds when they come at all.
        const bool mayWait = ArgumentsWaitAllowed();
        told = StartArguments::Take(event->Pid(), event->CreationTime(), event->ProcessPath(),
                                    mayWait ? kToldArgumentsWaitMs : kToldArgumentsShortWaitMs);
        if (!told && mayWait)
            g_argumentsWaitFailedMs.store(Platform::MonotonicNowMs(), std::memory_order_relaxed);
        // A cut text is completed from /proc below when the process still runs it.
        if (told && !told->cut) {
            event->SetCommandLine(std::move(told->commandLine));
            return;
        }
        if (told) event->SetCommandLine(told->commandLine);
    }
    if (!entry.IsEmpty() && entry->HasEnded() && entry->HasCreationTime() &&
        entry->CreationTime() == event->CreationTime())
        return;
    const uint32_t pid = event->Pid();
    const bool mayWait = !refused && !told && ArgumentsWaitAllowed();
    for (uint32_t waited = 0;; ++waited) {
        Platform::ProcStat stat;
        const LiveStart::Shown shown = LiveStart::Compare(pid, event->CreationTime(), event->ProcessPath(), &stat);
        if (shown == LiveStart::Shown::kThisStart) {
            // Opened from the stat the comparison read (the start's own start time): the
            // arguments' own read checks the start time again.
            Platform::ProcessRef process;
            std::u16string commandLine;
            if (Platform::StartTicksToFileTime(stat.startTicks) != event->CreationTime() ||
                !Platform::OpenProcessFromStat(stat, &process) ||
                ProcessUtils::ReadRemoteCommandLine(&process, &commandLine, nullptr, nullptr) != Status::Success) {
                return;
            }
            if (!commandLine.empty()) {
                event->SetCommandLine(commandLine);
                return;
            }
        } else if (shown != LiveStart::Shown::kCaller) {
            return;  // ended, or the pid is another process's now
        }
        if (!mayWait) return;
        if (waited >= kArgumentsWaitMs) {
            g_argumentsWaitFailedMs.store(Platform::MonotonicNowMs(), std::memory_order_relaxed);
            return;
        }
        Utils::SleepMilliseconds(1);
    }
}

// The keys an API event's kept-field count leaves out, and the keys whose integers it
// collects.
const Msgpack::KeySet& ApiEventExcludedFields() {
    static const Msgpack::KeySet kFields = {
        "event_type_full",       "opcode",
        "serial_event_id",       "timestamp",
        "timestamp_utc",         "pid",
        "unique_pid",            "user_name",
        "process_path",          "process_name",
        "acting_process_unique_pid", "acting_process_name",
        "acting_process_path",   "target_process_unique_pid",
        "target_process_name",   "target_process_path",
    };
    return kFields;
}
constexpr char kActingProcessId[] = "acting_process_id";
constexpr char kTargetProcessId[] = "target_process_id";
const Msgpack::KeySet& ApiEventCollectedFields() {
    static const Msgpack::KeySet kFields = {kActingProcessId, kTargetProcessId};
    return kFields;
}

// Built when the program starts, so the events queue thread never builds them itself.
[[maybe_unused]] const bool kApiFieldSetsBuilt = (ApiEventExcludedFields(), ApiEventCollectedFields(), true);

}  // namespace

namespace PerTypeEnrichment {

Status ReadZoneId(const char16_t* path, int32_t* zone) {
    if (path == nullptr || zone == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *zone = -1;
    try {
        const std::u16string_view text(path);
        // A path naming a zone file is read itself; any other, through its companion
        // "<path>:Zone.Identifier" when there is one.
        const bool named = text.find(kZoneStreamName) != std::u16string_view::npos;
        // Never beside a file a user's server answers for: the open could wait on it.
        if (ServedPath(std::u16string(text))) return Status::Success;
        std::string name;
        if (Strings::WideToFileName(std::u16string(text) + (named ? u"" : kZoneStreamName), &name) != Status::Success) {
            return GLOG_FAIL(Status::InvalidFile);
        }
        // Never through a link, never waiting on a FIFO or device: a regular file or nothing.
        Platform::Descriptor fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.Valid()) {
            if (!named && errno == ENOENT) return Status::Success;  // no companion: no zone
            return GLOG_FAIL(Status::InvalidFile);
        }
        struct stat facts {};
        char bytes[kZoneTextLimit + 1] = {};
        ssize_t read = -1;
        if (::fstat(fd.Get(), &facts) == 0 && S_ISREG(facts.st_mode))
            read = ::pread(fd.Get(), bytes, kZoneTextLimit, 0);
        fd.Reset();
        if (read < 0) return GLOG_FAIL(Status::InvalidFile);
        bytes[read] = '\0';

        int32_t value = -1;
        for (const char* at = std::strchr(bytes, '='); at != nullptr; at = std::strchr(at + 1, '=')) {
            long number = std::strtol(at + 1, nullptr, 10);
            // The zone is a 32-bit number: a longer one saturates as it would on a 32-bit long.
            if (number > INT32_MAX) number = INT32_MAX;
            if (number < INT32_MIN) number = INT32_MIN;
            value = static_cast<int32_t>(number);
            if (value != 0) break;
        }
        *zone = value;
        GLOG(Logging::Trace, "ZoneId %d from %s.", static_cast<int>(value), name.c_str());
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

Status EnrichDnsEvent(Event* event, EntryHandle* entry) {
    return CopyThenCategorise(event, entry, &EventUpdater::UpdateDnsEvent);
}

Status EnrichNetworkEvent(Event* event, EntryHandle* entry) {
    return CopyThenCategorise(event, entry, &EventUpdater::UpdateNetworkEvent);
}

Status EnrichRemovableDeviceEvent(Event* event, EntryHandle* entry) {
    return CopyThenCategorise(event, entry, nullptr);
}

Status EnrichPsEtwEvent(Event* event, EntryHandle* entry) {
    return CopyThenCategorise(event, entry, nullptr);
}

Status EnrichFileEvent(Event* event, EntryHandle* entry) {
    if (event == nullptr || entry == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    FileEvent* file = dynamic_cast<FileEvent*>(event);
    if (file == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);

    try {
        const std::u16string path = file->HasFilePath() ? file->FilePath() : std::u16string();
        if (entry->IsEmpty()) {
            GLOG(Logging::Debug, "File event (%s) not found in process cache.", ForLog(path).c_str());
        } else {
            ProcessCacheEntry& process = **entry;
            if (process.IsTrusted()) return GLOG_FAIL(Status::ProcessTrusted);
            if (file->HasOpcode() && file->Opcode() == kOpcodeModification) {
                if (path.empty()) return GLOG_FAIL(Status::CorruptEvent);
                const Status noted = process.WithFileTable([&](ProcessCacheEntry::PathCountTable& table) {
                    return NoteModification(table, path, table.size() > kModifiedFilesLimit);
                });
                if (noted != Status::Success) return GLOG_FAIL(noted);
            }
            const Status copied = EnrichmentCommon::CopyActingProcess(event, *entry);
            if (copied != Status::Success) return copied;  // logged there
        }

        if (file->HasIsCreate() && file->IsCreate()) {
            int32_t zone = -1;
            // A zone stream that cannot be read leaves the zone unset (logged there).
            if (ReadZoneId(path.c_str(), &zone) == Status::Success) file->SetZoneId(zone);
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    EventUpdater::UpdateFileEvent(event);
    return Status::Success;
}

Status EnrichRegistryEvent(Event* event, EntryHandle* entry) {
    if (event == nullptr || entry == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    RegistryEvent* registry = dynamic_cast<RegistryEvent*>(event);
    if (registry == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    if (!entry->IsEmpty() && (*entry)->IsTrusted()) return GLOG_FAIL(Status::ProcessTrusted);

    try {
        DecodeRegistryValue(registry);

        const std::u16string keyPath = registry->HasKeyPath() ? registry->KeyPath() : std::u16string();
        if (!entry->IsEmpty()) {
            if (registry->HasOpcode() && registry->Opcode() == kOpcodeModification) {
                const Status noted = (*entry)->WithRegistryTable([&](ProcessCacheEntry::PathCountTable& table) {
                    return NoteModification(table, keyPath, table.size() >= kModifiedKeysLimit);
                });
                if (noted != Status::Success) return GLOG_FAIL(noted);
            }
            const Status copied = EnrichmentCommon::CopyActingProcess(event, *entry);
            if (copied != Status::Success) return copied;  // logged there
        } else {
            GLOG(Logging::Debug, "Registry event %s not found in process cache for pid %d.", ForLog(keyPath).c_str(),
                 registry->HasPid() ? static_cast<int>(registry->Pid()) : 0);
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    EventUpdater::UpdateRegistryEvent(event);
    return Status::Success;
}

Status EnrichImageLoadEvent(Event* event, EntryHandle* entry) {
    if (event == nullptr || entry == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    ImageLoadEvent* image = dynamic_cast<ImageLoadEvent*>(event);
    if (image == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);

    try {
        const bool havePath = image->HasImagePath();
        const std::u16string path = havePath ? image->ImagePath().Wide(true) : std::u16string();

        if (!entry->IsEmpty()) {
            ProcessCacheEntry& process = **entry;
            if (process.IsTrusted()) return GLOG_FAIL(Status::ProcessTrusted);
            if (havePath) {
                const bool added = process.WithImageSet(
                    [&](ProcessCacheEntry::ImageSet& images) { return images.insert(path).second; });
                if (!added) return GLOG_FAIL(Status::AlreadyExists);
            }
            const Status copied = EnrichmentCommon::CopyActingProcess(event, *entry);
            if (copied != Status::Success) return copied;  // logged there
        }

        if (!path.empty()) {
            SharedHandle<ModuleFile> facts = ImageFactsCache().Get(path);
            if (!facts.IsEmpty()) {
                // Only what is known is written: an empty fact would read as a value in the
                // document.
                if (!facts->hashes.md5.empty()) image->SetMd5(facts->hashes.md5);
                if (!facts->hashes.sha1.empty()) image->SetSha1(facts->hashes.sha1);
                if (!facts->hashes.sha256.empty()) image->SetSha256(facts->hashes.sha256);
                if (facts->loadStatus == Status::Success) {
                    if (!facts->importHash.empty()) image->SetImpHash(facts->importHash);
                    std::u16string status;
                    if (Strings::Utf8ToWide(facts->signatureResult, &status) == Status::Success && !status.empty()) {
                        image->SetAuthenticodeStatus(status);
                    }
                    // The analysed facts name the signature's result, not its signer: a
                    // signature counts as present (and trusted) only with both.
                    image->SetAuthenticodeExists(false);
                    image->SetAuthenticodeTrusted(false);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    EventUpdater::UpdateImageLoadEvent(event);
    return Status::Success;
}

Status EnrichProcessEvent(Event* event, EntryHandle* entry) {
    if (event == nullptr || entry == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    ProcessEvent* process = dynamic_cast<ProcessEvent*>(event);
    if (process == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);

    try {
        const uint32_t opcode = process->HasOpcode() ? process->Opcode() : 0;
        // Whether the entry is this very process's (an earlier holder of the pid may still be
        // cached): not when both tell start times and they differ.
        const bool known = !entry->IsEmpty() &&
                           (!process->HasCreationTime() || process->CreationTime() == 0 ||
                            !(*entry)->HasCreationTime() || (*entry)->CreationTime() == 0 ||
                            (*entry)->CreationTime() == process->CreationTime());
        // The parent's facts and the ancestry; a parent the cache does not hold, or one that
        // started after this process (a reused pid), gives none (logged there). The parent's
        // image is the one it ran when this process started: an exec in place keeps the
        // parent's pid and start time and runs another program, later. The entry of a start
        // registered while the driver held it knows that image (or that it is unknown), and so
        // does the entry of every process that ends; the cache's parent now is asked only
        // for a start registered no other way.
        if (process->HasPpid()) {
            SharedHandle<ProcessCacheEntry> parent;
            if (Utils::FindParentEntry(process, &parent) == Status::Success && !parent.IsEmpty()) {
                (void)EventsInternal::FillAncestry(process, parent.Get());  // a failure is logged there
            } else {
                parent.Reset();
            }
            if (known && (opcode == kOpcodeProcessEnd || (*entry)->ParentSettled())) {
                // The end takes its entry's (CopyEndFacts); a settled start, the same.
                if (opcode != kOpcodeProcessEnd) CopyKnownParent(process, **entry);
            } else if (!parent.IsEmpty()) {
                Utils::CopyParentImage(process, *parent);
            }
        }

        if (opcode == kOpcodeProcessStart) CompleteCommandLine(process, *entry);
        if (opcode == kOpcodeProcessStart || opcode == kOpcodeProcessRunning) {
            SharedHandle<ProcessCacheEntry> started;
            // Under the events lock, which the source switch holds while it starts and stops
            // the sources: a start handled after collection was switched off stays out of the
            // cache the stop emptied, where nothing would maintain or retire it.
            EventsState& state = Events::State();
            MutexGuard running(state.lock);
            if (state.running.load() && Utils::PrepareProcessStart(process, &started) == Status::Success &&
                !started.IsEmpty()) {
                // Registration and the release of the events that waited for this process
                // form one step: an event delayed in between would wait for its time-out.
                const uint32_t pid = process->Pid();
                MutexGuard guard(state.delayedLock);
                (void)Cache::AddProcess(pid, started);  // failures are logged there
                (void)Cache::FlushDelayed(pid);
            }
        } else if (opcode == kOpcodeProcessEnd && known) {
            // The end of a process whose start was never reported (a child forked without an
            // exec, a start on an unmarked filesystem), or of another holder of the pid, has
            // nothing to add: it stays as it is and is no document (IsEndOfUnknownProcess).
            const uint32_t pid = process->HasPid() ? process->Pid() : 0;
            CopyEndFacts(process, **entry);
            // The entry keeps what only the end knows (the exit code, the end time...).
            (void)ProcessEvent::FillUnassignedFrom(entry->Get(), process);  // a failure is logged there
            (void)Cache::RetireProcess(pid);  // an entry already retired stays so
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    EventUpdater::UpdateProcessEvent(event);
    return Status::Success;
}

bool IsEndOfUnknownProcess(const Event& event) {
    if (event.Type() != EventType::Process) return false;
    const ProcessEvent& process = static_cast<const ProcessEvent&>(event);
    // Every process the cache knows has an entity id, which the end takes from its entry.
    return process.HasOpcode() && process.Opcode() == kOpcodeProcessEnd &&
           !process.IsBaseAssigned(Event::kMarkProcessEntityId);
}

Status EnrichApiEvent(Event* event, EntryHandle* entry) {
    if (event == nullptr || entry == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    ApiEvent* api = dynamic_cast<ApiEvent*>(event);
    if (api == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);

    const Status copied = EnrichmentCommon::CopyActingProcess(event, *entry);
    if (copied != Status::Success) return copied;  // logged there
    if (!api->HasEventPtr() || api->EventPtr().IsEmpty()) return Status::Success;

    auto fields = MakeShared<ApiFilteredFields>();
    if (fields.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    const Status extracted =
        Msgpack::ExtractFields(&fields->keptCount, api->EventPtr()->payload, ApiEventExcludedFields(),
                               &ApiEventCollectedFields(), &fields->integerValues, &fields->stringValues);
    if (extracted != Status::Success) return GLOG_FAIL(extracted);
    api->SetFilteredFields(fields);

    // The payload must describe the process the event came from.
    const auto acting = fields->integerValues.find(kActingProcessId);
    if (acting != fields->integerValues.end()) {
        const int64_t actingPid = acting->second;
        if (actingPid < 0 || actingPid > static_cast<int64_t>(UINT32_MAX) || !api->HasPid() ||
            static_cast<uint32_t>(actingPid) != api->Pid()) {
            return GLOG_FAIL(Status::UnexpectedFailure);
        }
    }

    const auto target = fields->integerValues.find(kTargetProcessId);
    if (target != fields->integerValues.end() && target->second >= 0 &&
        target->second <= static_cast<int64_t>(UINT32_MAX)) {
        SharedHandle<ProcessCacheEntry> found;
        // A target the cache does not know is no failure: the event goes on without it.
        if (Cache::Lookup(static_cast<uint32_t>(target->second), &found, true) == Status::Success && !found.IsEmpty()) {
            try {
                if (found->IsBaseAssigned(Event::kMarkProcessEntityId)) {
                    api->SetTargetProcessEntityId(found->ProcessEntityIdValue());
                }
                if (found->IsBaseAssigned(Event::kMarkProcessName)) {
                    api->SetTargetProcessName(Unicode(found->ProcessName()));
                }
                if (found->IsBaseAssigned(Event::kMarkProcessPath)) {
                    api->SetTargetProcessPath(Unicode(found->ProcessPath()));
                }
            } catch (const std::bad_alloc&) {
                return GLOG_FAIL(Status::OutOfMemory);
            }
        }
    }
    return Status::Success;
}

Status EnrichClrEvent(Event* event, EntryHandle* entry) {
    if (event == nullptr || entry == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    ClrEvent* clr = dynamic_cast<ClrEvent*>(event);
    if (clr == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);

    const Status copied = EnrichmentCommon::CopyActingProcess(event, *entry);
    if (copied != Status::Success) return copied;  // logged there
    if (!clr->IsOwnAssigned(ClrEvent::kMarkPayload)) return Status::Success;

    // Remembering the payload is a service to later readers: no failure here drops the event.
    try {
        std::string id;
        if (Map::GetStringByPath(event->GetDocument(), "event.id", &id) != Status::Success || id.empty()) {
            GLOG_STATUS(Status::NotFound);
            return Status::Success;
        }
        std::string packed;
        if (clr->Payload().ToMsgpack(&packed) != Status::Success) return Status::Success;  // logged there
        auto bytes = MakeShared<Buffer>();
        if (bytes.IsEmpty() || bytes->Assign(packed.data(), packed.size()) != Status::Success) {
            GLOG_STATUS(Status::OutOfMemory);
            return Status::Success;
        }
        (void)ClrPayloadCache().Put(id, bytes);  // an inconsistency is logged by the cache
    } catch (const std::bad_alloc&) {
        GLOG_STATUS(Status::OutOfMemory);
    }
    return Status::Success;
}

LruCache<std::string, Buffer>& ClrPayloadCache() {
    static LruCache<std::string, Buffer> cache(kClrPayloadCapacity, kLogSource);
    return cache;
}

void ClearImageFacts() {
    ImageFactsCache().Clear();
}

}  // namespace PerTypeEnrichment

}  // namespace gardelin
