// The kernel the driver runs on: what its logic calls of Windows (notify routines, object
// callbacks, settings, clock, hashing, random numbers, debugger output) as one object.
//
// The driver's logic (the files of driver/) never reaches the operating system itself; it
// asks a `Kernel`. Two things raise the callbacks the driver registers here: the
// simulation (driver/kernel/Simulation.h), which tests and the program's test-only
// injection socket use to play process starts, exits and handle opens, and later a feed
// from the real machine. Either way a callback runs on the caller's thread and returns what
// the driver decided.
//
// Fault injection: every call that can fail in the kernel consults `Fail` first, so a test
// can make the n-th registration, allocation or hash fail with a chosen NTSTATUS and watch
// the driver unwind. Every registration and removal is written to the journal ("register
// process-notify", "remove process-notify", ...) so a test can check orders.
//
// Threads: every member is safe from any thread. Callbacks are called without the
// kernel's own lock held; a routine is never removed while a call to it is running
// (removal waits for the calls in flight, as the kernel's own rundown of notify routines
// does).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/wire/NtStatus.h"

namespace gardelin::driver::kernel {

// The calls a test can make fail. Each one names the kernel routine it stands for.
enum class Call : uint32_t {
    CreateDevice,             // IoCreateDevice
    CreateSymbolicLink,       // IoCreateSymbolicLink
    RegisterProcessNotify,    // PsSetCreateProcessNotifyRoutineEx
    QueryProcessList,         // ZwQuerySystemInformation(SystemProcessInformation)
    RegisterObjectCallbacks,  // ObRegisterCallbacks (each altitude tried is one call)
    RegisterRegistryCallback, // CmRegisterCallbackEx
    UnregisterRegistryCallback,  // CmUnRegisterCallback
    RegisterFilter,           // FltRegisterFilter
    StartFiltering,           // FltStartFiltering
    CreatePort,               // FltCreateCommunicationPort
    RegisterImageNotify,      // PsSetLoadImageNotifyRoutine
    StartNetworkFiltering,    // the filtering-platform callouts
    AllocateNetworkState,     // the network state's pool blocks
    AllocatePool,             // ExAllocatePool / lookaside misses that fall back to pool
    QueueWorkItem,            // FltQueueGenericWorkItem
    QueryFileName,            // FltGetFileNameInformation
    ReadFile,                 // FltCreateFileEx + FltReadFile through an instance
    BeginNetworkTransaction,  // FwpmTransactionBegin
    AddSublayer,              // FwpmSubLayerAdd
    RegisterCallout,          // FwpsCalloutRegister
    AddCallout,               // FwpmCalloutAdd
    AddFilter,                // FwpmFilterAdd
    CommitNetworkTransaction, // FwpmTransactionCommit
    AssociateFlowContext,     // FwpsFlowAssociateContext
    UnregisterCallout,        // FwpsCalloutUnregisterById
    Hash,                     // the CNG SHA-256 provider
};
inline constexpr size_t kCallCount = static_cast<size_t>(Call::Hash) + 1;

// What the kernel knows of a process. Times are system times (100-ns units since
// 1601-01-01 UTC); names UTF-16 as the kernel gives them.
struct ProcessFacts {
    uint32_t processId = 0;
    uint32_t parentId = 0;        // the id it inherited from
    uint32_t sessionId = 0;
    uint64_t creationTime = 0;
    std::u16string imageName;     // the image file name ("\Device\..." or a Linux path)
    uint64_t authenticationId = 0;  // logon-session LUID of the primary token
    uint32_t integrityLevel = 0;  // mandatory-label RID
    uint32_t elevated = 0;        // TokenIsElevated
    uint32_t elevationType = 1;   // 1 default, 2 full, 3 limited
    // Set while the process exits (the exit notify reads them from the process object).
    uint32_t exitStatus = 0;
    uint64_t exitTime = 0;
};

// A process being created (the creation information of the extended notify routine).
struct ProcessCreation {
    ProcessFacts process;
    uint32_t creatorProcessId = 0;  // the current process of the notify call
    uint32_t creatorThreadId = 0;   // the current thread
    std::u16string commandLine;
    // The name of the image's file object (device name plus file name), when there is one;
    // empty otherwise, and the image name above is used.
    std::u16string fileObjectName;
    // The image's file as the exec opened it (a descriptor the notify routine borrows for its
    // run), or -1. The driver hands it to the agent with its question, so the agent judges
    // the very file that is about to run, whatever its path's length.
    int imageFile = -1;
    // When the question is put (a system time). 0: the creation time, for a notify that runs
    // as the process is created. An exec feed sets it: an exec may come long after its
    // process was forked, and the agent drops a question whose time of asking is stale.
    uint64_t askedAt = 0;
    // A file the process's exec runs in its image's place (a script's interpreter, an ELF's
    // loader) rather than a process start: judged as a program of its own, while the exec
    // waits, but neither tracked nor reported as a start (the exec's image was).
    bool interpreter = false;
    // Where the routine leaves the agent's verdict (kVerdict*), when one came; may be null.
    uint32_t* verdict = nullptr;
    // A start told only once its process had ended (a short program outside the marks): asked
    // about as a start, never tracked.
    bool ended = false;
    // A start the feed neither holds nor ends, whatever the verdict (outside the marks of a
    // feed told only to report those): the agent is told so.
    bool reportOnly = false;
    // The image the exec named could not be reached in time (`imageFile` is -1 and
    // `imageName` the name the exec gave): the agent is told so, and never opens the name.
    bool imageUnreached = false;
    // Not a question: an exec has completed, and these are the arguments its new image got
    // (`commandLine`, cut when `commandLineCut`), for the start asked about (or told) already.
    // The process's id, parent and creation time say which start; `imageName` is the path the
    // exec was asked for, as the process gave it; `askedAt` when the exec completed.
    bool argumentsOnly = false;
    bool commandLineCut = false;
};

// Answers of the process notify routine: the creation status it leaves (0 allows,
// STATUS_VIRUS_INFECTED refuses).
using ProcessNotifyRoutine = std::function<void(const ProcessCreation* creation, uint32_t processId,
                                                uint32_t exitingThreadId, int32_t* creationStatus)>;

// One handle creation or duplication, as the object manager hands it to a pre-operation
// callback. The callback may only lower `desiredAccess`.
enum class ObjectType : uint32_t { Process = 1, Thread = 2, Other = 3 };
enum class HandleOperation : uint32_t { Create = 1, Duplicate = 2 };
struct HandleRequest {
    bool kernelHandle = false;
    ObjectType objectType = ObjectType::Process;
    HandleOperation operation = HandleOperation::Create;
    uint32_t callerProcessId = 0;
    // The process the calling thread is attached to; differs from callerProcessId while
    // the thread runs attached to another process.
    uint32_t callerAttachedProcessId = 0;
    uint32_t targetProcessId = 0;  // the process, or the thread's process
    uint32_t targetThreadId = 0;   // threads only
    uint32_t originalDesiredAccess = 0;
    uint32_t desiredAccess = 0;
};
using ObjectPreOperation = std::function<void(HandleRequest* request)>;

struct KernelOptions {
    // Windows version the driver is told (RtlGetVersion); the Linux build reports 10.0.
    uint32_t majorVersion = 10;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 19045;
    // How long a question to the agent waits (FltSendMessage's time-out). 10 s in the
    // product; tests shorten it.
    uint32_t messageTimeoutMs = 10000;
    // Bounds of the delayed work queue that carries notification records to the agent (the
    // records waiting, and their bytes); past either a record is dropped and counted. 0 leaves
    // that bound off.
    size_t notifyQueueMaxRecords = 4096;
    size_t notifyQueueMaxBytes = 32u << 20;
    // How long an open of the control device may go without completing the handshake before
    // the driver closes it: 5 s in the product (the agent's handshake takes two requests);
    // tests shorten it. Without it, a root process that opens the device and never
    // authenticates would hold the one handle for ever.
    uint32_t handshakeDeadlineMs = 5000;
    // The object manager's callback version (ObGetFilterVersion).
    uint16_t objectCallbackVersion = 0x100;
    // The registry callback version (CmGetCallbackVersion), major and minor.
    uint32_t registryCallbackMajor = 1;
    uint32_t registryCallbackMinor = 1;
    // Process facts for the snapshot at start and for lookups by id; the simulation's own
    // list when unset.
    std::function<std::vector<ProcessFacts>()> processList;
    // Where debugger output goes (DbgPrintEx), one line at a time without its line end;
    // standard error when unset.
    std::function<void(std::string_view line)> debugOutput;
    // Receives every journal entry as it is written (the program logs registrations and
    // removals as they happen). Called in journal order, without the kernel's lock held.
    std::function<void(std::string_view entry)> journalOutput;
};

class Kernel {
public:
    explicit Kernel(KernelOptions options = {});
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    const KernelOptions& Options() const { return options_; }

