// The process-wide exception lists (alerts that must not be raised or acted on) and trust
// lists (processes whose events are dropped). Each is a pair of filter lists: the user list
// from the user's own artifacts and the global list from the global artifacts.
//
// Threads: tests (MatchesException, IsTrusted, MatchesTrustList, HasTrustLists) take their
// pair's lock shared and run on any number of threads at once; loading and clearing take it
// exclusively, so a test never sees a half-loaded list. The two pairs have separate locks and
// are never held together. HasTrustLists reads a flag the writers keep, without the lock: it
// is asked twice for every event, and the lists are nearly always empty or unchanged.
#pragma once

#include <atomic>

#include "config/FilterList.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

class Map;

class ExceptionLists {
public:
    // The one instance (made on first use, lives until the process ends).
    static ExceptionLists& Instance();

    FilterList user;
    FilterList global;
    ReadWriteMutex lock;
};

class TrustLists {
public:
    // The one instance (made on first use, lives until the process ends).
    static TrustLists& Instance();

    FilterList user;
    FilterList global;
    ReadWriteMutex lock;
    // Disables both lists for Trust::IsTrusted (not for Trust::MatchesTrustList).
    bool trustChecksDisabled = false;
    // Whether either list holds a filter: set by whoever changes the lists, under the lock
    // held exclusively, once the change is complete.
    std::atomic<bool> holdsFilters{false};
};

namespace Allowlist {

// Whether the alert matches the user exception list (*which = 1) or else the global one
// (*which = 2); *which is 0 when neither matches. A user-list match is logged at trace level
// with the alert's JSON text.
bool MatchesException(const Map& alert, int* which = nullptr);

// Loads the given documents (an empty handle leaves that list as it is) into the user and the
// global exception list. Both empty: -37 (UnexpectedFailure). Otherwise the result of the last
// load that failed, else 0.
Status SetExceptionLists(const SharedHandle<Map>& user, const SharedHandle<Map>& global);

// Empties the chosen exception lists.
void ClearExceptionLists(bool user, bool global);

}  // namespace Allowlist

namespace Trust {

// Loads the given documents (an empty handle leaves that list as it is) into the user and the
// global trust list. Both empty: -37 (UnexpectedFailure). Otherwise the global list's failure,
// else the user list's, else 0.
Status SetTrustLists(const SharedHandle<Map>& user, const SharedHandle<Map>& global);

// Empties the chosen trust lists.
void ClearTrustLists(bool user, bool global);

// False when trust checks are disabled; otherwise whether the user or the global trust list
// matches the process or event document.
bool IsTrusted(const Map& document);

// Whether the user or the global trust list matches, whatever the disabled flag says.
bool MatchesTrustList(const Map& document);

// Whether at least one trust list holds a filter.
bool HasTrustLists();

// Sets the trust-checks-disabled flag (which disables both lists for IsTrusted).
void SetUserTrustChecksDisabled(bool disabled);

}  // namespace Trust
}  // namespace gardelin
