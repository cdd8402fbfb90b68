// LuaLib: one detection script in a sandboxed Lua 5.3 interpreter.
//
// The interpreter gets the base, os, string, math and table libraries and nothing else.
// `os` keeps only clock, date, difftime and time; dofile, loadfile and string.dump are
// gone; `load` only accepts text chunks; setmetatable refuses a metatable with a `__gc`
// field (a finaliser would run outside any protected call and outside the deadline).
// Every byte the interpreter allocates goes through one allocator that enforces the
// memory maximum. `print` stays in the base library but writes to the agent's log (debug
// level, with the script's name), never to the agent's standard output.
//
// Deadline: each call gets a wall-clock deadline (its start plus the maximum run time, or an
// earlier limit the owner sets for a sequence of calls). A hook on every function call and
// on every few hundred instructions raises "Time Exceeded" once it has passed; from then on
// the hook runs before every instruction and raises again, so a script's pcall can catch the
// error but cannot go on, and xpcall never hands it to the script's own handler (which would
// run with the hooks off). The pattern functions of the string library are bounded versions
// (LuaPatterns.h) that ask the same deadline while they match. An owner may also give a
// cancel flag: once another thread sets it, the running call fails the same way ("Canceled").
//
// Everything that may raise a Lua error (library setup, pushing a function and its
// arguments, the collection before a call) runs inside a protected call, so running out
// of the interpreter's memory is a Lua failure (-39 (LuaFailure)) and never an abort.
//
// Calling order: construct, Load once, then any number of CallFunction or
// PrepareCall + pushes (PushProtected) + ProtectedCall. A LuaLib has no lock: its user
// serialises every use under a lock of its own.
#pragma once

#include <lua5.3/lua.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

// The C functions a script may call, registered as globals at load. The base holds
// "llog"; a user derives from it and adds its own entries.
class LuaHostFunctions {
public:
    LuaHostFunctions();
    virtual ~LuaHostFunctions();
    LuaHostFunctions(const LuaHostFunctions&) = delete;
    LuaHostFunctions& operator=(const LuaHostFunctions&) = delete;

    // Called by LuaLib::PrepareCall before every prepared call; does nothing here.
    virtual void Reset();

    // The host-functions object of the state (from its registry), or null.
    static LuaHostFunctions* FromState(lua_State* state);

    // Lua global name -> function, registered in name order.
    std::map<std::string, lua_CFunction> functions;
};

// One argument of LuaLib::CallFunction.
struct LuaArgument {
    enum Kind : uint32_t { String = 1, Integer = 2, Number = 3, Table = 4, Pointer = 5 };

    uint32_t kind = String;
    double number = 0.0;
    int64_t integer = 0;
    std::string text;
    void* pointer = nullptr;  // pushed as a light userdata
    std::map<std::string, std::string> stringEntries;
    std::map<std::string, int64_t> integerEntries;
    std::map<std::string, double> numberEntries;
    std::map<std::string, void*> pointerEntries;
};

class LuaLib {
public:
    // Instructions between two deadline checks of the count hook (calls are checked as
    // well). Small, because one instruction may cost milliseconds (comparing two strings of
    // many megabytes) and the check costs a clock read.
    static constexpr int kHookInstructionCount = 200;
    // The texts of the errors the hook raises.
    static constexpr char kTimeExceeded[] = "Time Exceeded";
    static constexpr char kCanceled[] = "Canceled";

    LuaLib(uint32_t memoryMaximum, uint32_t maxRunSeconds, SharedHandle<LuaHostFunctions> hostFunctions);
    ~LuaLib();
    LuaLib(const LuaLib&) = delete;
    LuaLib& operator=(const LuaLib&) = delete;

    // Opens the sandboxed state, unpacks a non-empty initial state into the global
    // "state", registers the host functions and runs the script's main chunk.
    // -4 (InvalidState) no host functions; -6 (OutOfMemory) the state cannot be made;
    // -41 (ConversionFailure) the initial state does not unpack; -39 (LuaFailure) the script
    // does not compile (binary chunks are refused) or its main chunk fails; the hashing
    // failure as it came. A second load of a loaded object is a logged no-op returning 0. Any
    // failure leaves the object without a state.
    Status Load(const void* script, size_t length, std::string_view initialState);