    // --- Fault injection and the journal ---------------------------------------------
    // The next `count` calls of `call` (after `skip` successful ones) answer `status`.
    // A new Fail of the same call replaces the one before.
    void Fail(Call call, int32_t status, uint32_t count = 1, uint32_t skip = 0);
    void ClearFailures();
    // The injected status of this call, or 0. Each kernel routine below calls it first.
    int32_t Check(Call call);
    void Journal(std::string entry);
    std::vector<std::string> JournalEntries() const;
    void ClearJournal();

    // --- Clock, random, hashing, debugger ------------------------------------------
    // KeQuerySystemTime: now as a system time.
    uint64_t SystemTime() const;
    // KeQueryTickCount: 64-bit ticks of the monotonic clock since an arbitrary start,
    // increasing, never wrapping.
    uint64_t TickCount() const;
    // Cryptographically random bytes (getrandom).
    void Random(std::span<uint8_t> out);
    // SHA-256 of the bytes; STATUS_CRYPTO_SYSTEM_INVALID-style failures come from Fail.
    int32_t Sha256(std::span<const uint8_t> data, std::span<uint8_t, 32> digest);
    // DbgPrintEx (IHV driver component, error level): one line to the debug output. A
    // trailing line end ("\n", as the driver's format strings have) is not passed on.
    void DebugPrint(std::string_view line);

