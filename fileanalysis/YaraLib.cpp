#include "fileanalysis/YaraLib.h"

#include <yara.h>

#include <climits>
#include <cstring>
#include <new>

#include "foundation/Logging.h"
#include "foundation/Time.h"
#include "foundation/Uuid.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "YaraLib";

constexpr char kPriorityTag[] = "beta";

std::atomic<YaraLib*> g_instance{nullptr};

// What the match handler of one scan needs; lives on the scanning thread's stack.
struct YaraScanContext {
    int32_t matchingRules = 0;
    YaraLib* owner = nullptr;
    std::string scanId;
    std::string ruleSetName;
    std::string ruleSetIdentifier;
};

int OnRuleMatching(YR_SCAN_CONTEXT* context, YR_RULE* rule, YaraScanContext* scan) {
    SharedHandle<YaraHit> hit = MakeShared<YaraHit>();
    if (!hit) {
        GLOG_STATUS(Status::InvalidInput);
        return CALLBACK_ERROR;
    }
    hit->scanId = scan->scanId;
    hit->ruleSetName = scan->ruleSetName;
    hit->ruleSetIdentifier = scan->ruleSetIdentifier;
    hit->ruleIdentifier = rule->identifier;
    const char* tag = nullptr;
    yr_rule_tags_foreach(rule, tag) {
        hit->tag = tag;
        if (hit->tag == kPriorityTag) break;
    }
    YR_STRING* string = nullptr;
    yr_rule_strings_foreach(rule, string) {
        size_t kept = 0;
        // libyara packs its match records without regard to alignment, so each is copied
        // out before its fields are read. Private matches are not reported.
        const YR_MATCH* at = context->matches[string->idx].head;
        while (at != nullptr && kept < YaraLib::kMaxMatchesPerString) {
            YR_MATCH match;
            std::memcpy(&match, at, sizeof match);
            at = match.next;
            if (match.is_private) continue;
            SharedHandle<YaraStringMatch> record = MakeShared<YaraStringMatch>();
            if (!record) {
                GLOG_STATUS(Status::InvalidInput);
                return CALLBACK_ERROR;
            }
            const size_t available = match.data_length > 0 ? static_cast<size_t>(match.data_length) : 0;
            const size_t length = available < YaraLib::kMaxMatchData ? available : YaraLib::kMaxMatchData;
            if (length > 0) record->data.assign(reinterpret_cast<const char*>(match.data), length);
            record->dataLength = static_cast<uint32_t>(length);
            record->offset = static_cast<uint64_t>(match.base + match.offset);
            record->identifier = string->identifier;
            hit->matches.push_back(std::move(record));
            ++kept;
        }
    }
    (void)scan->owner->AddHit(scan->scanId, hit);
    ++scan->matchingRules;
    return CALLBACK_CONTINUE;
}

int ScanCallback(YR_SCAN_CONTEXT* context, int message, void* messageData, void* userData) {
    switch (message) {
        case CALLBACK_MSG_RULE_MATCHING:
            // A record that cannot be made fails the scan (libyara's callback error), so a
            // scan never reports success with hits missing.
            try {
                return OnRuleMatching(context, static_cast<YR_RULE*>(messageData),
                                      static_cast<YaraScanContext*>(userData));
            } catch (const std::bad_alloc&) {
                GLOG_STATUS(Status::InvalidInput);
                return CALLBACK_ERROR;
            }
        case CALLBACK_MSG_RULE_NOT_MATCHING:
        case CALLBACK_MSG_SCAN_FINISHED:
        case CALLBACK_MSG_IMPORT_MODULE:
        case CALLBACK_MSG_MODULE_IMPORTED:
        // A string past libyara's match limit: its further matches are dropped and the scan
        // goes on, so one noisy string cannot cost the whole verdict.
        case CALLBACK_MSG_TOO_MANY_MATCHES:
        // Text that a rule prints through the console module; nothing has failed.
        case CALLBACK_MSG_CONSOLE_LOG:
            return CALLBACK_CONTINUE;
        default:
            return CALLBACK_ERROR;
    }
}