    // Calls the global function `name` with the arguments in order. With `result` the
    // function must return a boolean, which lands there. -4 (InvalidState) no state;
    // -2 (InvalidParameter) empty name or an unknown argument kind; -39 (LuaFailure) any Lua
    // error, a non-boolean result, or (with checkDeadline) a call that ended past its
    // deadline.
    Status CallFunction(const std::string& name, const std::vector<SharedHandle<LuaArgument>>& arguments,
                        bool* result, bool checkDeadline);

    // Pushes the message handler and the global `name`, calls the host functions' reset
    // hook and runs a full collection. The caller then pushes its arguments (best through
    // PushProtected) and finishes with ProtectedCall. -37 (UnexpectedFailure) no state;
    // -39 (LuaFailure) when the push or the collection fails (the stack is then as it was).
    Status PrepareCall(const std::string& name);

    // Runs `push` (which pushes values on the state it is given) inside a protected call
    // and leaves what it pushed on the stack. A Lua error inside it (out of memory) is
    // logged and gives -39 (LuaFailure) with nothing pushed. -4 (InvalidState) without a
    // state.
    using Pusher = void (*)(lua_State* state, const void* context);
    Status PushProtected(Pusher push, const void* context);

    // Runs the prepared call with `argumentCount` arguments (see CallFunction for the
    // statuses). Every exit leaves the stack as it was before PrepareCall.
    Status ProtectedCall(int argumentCount, bool* result, bool checkDeadline);

    // A full collection cycle, when there is a state.
    void Collect();

    // Calls started from now on end by `deadlineTick` (TickCount64 milliseconds) at the
    // latest, even when their own run time would reach further; 0 lifts the limit. Lets an
    // owner bound a whole sequence (a load with its first calls) by one run time.
    void LimitCallsTo(uint64_t deadlineTick) { deadlineLimit_ = deadlineTick; }

    // A flag another thread may set to end the running call (and fail every later one while
    // it stays set). It must outlive this object; null removes it.
    void SetCancelFlag(const std::atomic<bool>* cancel) { cancel_ = cancel; }

    // The name `print` lines carry in the log ("ingest", the chunk's name, by default).
    void SetName(std::string name) { name_ = std::move(name); }
    const std::string& GetName() const { return name_; }

    // The LuaLib of a state made by Load, or null.
    static LuaLib* FromState(lua_State* state);

    // True while a call runs past its deadline (or after its cancel flag was set). Checked
    // by the hook and by the pattern functions.
    bool IsOverdue() const;

    // Marks the running call overdue, makes the hook fail every further instruction and
    // raises "Time Exceeded" (or "Canceled") on `state`. Does not return.
    static int RaiseOverdue(lua_State* state);

    uint32_t GetMemoryUsed() const { return static_cast<uint32_t>(memoryUsed_); }
    uint32_t GetMemoryMaximum() const { return memoryMaximum_; }
    uint32_t GetMaxRunSeconds() const { return maxRunSeconds_; }
    lua_State* GetState() const { return state_; }
    const std::string& GetLastError() const { return lastError_; }
    const std::string& GetScriptDigest() const { return scriptDigest_; }
    const std::string& GetScript() const { return script_; }

    // Host function "llog": logs its string argument and returns it.
    static int Log(lua_State* state);

    // `print`: its arguments as text, separated by tabs, as one debug line of the log.
    static int Print(lua_State* state);

private:
    static void* Allocate(void* self, void* block, size_t oldSize, size_t newSize);
    static void CountHook(lua_State* state, lua_Debug* debug);
    // Starts and ends the deadline of one call.
    void Arm();
    void Disarm();
    static int MessageHandler(lua_State* state);
    static int SetupState(lua_State* state);
    static int CollectProtected(lua_State* state);

    Status ReportLuaError(const char* prefix, int luaStatus);
    void CloseState();

    lua_State* state_ = nullptr;
    std::string script_;
    std::string scriptDigest_;
    uint64_t deadline_ = 0;
    uint64_t deadlineLimit_ = 0;
    bool armed_ = false;    // a call runs under the deadline
    bool overdue_ = false;  // the running call passed it: every instruction fails
    const std::atomic<bool>* cancel_ = nullptr;
    std::string name_ = "ingest";
    std::string lastError_;
    uint32_t maxRunSeconds_;
    size_t memoryUsed_ = 0;
    uint32_t memoryMaximum_;
    SharedHandle<LuaHostFunctions> hostFunctions_;
};

}  // namespace gardelin
