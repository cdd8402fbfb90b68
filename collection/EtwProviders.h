// Configured trace providers and their generic events (type 13).
//
// Besides the DNS providers the agent's trace session carries the providers of the
// installed list. Each entry says which event ids to take (none listed: every id), how many
// events per interval to let through, and which properties make two events the same. A
// record of such a provider becomes an EtwEvent: filtered by provider and id, rate-limited
// (the bucket is tested before any property is formatted), every property typed as text or
// number, repeats suppressed through the entry's cache of 128-bit key hashes, then pushed
// into the events queue.
//
// Property typing: names are normalised ("queryid" -> "QueryId", "providerName" ->
// "ProviderName", "OperationID" -> "OperationId"); the 31 text names keep their value as
// text; any other value that reads whole as an unsigned 64-bit number (hexadecimal when it
// contains 'x', else decimal) is a number; a value of one of the 8 number names that is not
// a number is left out; anything else is text. A later property of a name replaces the
// earlier one.
//
// De-duplication key: the values of the key properties (non-empty ones, in property
// order), the acting process's entity id when the process cache knows it, the event id and
// the opcode, each followed by a separator that cannot occur in a property value (U+0000),
// so that distinct events never make the same key; hashed (MurmurHash3 x64 128, seed 0)
// over its UTF-16 bytes. An event whose key properties are all empty is dropped.
//
// The list: SetProviders installs it (from Events::ApplySettings); the session start
// prepares each entry (PrepareProvider) under the list's lock held exclusive; the consumer
// thread reads it under the lock held shared; the stop clears the caches. An entry that no
// session start has prepared yet has no GUID and matches no record. The key names of an
// entry are normalised like property names, so "queryid" and "QueryId" name the same one.
//
// Threads: as above; the token buckets and the caches have their own locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/LruCache.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/TokenBucket.h"
#include "platform/Guid.h"
#include "platform/TraceSession.h"

namespace gardelin {

struct EtwHash128 {
    uint64_t first = 0;
    uint64_t second = 0;
    friend bool operator==(const EtwHash128&, const EtwHash128&) = default;
};

// The de-duplication cache of one provider: the 512 most recently seen key hashes. Logs
// "Cache statistics: %lld Hits %lld Misses" (debug) when destroyed.
class EtwDedupeCache {
public:
    static constexpr size_t kCapacity = 512;
    explicit EtwDedupeCache(size_t capacity = kCapacity);
    ~EtwDedupeCache();
    // 0 and counts a hit (the entry becomes the most recent); -7 (NotFound) and counts a miss.
    Status Get(const EtwHash128& key);
    // Inserts or refreshes the key; beyond the capacity the least recently used goes.
    void Put(const EtwHash128& key);
    // Empties the cache and zeroes both counters.
    void Clear();
    uint64_t Hits() const;
    uint64_t Misses() const;
    size_t Size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct EtwProviderConfig {
    std::u16string providerGuidText;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    Guid providerGuid;                // from the text, at every session start
    std::string maxOsVersion;         // "major.minor.servicepack"; empty: no bound
    std::string minOsVersion;
    std::u16string description;       // kept, not used
    std::vector<uint32_t> eventIds;   // empty: every id
    uint8_t level = 0;
    uint64_t keywordsAny = 0;
    uint64_t keywordsAll = 0;
    uint32_t rateLimitCount = 0;      // both non-zero: rate limited
    uint32_t rateLimitInterval = 0;   // seconds
    std::shared_ptr<TokenBucket> rateLimiter;   // made by PrepareProvider
    std::u16string dedupeFieldsText;  // comma-separated property names; non-empty: de-duplicated
    std::set<std::u16string> dedupeFields;      // from the text, by SetProviders
    SharedHandle<EtwDedupeCache> dedupeCache;   // made by PrepareProvider
};

namespace ETW {

struct ProviderList {
    ReadWriteMutex lock;
    std::vector<EtwProviderConfig> entries;
};
ProviderList& Providers();

// Installs a new list (its dedupeFields filled from the texts: comma-separated, blanks
// around a name trimmed, empty names dropped); *changed tells whether the configured
// fields differ from the installed list's. An unchanged list keeps the installed entries
// (with what the running session prepared). Takes the lock exclusive.
Status SetProviders(std::vector<EtwProviderConfig> providers, bool* changed);

// One entry's preparation at session start (caller holds the lock exclusive): the OS
// version bounds (-33 (InvalidConfiguration) for a bound that parses to all zeros; *skip when
// the running version is above the maximum or below the minimum), a new dedupe cache when
// de-duplication is on, the token bucket (capacity rateLimitCount, refilled at
// rateLimitCount / rateLimitInterval tokens per second) when rate limited, and the GUID
// from its text (-5 (ExternalFailure) when it is not one).
Status PrepareProvider(EtwProviderConfig* entry, bool* skip);

// Empties every entry's dedupe cache (the sources stop). Takes the lock exclusive.
void ClearDedupeCaches();

// A record of a provider other than the DNS providers and the session header: 0 also when
// the event is filtered out; -2 (InvalidParameter) without event information;
// -5 (ExternalFailure) when the provider GUID cannot be made text.
Status ParseProviderEvent(const Platform::Trace::EventRecord* record, const Platform::Trace::TraceEventInfo* info);

// The typing steps, for tests.
std::u16string NormalisePropertyName(const std::u16string& name);
bool IsTextPropertyName(const std::u16string& name);
bool IsNumberPropertyName(const std::u16string& name);

}  // namespace ETW

}  // namespace gardelin
