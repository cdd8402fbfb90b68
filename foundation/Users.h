// Accounts behind account ids, with a short-lived cache.
//
// Users of this system are uids, and an account's id (what documents carry as user.id and
// what a process's user facts hold) is its uid as decimal text: "0" for root, "1000" for uid
// 1000. Names come from the account database (getpwuid_r) and are never cut short; the
// domain of every local account is the machine's host name.
//
// Look-ups are cached process-wide for 60 seconds in a 128-entry least-recently-used cache
// keyed by the id text; the cache logs its statistics when the process ends. Any thread
// may call.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Status.h"

namespace gardelin::Users {

// Source of the log lines: "Users".
// An id that is not a uid's decimal text: -5 (ExternalFailure) with ERROR_INVALID_SID; a uid
// with no account here: -5 (ExternalFailure) with ERROR_NONE_MAPPED.
Status LookupAccount(const std::u16string& id, std::u16string* userName, std::u16string* domain);

// The id of a uid, and back (false for a text that is not a uid's id: empty, not all decimal
// digits, a leading zero or above 4294967295).
std::u16string IdForUid(uint32_t uid);
bool UidForId(const std::u16string& id, uint32_t* uid);

// The account cache's counters since the process started.
void AccountCacheStatistics(uint64_t* hits, uint64_t* misses);

}  // namespace gardelin::Users