    // --- Settings -----------------------------------------------------------------
    // ZwOpenKey + ZwQueryValueKey on the emulated registry: a key path in kernel form
    // ("\Registry\Machine\Software\Corvane") is read from HKEY_LOCAL_MACHINE's key of the
    // rest of the path. Fills `data` with the value's bytes and `type`. An absent key or
    // value (or another hive than the machine's) is STATUS_OBJECT_NAME_NOT_FOUND, any other
    // failure STATUS_UNSUCCESSFUL; null out-pointers STATUS_INVALID_PARAMETER.
    int32_t ReadRegistryValue(std::string_view keyPath, std::string_view valueName, uint32_t* type,
                              std::vector<uint8_t>* data);

    // --- Processes ----------------------------------------------------------------
    // ZwQuerySystemInformation's process list (Check(QueryProcessList) first).
    int32_t QueryProcessList(std::vector<ProcessFacts>* out);
    // One running process by id (PsLookupProcessByProcessId): nullopt when none. `withStart`
    // false: the caller knows the process's start (parent, creation time) already, and a
    // source that must read them separately may leave them 0.
    std::optional<ProcessFacts> LookupProcess(uint32_t processId, bool withStart = true);
    // Where the two calls above look: the simulation installs its list here unless
    // KernelOptions::processList was given.
    void SetProcessSource(std::function<std::vector<ProcessFacts>()> source);
    // A direct lookup by id for LookupProcess, so a source that reads the machine need not
    // list every process to find one; LookupProcess searches the source's list when unset.
    void SetProcessLookup(std::function<std::optional<ProcessFacts>(uint32_t processId, bool withStart)> lookup);

