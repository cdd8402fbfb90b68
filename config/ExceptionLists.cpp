#include "config/ExceptionLists.h"

#include <string>

#include "datamodel/Map.h"
#include "foundation/Logging.h"

namespace gardelin {

ExceptionLists& ExceptionLists::Instance() {
    // Never destroyed: threads that test alerts may still run while the process exits.
    static ExceptionLists* const instance = new ExceptionLists();
    return *instance;
}

TrustLists& TrustLists::Instance() {
    // Never destroyed, as ExceptionLists.
    static TrustLists* const instance = new TrustLists();
    return *instance;
}

namespace Allowlist {
namespace {
constexpr char kLogSource[] = "Allowlist";
}  // namespace

bool MatchesException(const Map& alert, int* which) {
    if (which != nullptr) *which = 0;
    ExceptionLists& lists = ExceptionLists::Instance();
    SharedLockGuard guard(lists.lock);
    if (lists.user.Matches(alert)) {
        GLOG(Logging::Trace, "Alert matches an exception %s", alert.ToJsonString().c_str());
        if (which != nullptr) *which = 1;
        return true;
    }
    if (lists.global.Matches(alert)) {
        if (which != nullptr) *which = 2;
        return true;
    }
    return false;
}

Status SetExceptionLists(const SharedHandle<Map>& user, const SharedHandle<Map>& global) {
    if (!user && !global) return GLOG_FAIL(Status::UnexpectedFailure);
    ExceptionLists& lists = ExceptionLists::Instance();
    Status result = Status::Success;
    ExclusiveLockGuard guard(lists.lock);
    if (user) {
        GLOG(Logging::Info, "Setting user exception list");
        GLOG(Logging::Trace, "%s", user->ToJsonString().c_str());
        const Status status = lists.user.Load(*user);
        if (status != Status::Success) GLOG_STATUS(status);
        GLOG(Logging::Info, "Set user exception list (%s)", Status::ToString(status));
        result = status;
    }
    if (global) {
        GLOG(Logging::Info, "Setting global exeception list");
        const Status status = lists.global.Load(*global);
        GLOG(Logging::Info, "Set global exeception list (%s)", Status::ToString(status));
        if (status != Status::Success) {
            GLOG_STATUS(status);
            result = status;
        }
    }
    return result;
}

void ClearExceptionLists(bool user, bool global) {
    ExceptionLists& lists = ExceptionLists::Instance();
    ExclusiveLockGuard guard(lists.lock);
    if (user) lists.user.Clear();
    if (global) lists.global.Clear();
}

}  // namespace Allowlist

namespace Trust {
namespace {
constexpr char kLogSource[] = "Trust";

bool MatchesLocked(const TrustLists& lists, const Map& document) {
    return lists.user.Matches(document) || lists.global.Matches(document);
}

// After a change, with the lock held exclusively.
void NoteFiltersLocked(TrustLists& lists) {
    lists.holdsFilters.store(!lists.user.IsEmpty() || !lists.global.IsEmpty(), std::memory_order_release);
}
}  // namespace

Status SetTrustLists(const SharedHandle<Map>& user, const SharedHandle<Map>& global) {
    if (!user && !global) return GLOG_FAIL(Status::UnexpectedFailure);
    TrustLists& lists = TrustLists::Instance();
    Status userStatus = Status::Success;
    Status globalStatus = Status::Success;
    ExclusiveLockGuard guard(lists.lock);
    if (user) {
        userStatus = lists.user.Load(*user);
        if (userStatus != Status::Success) GLOG_STATUS(userStatus);
    }
    if (global) {
        globalStatus = lists.global.Load(*global);
        if (globalStatus != Status::Success) GLOG_STATUS(globalStatus);
    }
    NoteFiltersLocked(lists);
    return globalStatus != Status::Success ? globalStatus : userStatus;
}

void ClearTrustLists(bool user, bool global) {
    TrustLists& lists = TrustLists::Instance();
    ExclusiveLockGuard guard(lists.lock);
    if (user) lists.user.Clear();
    if (global) lists.global.Clear();
    NoteFiltersLocked(lists);
}

bool IsTrusted(const Map& document) {
    TrustLists& lists = TrustLists::Instance();
    SharedLockGuard guard(lists.lock);
    if (lists.trustChecksDisabled) return false;
    return MatchesLocked(lists, document);
}

bool MatchesTrustList(const Map& document) {
    TrustLists& lists = TrustLists::Instance();
    SharedLockGuard guard(lists.lock);
    return MatchesLocked(lists, document);
}

bool HasTrustLists() {
    return TrustLists::Instance().holdsFilters.load(std::memory_order_acquire);
}

void SetUserTrustChecksDisabled(bool disabled) {
    TrustLists& lists = TrustLists::Instance();
    ExclusiveLockGuard guard(lists.lock);
    lists.trustChecksDisabled = disabled;
}

}  // namespace Trust
}  // namespace gardelin
