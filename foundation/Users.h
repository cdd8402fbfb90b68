// Accounts behind security identifiers, with a short-lived cache.
//
// Users of this system are uids. The account that runs everything privileged, uid 0, is
// "S-1-5-18" (LocalSystem); every other uid u is "S-1-22-1-u", a form that is stable across
// runs and machines and never collides with a Windows SID. Names come from the account
// database (getpwuid_r) and are never cut short; the domain of every local account is the
// machine's host name.
//
// Look-ups are cached process-wide for 60 seconds in a 128-entry least-recently-used cache
// keyed by the SID text; the cache logs its statistics when the process ends. Any thread
// may call.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Status.h"

namespace gardelin::Users {

// Source of the log lines: "Users".
// A malformed SID: -5 with ERROR_INVALID_SID; a SID with no account here: -5 with
// ERROR_NONE_MAPPED.
Status LookupAccount(const std::u16string& sid, std::u16string* userName, std::u16string* domain);

// The SID text of a uid, and back (false for a SID that names no uid).
std::u16string SidForUid(uint32_t uid);
bool UidForSid(const std::u16string& sid, uint32_t* uid);

// The account cache's counters since the process started.
void AccountCacheStatistics(uint64_t* hits, uint64_t* misses);

}  // namespace gardelin::Users