Status MapScanResult(int result) {
    switch (result) {
        case ERROR_INSUFFICIENT_MEMORY:
            return Status::OutOfMemory;
        case ERROR_SCAN_TIMEOUT:
            return Status::Timeout;
        case ERROR_TOO_MANY_SCAN_THREADS:
            return Status::ThreadCreateFailed;
        case ERROR_CALLBACK_ERROR:
            return Status::CallbacksFailed;
        case ERROR_TOO_MANY_MATCHES:
            return Status::TooManyResults;
        default:
            return Status::ExternalFailure;
    }
}

}  // namespace

YaraRuleSet::~YaraRuleSet() {
    DestroyRules();
}

void YaraRuleSet::DestroyRules() {
    if (rules_ == nullptr) return;
    yr_rules_destroy(rules_);
    rules_ = nullptr;
}

YaraLib::~YaraLib() {
    Shutdown();
}

Status YaraLib::Create() {
    YaraLib* instance = g_instance.load(std::memory_order_acquire);
    if (instance == nullptr) {
        instance = new (std::nothrow) YaraLib();
        if (instance == nullptr) return GLOG_FAIL(Status::OutOfMemory);
        g_instance.store(instance, std::memory_order_release);
    }
    return instance->Initialize();
}

void YaraLib::Delete() {
    delete g_instance.exchange(nullptr, std::memory_order_acq_rel);
}

YaraLib* YaraLib::Get() {
    return g_instance.load(std::memory_order_acquire);
}

Status YaraLib::Initialize() {
    if (initialized_.load(std::memory_order_acquire)) return Status::Success;
    MutexGuard guard(initLock_);
    if (initialized_.load(std::memory_order_acquire)) return Status::Success;
    if (yr_initialize() != ERROR_SUCCESS) {
        GLOG(Logging::Error, "Failed to initialize YARA plugin");
        return Status::ExternalFailure;
    }
    initialized_.store(true, std::memory_order_release);
    GLOG(Logging::Debug, "Successfully initialized YARA plugin");
    return Status::Success;
}

bool YaraLib::IsReady() const {
    return initialized_.load(std::memory_order_acquire) && rulesPresent_.load(std::memory_order_acquire);
}

int YaraLib::TimeoutSeconds(uint32_t timeoutMs) {
    const uint64_t ms = timeoutMs == 0 ? kDefaultTimeoutMs : timeoutMs;
    const uint64_t seconds = (ms + 999) / 1000;
    return static_cast<int>(seconds < INT_MAX ? seconds : INT_MAX);
}

Status YaraLib::AddRules(const char* source, const std::string& identifier, const std::string& name) {
    if (source == nullptr || name.empty() || identifier.empty()) return GLOG_FAIL(Status::InvalidParameter);
    // Compiling needs the library; Shutdown may have finalised it.
    if (!initialized_.load(std::memory_order_acquire)) return GLOG_FAIL(Status::InvalidState);
    YR_COMPILER* compiler = nullptr;
    if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return GLOG_FAIL(Status::ExternalFailure);
    if (yr_compiler_add_string(compiler, source, nullptr) != 0) {
        yr_compiler_destroy(compiler);
        return GLOG_FAIL(Status::ExternalFailure);
    }
    Status status = Status::Success;
    {
        ExclusiveLockGuard guard(ruleSetLock_);
        auto found = ruleSets_.find(identifier);
        if (found != ruleSets_.end()) {
            GLOG(Logging::Warning, "Rules identifier [%s] already found, removing it", identifier.c_str());
            ruleSets_.erase(found);
        }
        YR_RULES* rules = nullptr;
        if (yr_compiler_get_rules(compiler, &rules) != ERROR_SUCCESS) {
            status = GLOG_FAIL(Status::ExternalFailure);
        } else {
            SharedHandle<YaraRuleSet> set(new (std::nothrow) YaraRuleSet(identifier, name, rules));
            if (!set) {
                // The handle destroyed the set (and its rules) when it could not hold it.
                status = GLOG_FAIL(Status::OutOfMemory);
            } else {
                try {
                    ruleSets_.emplace(identifier, std::move(set));
                } catch (const std::bad_alloc&) {
                    status = GLOG_FAIL(Status::OutOfMemory);
                }
            }
        }
        rulesPresent_.store(!ruleSets_.empty(), std::memory_order_release);
    }
    yr_compiler_destroy(compiler);
    return status;
}

Status YaraLib::RemoveRules(const std::string& identifier) {
    if (identifier.empty()) return GLOG_FAIL(Status::InvalidInput);
    ExclusiveLockGuard guard(ruleSetLock_);
    auto found = ruleSets_.find(identifier);
    if (found == ruleSets_.end()) return GLOG_FAIL(Status::NotFound);
    ruleSets_.erase(found);
    if (ruleSets_.empty()) rulesPresent_.store(false, std::memory_order_release);
    return Status::Success;
}

