// DocumentContext: the process-wide store of the identity every document header carries
// (agent and host ids, host facts, the applied policy and artifacts, the data-stream names
// of each document kind) and of the event sequence counter.
//
// Producers deposit values as they learn them (the configuration apply, the document-store
// output settings, the metadata component); every header writer reads them. Until a value
// is set, readers get its initial value: empty text, empty list, zero, no data-stream
// table. Readers copy a value out; writers replace it whole. Nothing here fails or logs.
//
// Threads: any thread may call anything at any time. Each value has its own reader-writer
// lock, held only for the copy or the assignment; no operation holds two locks. The
// data-stream table is an immutable snapshot behind a counted handle: a reader copies the
// handle under the lock and looks the kind up without it. The sequence counter is a 64-bit
// atomic increment, so numbers stay unique and positive however long the agent runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"

namespace gardelin {

// The kind of a document, which chooses its header texts and data stream. Carried as a
// plain signed 32-bit number: event records hold it in a numeric property and a value
// outside 1..11 must still reach the header writer (0 is refused there; others get a
// minimal header).
namespace DocumentKind {
inline constexpr int32_t None = 0;
inline constexpr int32_t Alert = 1;
inline constexpr int32_t FileEvents = 2;
inline constexpr int32_t LibraryEvents = 3;
inline constexpr int32_t NetworkEvents = 4;
inline constexpr int32_t ProcessEvents = 5;
inline constexpr int32_t RegistryEvents = 6;
inline constexpr int32_t SecurityEvents = 7;
inline constexpr int32_t Metadata = 8;
inline constexpr int32_t PolicyResponse = 9;
inline constexpr int32_t Metrics = 10;
inline constexpr int32_t DiagnosticAlert = 11;
inline constexpr int32_t First = Alert;
inline constexpr int32_t Last = DiagnosticAlert;
}  // namespace DocumentKind

// The policy the last apply installed.
struct AppliedPolicy {
    std::string id;
    std::string name;
    // "success", "warning" or "failure".
    std::string status;
    std::string gardelinPolicyVersion;
    std::string version;
};

// The artifacts the last apply installed: a version and artifact name -> SHA-256 hex text.
struct AppliedArtifacts {
    std::string version;
    std::map<std::string, std::string> identifiers;
};

// DocumentKind -> text, for each of the three data-stream names. Never changed once
// published; a new configuration publishes a new table.
struct DataStreamTable {
    std::map<int32_t, std::string> types;
    std::map<int32_t, std::string> datasets;
    std::map<int32_t, std::string> namespaces;
};

// A value with its own reader-writer lock: Get copies it out under the shared lock, Set
// replaces it under the exclusive lock.
template <typename T>
class GuardedValue {
public:
    GuardedValue() = default;
    explicit GuardedValue(T initial) : value_(std::move(initial)) {}
    GuardedValue(const GuardedValue&) = delete;
    GuardedValue& operator=(const GuardedValue&) = delete;

    T Get() const {
        SharedLockGuard guard(lock_);
        return value_;
    }
    // Copies the value into *out, whose storage is used again when it has room.
    void CopyTo(T* out) const {
        SharedLockGuard guard(lock_);
        *out = value_;
    }
    void Set(T value) {
        // Swap under the lock so the old value is destroyed after the lock is released.
        {
            ExclusiveLockGuard guard(lock_);
            std::swap(value_, value);
        }
    }

private:
    mutable ReadWriteMutex lock_;
    T value_{};
};

using GuardedString = GuardedValue<std::string>;
using GuardedStringList = GuardedValue<std::vector<std::string>>;
using GuardedU64 = GuardedValue<uint64_t>;
using GuardedInt = GuardedValue<int32_t>;

class DocumentContext {
public:
    static std::string GetCorvaneAgentId();
    static void SetCorvaneAgentId(std::string value);
    static std::string GetAgentId();
    // The agent id into *out, in the storage *out holds already when it has room.
    static void CopyAgentId(std::string* out);
    static void SetAgentId(std::string value);
    static std::string GetHostId();
    static void SetHostId(std::string value);
    static std::string GetHostName();
    static void SetHostName(std::string value);
    static std::string GetOsVersion();
    static void SetOsVersion(std::string value);
    static std::string GetOsFull();
    static void SetOsFull(std::string value);
    static std::string GetOsVariant();
    static void SetOsVariant(std::string value);
    static std::string GetOsFamily();
    static void SetOsFamily(std::string value);
    static std::string GetOsKernel();
    static void SetOsKernel(std::string value);
    // The system's name (os-release NAME); "Linux" until one is set.
    static std::string GetOsName();
    static void SetOsName(std::string value);

    static std::vector<std::string> GetIpAddresses();
    static void SetIpAddresses(std::vector<std::string> value);
    static std::vector<std::string> GetMacAddresses();
    static void SetMacAddresses(std::vector<std::string> value);

    static int32_t GetProcessId();
    static void SetProcessId(int32_t value);

    // The monotonic millisecond tick (GetTickCount64) stored by StampUpdateTick.
    static uint64_t GetUpdateTick();
    static void StampUpdateTick();

    // All five outputs come from one copy of the record, never a mix of two records.
    static void GetAppliedPolicy(std::string* id, std::string* name, std::string* status,
                                 std::string* gardelinPolicyVersion, std::string* version);
    static AppliedPolicy GetAppliedPolicy();
    static void SetAppliedPolicy(std::string id, std::string name, std::string status,
                                 std::string gardelinPolicyVersion, std::string version);

    static void GetGlobalArtifacts(std::string* version, std::map<std::string, std::string>* identifiers);
    static void SetGlobalArtifacts(std::string version, std::map<std::string, std::string> identifiers);
    static void GetUserArtifacts(std::string* version, std::map<std::string, std::string>* identifiers);
    static void SetUserArtifacts(std::string version, std::map<std::string, std::string> identifiers);

    // Fills each output whose map lists the kind; an output whose map does not, or every
    // output when no table was published, keeps what the caller put in it. Null outputs
    // are skipped.
    static void GetDataStream(int32_t kind, std::string* type, std::string* dataset, std::string* nameSpace);
    // Publishes a new table built from copies of the three maps.
    static void SetDataStreams(const std::map<int32_t, std::string>& types,
                               const std::map<int32_t, std::string>& datasets,
                               const std::map<int32_t, std::string>& namespaces);
    // The current table (empty handle before the first publication).
    static SharedHandle<DataStreamTable> GetDataStreamTable();

    // A number raised after every change of any value above (the sequence counter aside):
    // whoever keeps something built from the values rebuilds it when the number moved.
    static uint64_t Generation();

    // The next event sequence number: 1 first, then strictly increasing across all threads.
    static int64_t NextSequence();

    // Tests only: puts every value back to its initial state (no table, counter 0) or sets
    // the counter so that the next number handed out is value + 1.
    static void ResetForTesting();
    static void SetSequenceForTesting(int64_t value);
};

}  // namespace gardelin
