// The contract between ransomware protection and its detection script.
//
// - RansomwareHostFunctions: the host functions of a ransomware script: "llog", "lemit"
//   (packs a value as MessagePack and hands the bytes to the emit callback), "lversion"
//   and "lproduct".
// - RansomwareMain::LoadScript: loads a script into a new 50 MiB / 30 s interpreter,
//   self-tests it (`main` with a sample event, `RemoveProcessData(0)`), asks `GetGlobals`,
//   and only when all three succeed installs it in the slot.
// - MonitorFunctions::CallMain / RemoveProcessData / CheckMemory: the calls made per file
//   event and per exited process, and the memory rule that asks the script to clean up
//   and reloads it as a last resort.
// - RansomwareMessages: reading what a script emitted (a verdict or a configuration
//   message); applying it to the protection state is the caller's.
//
// Threads: everything touching a slot or an interpreter runs under the owner's Lua lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "datamodel/Map.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "protection/LuaScript.h"

namespace gardelin {

// Receives the MessagePack bytes of every value a script emits, with the context value
// given at load. Its status never reaches the script.
using RansomwareEmitCallback = Status (*)(const uint8_t* bytes, size_t length, uintptr_t context);

class RansomwareHostFunctions final : public LuaHostFunctions {
public:
    // The version of the script interface, returned by "lversion" without an argument.
    static constexpr char kInterfaceVersion[] = "1.2.0";
    static constexpr char kProduct[] = "corvane";

    RansomwareHostFunctions(RansomwareEmitCallback onEmit, uintptr_t context);

    // Bytes emitted so far through this script instance.
    uint32_t GetEmittedBytes() const { return emittedBytes_; }

    // "lemit" (value?) -> total bytes emitted; "lversion" (any?) -> version text;
    // "lproduct" () -> "corvane".
    static int Emit(lua_State* state);
    static int Version(lua_State* state);
    static int Product(lua_State* state);

private:
    RansomwareEmitCallback onEmit_;
    uintptr_t context_;
    uint32_t emittedBytes_ = 0;
};

// The values of the table that `main` receives for one file event. Paths are the
// lower-cased UTF-8 paths; the header is the first (up to 16) bytes of the file.
struct RansomwareScriptEvent {
    uint32_t processId = 0;
    uint32_t parentProcessId = 0;
    uint32_t fileOperation = 0;  // 0 creation, 1 modification, 2 deletion, 3 rename, 4 overwrite
    double entropy = -1.0;       // -1 when the event carried no bytes
    std::string filePath;
    std::string fileExtension;          // without the dot, "" when none
    std::string filePreviousPath;       // renames only, "" otherwise
    std::string filePreviousExtension;  // renames only, "" otherwise
    std::string headerString;           // binary
};

// The installed script and how to reload it. Owned by the protection state and guarded by
// its Lua lock; onEmit, emitContext and cancel are set once by the owner and used for every
// load. version and text change only with both the Lua lock and installedLock held, so the
// policy callback reads them under installedLock alone and never waits on a running script.
struct RansomwareScriptSlot {
    SharedHandle<LuaLib> instance;
    std::string version;
    std::string text;
    std::mutex installedLock;
    RansomwareEmitCallback onEmit = nullptr;
    uintptr_t emitContext = 0;
    // Set by the owner to end the running call at once (protection stopping); every
    // instance loaded into this slot watches it, and no load starts while it is set.
    const std::atomic<bool>* cancel = nullptr;
};

namespace RansomwareMain {

inline constexpr uint32_t kScriptMemoryMaximum = 52428800;  // 50 MiB
inline constexpr uint32_t kScriptMaxRunSeconds = 30;

// Loads, self-tests and asks `GetGlobals` of a new interpreter for `script`; on success it
// becomes slot->instance and the version and text are stored in the slot. Any failure is
// logged and returned (-39 (LuaFailure) for a script failure, -31 (Canceled) while the slot's
// cancel flag is set) and the slot stays as it was; `error` (when given) then gets the
// script's error text. The load, the self-test and GetGlobals share one run time: the whole
// load ends within kScriptMaxRunSeconds (and a second).
Status LoadScript(RansomwareScriptSlot* slot, std::string_view script, std::string_view version,
                  std::string* error = nullptr);

// `main` with the sample event (no deadline check), then `RemoveProcessData(0)`.
// -37 (UnexpectedFailure) without an instance or state; the call's failure otherwise.
Status SelfTest(const SharedHandle<LuaLib>& instance);

}  // namespace RansomwareMain

namespace MonitorFunctions {

inline constexpr uint32_t kGarbageCollectAbove = 47185920;  // 45 MiB
inline constexpr uint32_t kReloadAbove = 51380224;          // 49 MiB

// Calls `main` with the event's table (after a full collection), then applies the memory
// rule. -165 (BadPointer) without an installed instance; the call's failure (logged)
// otherwise.
Status CallMain(RansomwareScriptSlot* slot, const RansomwareScriptEvent& event);

// Calls `RemoveProcessData(pid)`. -165 (BadPointer) without an installed instance.
Status RemoveProcessData(RansomwareScriptSlot* slot, uint32_t pid);

// The memory rule: above 45 MiB asks `GarbageCollect`; when that fails or the interpreter
// still holds more than 49 MiB, reloads the installed text and version (the event's path
// goes into the log line). A failed reload is returned and the old instance stays.
Status CheckMemory(RansomwareScriptSlot* slot, const RansomwareScriptEvent& event);

}  // namespace MonitorFunctions

namespace RansomwareMessages {

// Parses emitted bytes as a MessagePack map and sets its key `beta_alert` to true.
// The parse failure (logged) otherwise.
Status Parse(const uint8_t* bytes, size_t length, Map* out);

// A configuration message is recognised by the presence of `clear_config`.
bool IsConfiguration(const Map& message);

struct Configuration {
    double threshold = 0.0;
    // The combined ignored-path expression: each pattern of `regexes` that reads as text,
    // in parentheses, joined by "|". Empty (and patternCount 0) when there is none: then
    // no path is ignored. Compile it caseless.
    std::string pathExpression;
    size_t patternCount = 0;
    // The texts of `strings` (an empty set when missing).
    std::unordered_set<std::u16string> extensions;
};

// Reads a configuration message. -7 (NotFound) / -9 (InvalidType) when `threshold` is missing
// or not a number (the message is then to be ignored).
Status ReadConfiguration(const Map& message, Configuration* out);

struct Verdict {
    bool isAlert = false;
    int64_t pid = 0;
    bool betaAlert = true;
};

// Reads a verdict: `is_alert` (bool) and `pid` (integer) are required (-7 (NotFound) missing,
// -9 (InvalidType) wrong type); `beta_alert` is read when present.
Status ReadVerdict(const Map& message, Verdict* out);

}  // namespace RansomwareMessages

}  // namespace gardelin