Status YaraLib::ScanBuffer(const uint8_t* data, size_t length, const std::string& identifier, uint32_t timeoutMs,
                           bool fastMode, std::vector<SharedHandle<YaraHit>>* hits) {
    if (data == nullptr || hits == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!IsReady()) return GLOG_FAIL(Status::InvalidState);
    YaraScanContext scan;
    scan.owner = this;
    Status status = Uuid::Generate(&scan.scanId);
    if (status != Status::Success) return GLOG_FAIL(status);

    SharedLockGuard guard(ruleSetLock_);
    auto found = ruleSets_.find(identifier);
    if (found == ruleSets_.end()) return GLOG_FAIL(Status::NotFound);
    const SharedHandle<YaraRuleSet>& set = found->second;
    if (!IsReady() || set->Rules() == nullptr) return GLOG_FAIL(Status::InvalidState);
    YR_SCANNER* scanner = nullptr;
    if (yr_scanner_create(set->Rules(), &scanner) != ERROR_SUCCESS) return GLOG_FAIL(Status::ExternalFailure);
    scan.ruleSetName = set->Name();
    scan.ruleSetIdentifier = set->Identifier();
    yr_scanner_set_callback(scanner, ScanCallback, &scan);
    yr_scanner_set_timeout(scanner, TimeoutSeconds(timeoutMs));
    yr_scanner_set_flags(scanner, fastMode ? SCAN_FLAGS_FAST_MODE : 0);
    const int result = yr_scanner_scan_mem(scanner, data, length);
    yr_scanner_destroy(scanner);
    if (result == ERROR_SUCCESS) {
        // A scan without hits has no entry: the -7 (NotFound) logged then is not a failure of
        // the scan.
        if (scan.matchingRules > 0) status = TakeHits(scan.scanId, hits);
        (void)RemoveHits(scan.scanId);
        // A scan whose hits cannot be copied has failed.
        return status == Status::NotFound ? Status(Status::Success) : status;
    }
    GLOG(Logging::Debug, "Failed to scan file with YARA, return code: %d", result);
    status = GLOG_FAIL(MapScanResult(result));
    if (scan.matchingRules > 0) (void)RemoveHits(scan.scanId);
    return status;
}

Status YaraLib::ScanBufferTimed(const uint8_t* data, size_t length, const std::string& identifier, uint32_t timeoutMs,
                                bool fastMode, std::vector<SharedHandle<YaraHit>>* hits, uint64_t* elapsedMs) {
    Stopwatch stopwatch;
    stopwatch.Start();
    const Status status = ScanBuffer(data, length, identifier, timeoutMs, fastMode, hits);
    stopwatch.Stop();
    if (elapsedMs != nullptr) *elapsedMs = stopwatch.ElapsedMilliseconds();
    if (status != Status::Success) GLOG_STATUS(status);
    return status;
}

Status YaraLib::AddHit(const std::string& scanId, const SharedHandle<YaraHit>& hit) {
    MutexGuard guard(hitLock_);
    hits_[scanId].push_back(hit);
    return Status::Success;
}

Status YaraLib::TakeHits(const std::string& scanId, std::vector<SharedHandle<YaraHit>>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    MutexGuard guard(hitLock_);
    auto found = hits_.find(scanId);
    if (found == hits_.end()) return GLOG_FAIL(Status::NotFound);
    try {
        *out = found->second;
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

Status YaraLib::RemoveHits(const std::string& scanId) {
    MutexGuard guard(hitLock_);
    if (hits_.erase(scanId) == 0) return GLOG_FAIL(Status::NotFound);
    return Status::Success;
}

void YaraLib::DestroyAllRules() {
    ExclusiveLockGuard guard(ruleSetLock_);
    for (auto& [identifier, set] : ruleSets_) set->DestroyRules();
    rulesPresent_.store(false, std::memory_order_release);
}

void YaraLib::Shutdown() {
    DestroyAllRules();
    MutexGuard guard(initLock_);
    if (!initialized_.load(std::memory_order_acquire)) return;
    yr_finalize();
    initialized_.store(false, std::memory_order_release);
}

}  // namespace gardelin
