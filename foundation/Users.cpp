#include "foundation/Users.h"

#include <exception>
#include <string>

#include "foundation/Logging.h"
#include "foundation/LruCache.h"
#include "foundation/Strings.h"
#include "foundation/SystemStatus.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/ProcFs.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "Users";

constexpr size_t kCacheCapacity = 128;
constexpr uint64_t kEntryLifetimeMs = 60000;
constexpr uint32_t kErrorInvalidSid = 1337;
constexpr uint32_t kErrorNoneMapped = 1332;

struct AccountCacheEntry {
    uint64_t expiry = 0;
    std::u16string userName;
    std::u16string domain;
};

using AccountCache = LruCache<std::u16string, AccountCacheEntry>;

AccountCache& Cache() {
    // Made on first use (thread-safe); destroyed at exit, when it logs its statistics.
    static AccountCache cache(kCacheCapacity, kLogSource);
    return cache;
}

// Stores the lookup's error code as the system status and yields the status, for the
// caller to log with it.
Status LookupFailure(Platform::ErrorCode code) {
    SystemStatus::Set(code);
    return Status::ExternalFailure;
}

}  // namespace

namespace Users {

std::u16string IdForUid(uint32_t uid) {
    std::u16string id;
    for (char digit : std::to_string(uid)) id += static_cast<char16_t>(digit);
    return id;
}

bool UidForId(const std::u16string& id, uint32_t* uid) {
    if (id.empty() || id.size() > 10 || (id.size() > 1 && id[0] == u'0')) return false;
    uint64_t value = 0;
    for (char16_t digit : id) {
        if (digit < u'0' || digit > u'9') return false;
        value = value * 10 + static_cast<uint64_t>(digit - u'0');
    }
    if (value > 0xFFFFFFFFu) return false;
    *uid = static_cast<uint32_t>(value);
    return true;
}

Status LookupAccount(const std::u16string& id, std::u16string* userName, std::u16string* domain) {
    if (userName == nullptr || domain == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedHandle<AccountCacheEntry> cached;
    if (Cache().Get(id, &cached) == Status::Success && !cached.IsEmpty() &&
        cached->expiry >= Platform::TickCount64()) {
        *userName = cached->userName;
        *domain = cached->domain;
        return Status::Success;
    }
    uint32_t uid = 0;
    if (!UidForId(id, &uid)) return GLOG_FAIL_SYSTEM(LookupFailure(kErrorInvalidSid));
    std::string name;
    std::string host;
    if (!Platform::LookupUserName(uid, &name) || !Platform::HostName(&host)) {
        return GLOG_FAIL_SYSTEM(LookupFailure(Platform::GetLastError()));
    }
    auto entry = MakeShared<AccountCacheEntry>();
    if (entry.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    if (Strings::Utf8ToWide(name, &entry->userName) != Status::Success ||
        Strings::Utf8ToWide(host, &entry->domain) != Status::Success) {
        return GLOG_FAIL_SYSTEM(LookupFailure(kErrorNoneMapped));
    }
    entry->expiry = Platform::TickCount64() + kEntryLifetimeMs;
    *userName = entry->userName;
    *domain = entry->domain;
    (void)Cache().Put(id, entry);  // an uncached name is looked up again next time
    return Status::Success;
}

void AccountCacheStatistics(uint64_t* hits, uint64_t* misses) {
    if (hits) *hits = Cache().Hits();
    if (misses) *misses = Cache().Misses();
}

}  // namespace Users

}  // namespace gardelin
