// The ransomware worker threads and what they call.
//
// - "RansomwareParseUnverifiedThread" (ParseThread): pops the parse queue, drops what the
//   script never needs to see (processes already forgotten, directories, processes that cannot
//   be admitted, the recycle bin and the ignored paths), completes renames and pushes the rest
//   to the Lua queue.
// - "RansomwareLuaVerifiedThread" (LuaThread): pops the Lua queue, computes the entropy and
//   the header of each event and calls the script's `main` under the Lua lock.
// - "RansomwareProcessMonitorThread" (ProcessMonitorThread): every 5 s offers each exited
//   process whose queued events are all judged to the script's `RemoveProcessData` and
//   forgets it; a failing call reloads the script.
// - "RansomwareFileCacheCleanupThread" (CacheCleanupThread): every 300 ms drops recent-file
//   cache entries older than 200 ms.
// Each ends when the mode is "off" (re-read under the state lock on every turn) or its queue
// is stopped. An event whose paths are not valid UTF-8 is skipped and logged; the Lua thread
// goes on. A failed script reload is logged and tried again at the next pass.
//
// What scripts emit ("lemit") arrives at MonitorFunctions::OnEmit, on the thread that called
// the script, with the Lua lock held: configuration messages replace the ignored paths and
// extensions, verdicts whitelist a process or raise a ransomware alert.
//
// Admission (GetProcessData) holds the monitored-process lock for the whole admission, so
// admissions are serialised; it takes the whitelisted-pid lock inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "datamodel/Map.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "protection/RansomwareState.h"

namespace gardelin {

namespace MonitorFunctions {

inline constexpr uint32_t kMonitorSleeps = 5;       // one-second sleeps per monitor pass
inline constexpr uint32_t kCleanupPeriodMs = 300;
inline constexpr uint64_t kRecentFileMaxAgeMs = 200;
inline constexpr size_t kHeaderBytes = 16;

// The thread bodies; the argument is unused. Each returns a status (0 after a normal end).
uint32_t ParseThread(void* argument);
uint32_t LuaThread(void* argument);
uint32_t ProcessMonitorThread(void* argument);
uint32_t CacheCleanupThread(void* argument);

// Adds the pid of every running process to the live-process set.
// -88 (ProcessListFailed, logged) when the process list cannot be read; the set is then
// unchanged.
Status SnapshotProcesses();

// The pid's process data, admitting the process first when it has none: its image path and
// name, then the process-check document against the exception and trust lists (a match
// whitelists the pid). -14 (InvalidFile) when it cannot be admitted.
Status GetProcessData(SharedHandle<RansomwareProcessData>* out, uint32_t pid);
Status TrackFile(const RansomwareFileEvent& event);
bool IsProcessAlive(uint32_t pid);
// Alive, or exited and not yet forgotten by the process monitor: its queued writes are
// still judged.
bool IsProcessKnown(uint32_t pid);
void SetThreadPid(uint32_t threadId, uint32_t pid);

// One pass of the process monitor (tests drive it directly): 0, or -39 (LuaFailure) when a
// failed `RemoveProcessData` was followed by a failed reload.
Status MonitorPass();
// One pass of the cache cleanup at tick `now`.
void CleanupPass(uint64_t now);

// The script's emit callback: parses the bytes as a MessagePack map (a failure is logged and
// returned), sets `beta_alert` and hands the map to OnScriptMessage.
Status OnEmit(const uint8_t* bytes, size_t length, uintptr_t context);
// -165 (BadPointer) without a map; a configuration message goes to ApplyScriptConfig; a
// verdict with `is_alert` false whitelists its pid, with `is_alert` true raises an alert for
// it. A malformed message is logged and ignored.
Status OnScriptMessage(const SharedHandle<Map>& message);
// Replaces the ignored-path expression and the ignored-extension set. A compile failure leaves
// no expression (nothing matches until the next message) and keeps the extension set.
Status ApplyScriptConfig(const Map& message);

// The features and strings of one event, and the call of `main` (Lua lock taken here).
Status JudgeEvent(const RansomwareFileEvent& event);

}  // namespace MonitorFunctions

namespace RansomwareWorkers {
// Ends the workers' current sleeps at once (protection is stopping).
void Wake();
}  // namespace RansomwareWorkers

namespace FileFunctions {
bool IsWhitelistedPid(uint32_t pid);
// True when the path's attributes can be read and it is a directory.
bool IsDirectory(const std::u16string& path);
// Exact, case-sensitive membership in the ignored-extension set.
bool IsIgnoredExtension(const std::u16string& extension);
// True when the ignored-path expression matches anywhere in the path (UTF-8); false without an
// expression or when the path is not valid UTF-16.
bool MatchesIgnoredPath(const std::u16string& path);
// True for the recycle bin in the lower-cased path: ":\$recycle.bin\" and
// "\$recycle.bin\", and the desktop trash "/.local/share/trash/".
bool InRecycleBin(const std::u16string& lowerPath, bool withDrive);
}  // namespace FileFunctions

namespace ContentEntropy {
// Mean Shannon entropy (bits per byte) of 1,024-byte blocks of the bytes (the last block may
// be shorter) into features->entropy; -1 when there are no bytes. -2 (InvalidParameter)
// without features.
Status Compute(const std::vector<uint8_t>& bytes, FileFeatures* features);
}  // namespace ContentEntropy

}  // namespace gardelin