    // --- Registrations ------------------------------------------------------------
    // PsSetCreateProcessNotifyRoutineEx: one routine at a time (a second is
    // STATUS_INVALID_PARAMETER, as the kernel refuses a duplicate).
    int32_t SetProcessNotify(ProcessNotifyRoutine routine);
    int32_t RemoveProcessNotify();
    // ObRegisterCallbacks on the process and thread types with one pre-operation callback.
    // STATUS_FLT_INSTANCE_ALTITUDE_COLLISION while `altitude` is taken (see
    // ReserveAltitude, or another registration of it). `*registration` (never 0)
    // identifies it for ObUnRegisterCallbacks. Check(RegisterObjectCallbacks) per call.
    int32_t RegisterObjectCallbacks(std::string_view altitude, ObjectPreOperation callback, uint64_t* registration);
    void UnregisterObjectCallbacks(uint64_t registration);
    // Marks an altitude as taken by another driver (tests of the collision fallback).
    void ReserveAltitude(std::string altitude);
    // Generic registrations of the other monitors (registry callback, filter, image-load
    // notify, network callouts): the driver names them, the kernel checks the failure
    // injection for `call` and journals "register <name>" / "remove <name>". A name already
    // registered is STATUS_INVALID_PARAMETER. Unregister consults the failure injection only
    // for Call::UnregisterRegistryCallback (the one removal the kernel can refuse): a
    // refused removal keeps the registration and journals nothing. An unknown name is
    // STATUS_INVALID_PARAMETER.
    int32_t Register(Call call, std::string_view name);
    int32_t Unregister(std::string_view name, Call call);
    bool IsRegistered(std::string_view name) const;

    // --- Raising callbacks (used by the simulation and the real feed) --------------------
    // Calls the process notify routine for a creation: the creation status it left (0 when
    // no routine is registered). Blocks while the driver asks the agent.
    int32_t RaiseProcessCreation(const ProcessCreation& creation);
    // Calls it for an exit.
    void RaiseProcessExit(uint32_t processId, uint32_t exitingThreadId);
    // Runs the object pre-operation callbacks (when registered, in altitude order) and
    // answers the granted access. A request that fills only one of originalDesiredAccess
    // and desiredAccess has the other set equal to it; a callback can only take rights
    // away (the answer never holds a right that was not asked for).
    uint32_t RaiseHandleRequest(HandleRequest request);

private:
    struct Failure {
        int32_t status = 0;
        uint32_t count = 0;
        uint32_t skip = 0;
    };
    // One registered routine with its calls in flight; removal waits until none is left.
    template <typename Routine>
    struct Registered {
        Routine routine;
        uint32_t inFlight = 0;
    };
    struct ObjectRegistration {
        std::string altitude;
        std::shared_ptr<Registered<ObjectPreOperation>> callback;
    };

    // Waits (with lock_ held by `held`) until no call of `entry` is running.
    template <typename Routine>
    void WaitForCalls(std::unique_lock<std::mutex>& held, const std::shared_ptr<Registered<Routine>>& entry);
    template <typename Routine>
    void EndCall(const std::shared_ptr<Registered<Routine>>& entry);
    std::vector<ProcessFacts> ProcessSource();

    KernelOptions options_;
    mutable std::mutex lock_;
    std::condition_variable callsDone_;
    // Held across appending an entry and passing it to journalOutput, so the output sees
    // the journal's order.
    std::mutex journalOrder_;
    std::map<Call, Failure> failures_;
    std::vector<std::string> journal_;
    std::map<std::string, bool, std::less<>> registrations_;
    std::vector<std::string> reservedAltitudes_;
    std::shared_ptr<Registered<ProcessNotifyRoutine>> processNotify_;
    std::map<uint64_t, ObjectRegistration> objectCallbacks_;
    uint64_t nextRegistration_ = 1;
    // The installed process source; shared while it is called, so SetProcessSource waits
    // until no call into the old source is running.
    std::shared_mutex sourceLock_;
    std::function<std::vector<ProcessFacts>()> processSource_;
    std::function<std::optional<ProcessFacts>(uint32_t, bool)> processLookup_;
};

}  // namespace gardelin::driver::kernel
