// YaraLib: the one YARA engine of the process (libyara behind one object).
//
// It initialises libyara once, keeps compiled rule sets under string identifiers, scans
// byte buffers with a named set under a time-out and hands the matches back as plain hit
// records. The file classifier installs the model's rules whenever a model is loaded; the
// PE feature extractor scans each image with them. The run function creates the instance
// at start-up (Create) and deletes it after the file cache has stopped (Delete); Get is
// null outside that span.
//
// Two flags gate scanning: libyara initialised (set by Initialize, cleared only by
// Shutdown, which finalises the library) and rules present (set by AddRules, cleared when
// the last set is removed and by DestroyAllRules). Scans need both (-4 (InvalidState)
// otherwise). Initialize never initialises libyara twice; AddRules before a successful
// Initialize is refused; removing the last set leaves the library initialised.
//
// Time-outs are milliseconds; libyara counts whole seconds, so a budget is rounded up to
// the next second and is never 0 (which would mean no limit): 750 ms allows 1 s.
//
// Hits: one YaraHit per matching rule, with up to 30 string-match records per rule string,
// each keeping at most the first 512 bytes of the matched data. A string that libyara stops
// recording (its match limit reached) does not end the scan: the rule is still evaluated
// with the matches kept.
//
// Threads: scans run on any number of threads at once, each holding the rule-set lock
// shared for its whole scan, so no set is replaced, removed or destroyed under a running
// scan; AddRules, RemoveRules and DestroyAllRules take it exclusively and wait. Compiling
// happens before the lock. Each scan has its own scan id in the shared hit map, whose lock
// is held only to add, copy or drop one entry. Create and Delete belong to the run
// function, on one thread, while no other thread uses the engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

struct YR_RULES;

namespace gardelin {

// One match of one rule string.
struct YaraStringMatch {
    // The first bytes of the match, at most kMaxMatchData.
    std::string data;
    // The number of bytes kept in data.
    uint32_t dataLength = 0;
    // The match's position in the scanned buffer.
    uint64_t offset = 0;
    // The rule string's name as written in the rule ("$a").
    std::string identifier;
};

// One matching rule of one scan.
struct YaraHit {
    std::string scanId;
    std::string ruleIdentifier;
    // "beta" when the rule carries that tag, else its last tag; empty without tags.
    std::string tag;
    std::string ruleSetName;
    std::string ruleSetIdentifier;
    std::vector<SharedHandle<YaraStringMatch>> matches;
};

// A compiled rule set; destroying it destroys its rules.
class YaraRuleSet {
public:
    YaraRuleSet(std::string identifier, std::string name, YR_RULES* rules)
        : identifier_(std::move(identifier)), name_(std::move(name)), rules_(rules) {}
    ~YaraRuleSet();
    YaraRuleSet(const YaraRuleSet&) = delete;
    YaraRuleSet& operator=(const YaraRuleSet&) = delete;

    const std::string& Identifier() const { return identifier_; }
    const std::string& Name() const { return name_; }
    // Null once destroyed.
    YR_RULES* Rules() const { return rules_; }
    void DestroyRules();

private:
    std::string identifier_;
    std::string name_;
    YR_RULES* rules_;
};

class YaraLib {
public:
    static constexpr uint32_t kDefaultTimeoutMs = 750;
    static constexpr size_t kMaxMatchesPerString = 30;
    static constexpr size_t kMaxMatchData = 512;

    YaraLib() = default;
    // Runs Shutdown.
    ~YaraLib();
    YaraLib(const YaraLib&) = delete;
    YaraLib& operator=(const YaraLib&) = delete;

    // The process-wide engine: Create makes it when none exists and initialises it (its
    // failure is returned, the instance kept so that Delete releases it); Delete destroys
    // it and clears the pointer. Get is null before Create and after Delete.
    static Status Create();
    static void Delete();
    static YaraLib* Get();

    // 0 when libyara is initialised already; otherwise initialises it, -5 (ExternalFailure)
    // ("Failed to initialize YARA plugin") when it cannot be.
    Status Initialize();

    // Compiles the source (no namespace) and stores it under the identifier, replacing a
    // set of that identifier (logged). -2 (InvalidParameter) for a null source or an empty
    // identifier or name; -4 (InvalidState) before a successful Initialize;
    // -5 (ExternalFailure) for a compiler that cannot be made or any compile error (an old set
    // of the identifier then stays); -6 (OutOfMemory) without memory.
    Status AddRules(const char* source, const std::string& identifier, const std::string& name);

    // -3 (InvalidInput) for an empty identifier, -7 (NotFound) when there is no such set; else
    // removes it (its rules destroyed with its last handle).
    Status RemoveRules(const std::string& identifier);

    // Scans data[0, length) with the named set within timeoutMs (0: the default) and,
    // with fastMode, libyara's fast mode (each string's first match is enough). The hits
    // replace the content of *hits (left untouched without hits). -2 (InvalidParameter) null
    // data or output; -4 (InvalidState) not initialised, no rules, or the set's rules destroyed;
    // -7 (NotFound) unknown identifier; -5 (ExternalFailure) no scanner; -6 (OutOfMemory) no
    // memory; -17 (Timeout) time-out (no hits); -112 (ThreadCreateFailed) too many scan threads;
    // -176 (CallbacksFailed) the match handler could not record a hit; -5 (ExternalFailure) any
    // other libyara failure.
    Status ScanBuffer(const uint8_t* data, size_t length, const std::string& identifier, uint32_t timeoutMs,
                      bool fastMode, std::vector<SharedHandle<YaraHit>>* hits);

    // ScanBuffer, with the scan's wall time in milliseconds stored in *elapsedMs (when
    // given) whatever the result.
    Status ScanBufferTimed(const uint8_t* data, size_t length, const std::string& identifier, uint32_t timeoutMs,
                           bool fastMode, std::vector<SharedHandle<YaraHit>>* hits, uint64_t* elapsedMs);

    // True when libyara is initialised and a rule set is present.
    bool IsReady() const;
    uint32_t GetDefaultTimeout() const { return kDefaultTimeoutMs; }

    // The hit map shared by concurrent scans, keyed by scan id.
    Status AddHit(const std::string& scanId, const SharedHandle<YaraHit>& hit);
    // Copies the scan's hits into *out (replacing its content); -7 (NotFound, logged) when the scan
    // has none.
    Status TakeHits(const std::string& scanId, std::vector<SharedHandle<YaraHit>>* out);
    // Drops the scan's entry; -7 (NotFound, logged) when there is none.
    Status RemoveHits(const std::string& scanId);

    // Destroys the compiled rules of every set (the sets stay, empty); clears rules present.
    void DestroyAllRules();
    // DestroyAllRules, then finalises libyara when it was initialised.
    void Shutdown();

    // libyara's time-out in whole seconds for a budget in milliseconds (0: the default):
    // rounded up, at least 1.
    static int TimeoutSeconds(uint32_t timeoutMs);

private:
    std::map<std::string, SharedHandle<YaraRuleSet>> ruleSets_;
    ReadWriteMutex ruleSetLock_;
    CriticalSectionMutex hitLock_;
    std::map<std::string, std::vector<SharedHandle<YaraHit>>> hits_;
    // Set and cleared under initLock_; rulesPresent_ under ruleSetLock_.
    std::atomic<bool> initialized_{false};
    std::atomic<bool> rulesPresent_{false};
    CriticalSectionMutex initLock_;
};

}  // namespace gardelin
