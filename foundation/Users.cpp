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
constexpr char16_t kLocalSystem[] = u"S-1-5-18";
constexpr char16_t kUnixUserPrefix[] = u"S-1-22-1-";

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

// "S-1-<authority>-<sub>..." with decimal parts: the form ConvertStringSidToSid accepts.
bool IsWellFormedSid(const std::u16string& sid) {
    if (sid.size() < 5 || sid.compare(0, 4, u"S-1-") != 0) return false;
    size_t digits = 0;
    for (size_t index = 4; index < sid.size(); ++index) {
        if (sid[index] >= u'0' && sid[index] <= u'9') {
            ++digits;
        } else if (sid[index] == u'-' && digits > 0) {
            digits = 0;
        } else {
            return false;
        }
    }
    return digits > 0;
}

}  // namespace

namespace Users {

std::u16string SidForUid(uint32_t uid) {
    if (uid == 0) return kLocalSystem;
    std::u16string sid = kUnixUserPrefix;
    for (char digit : std::to_string(uid)) sid += static_cast<char16_t>(digit);
    return sid;
}

bool UidForSid(const std::u16string& sid, uint32_t* uid) {
    if (sid == kLocalSystem) {
        *uid = 0;
        return true;
    }
    const std::u16string prefix = kUnixUserPrefix;
    if (sid.size() <= prefix.size() || sid.size() > prefix.size() + 10 ||
        sid.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    uint64_t value = 0;
    for (size_t index = prefix.size(); index < sid.size(); ++index) {
        if (sid[index] < u'0' || sid[index] > u'9') return false;
        value = value * 10 + static_cast<uint64_t>(sid[index] - u'0');
    }
    if (value == 0 || value > 0xFFFFFFFFu) return false;  // uid 0 has only the LocalSystem form
    *uid = static_cast<uint32_t>(value);
    return true;
}

Status LookupAccount(const std::u16string& sid, std::u16string* userName, std::u16string* domain) {
    if (userName == nullptr || domain == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedHandle<AccountCacheEntry> cached;
    if (Cache().Get(sid, &cached) == Status::Success && !cached.IsEmpty() &&
        cached->expiry >= Platform::TickCount64()) {
        *userName = cached->userName;
        *domain = cached->domain;
        return Status::Success;
    }
    if (!IsWellFormedSid(sid)) return GLOG_FAIL_SYSTEM(LookupFailure(kErrorInvalidSid));
    uint32_t uid = 0;
    if (!UidForSid(sid, &uid)) return GLOG_FAIL_SYSTEM(LookupFailure(kErrorNoneMapped));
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
    (void)Cache().Put(sid, entry);  // an uncached name is looked up again next time
    return Status::Success;
}

void AccountCacheStatistics(uint64_t* hits, uint64_t* misses) {
    if (hits) *hits = Cache().Hits();
    if (misses) *misses = Cache().Misses();
}

}  // namespace Users

}  // namespace gardelin
