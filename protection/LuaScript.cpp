#include "protection/LuaScript.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/Hash.h"
#include "foundation/Logging.h"
#include "platform/Clock.h"
#include "protection/LuaMessagePack.h"
#include "protection/LuaBoundedLoops.h"
#include "protection/LuaPatterns.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "LuaLib";

// Registry keys: the addresses of these statics, as light userdata.
const char kLuaLibKey = 0;
const char kHostFunctionsKey = 0;

// The hook runs on every call (so that no C function starts past the deadline) and every
// kHookInstructionCount instructions; once a call is overdue, before every instruction.
constexpr int kHookMask = LUA_MASKCALL | LUA_MASKCOUNT;

// What os keeps: clock, date, difftime and time.
constexpr const char* kRemovedOsFunctions[] = {"execute", "exit", "getenv", "remove", "rename", "setlocale", "tmpname"};

// Work done inside lua_pcall must not leave C++ objects with destructors in the frames a
// Lua error unwinds (Lua unwinds with longjmp); the protected bodies below use plain data.

struct SetupJob {
    LuaLib* self;
    LuaHostFunctions* hostFunctions;
    const char* initialState;
    size_t initialStateLength;
    Status status;
};

struct PushJob {
    LuaLib::Pusher push;
    const void* context;
};

// `load` that only ever loads text chunks: the mode argument is replaced by "t".
int SafeLoad(lua_State* state) {
    if (lua_gettop(state) < 3) {
        lua_settop(state, 2);  // chunk, chunk name
        lua_pushliteral(state, "t");
    } else {
        lua_pushliteral(state, "t");
        lua_replace(state, 3);  // an env argument stays at 4, given or not
    }
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, lua_gettop(state) - 1, LUA_MULTRET);
    return lua_gettop(state);
}

// `setmetatable` that refuses a metatable with a __gc field: a finaliser would run during
// some later collection, outside any call the host made and outside its deadline.
int SafeSetMetatable(lua_State* state) {
    if (lua_type(state, 2) == LUA_TTABLE) {
        lua_pushliteral(state, "__gc");
        if (lua_rawget(state, 2) != LUA_TNIL) return luaL_error(state, "metatables with a __gc field are not allowed");
        lua_pop(state, 1);
    }
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, lua_gettop(state) - 1, 1);
    return 1;
}

// The message handler xpcall really gets: the script's own handler runs only while the call
// is not overdue. An error the hook raises reaches the handler with the hooks off, so a
// handler that loops would never be stopped; past the deadline the error goes on as it is.
int GuardedHandler(lua_State* state) {
    LuaLib* lib = LuaLib::FromState(state);
    if (lib == nullptr || !lib->IsOverdue()) {
        lua_pushvalue(state, lua_upvalueindex(1));
        lua_insert(state, 1);
        lua_call(state, lua_gettop(state) - 1, 1);
    }
    return 1;
}

// `xpcall` whose handler is guarded (above).
int SafeXpcall(lua_State* state) {
    luaL_checktype(state, 2, LUA_TFUNCTION);
    lua_pushvalue(state, 2);
    lua_pushcclosure(state, &GuardedHandler, 1);
    lua_replace(state, 2);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, lua_gettop(state) - 1, LUA_MULTRET);
    return lua_gettop(state);
}

// Replaces the global function `name` by a closure of `wrapper` over the original.
void WrapFunction(lua_State* state, const char* name, lua_CFunction wrapper) {
    lua_getglobal(state, name);
    lua_pushcclosure(state, wrapper, 1);
    lua_setglobal(state, name);
}

bool CallOverdue(lua_State* state) {
    LuaLib* lib = LuaLib::FromState(state);
    return lib != nullptr && lib->IsOverdue();
}

int CallRaise(lua_State* state) {
    return LuaLib::RaiseOverdue(state);
}

const LuaCallLimit kCallLimit{&CallOverdue, &CallRaise};

void OpenLibrary(lua_State* state, const char* name, lua_CFunction open) {
    luaL_requiref(state, name, open, 1);
    lua_pop(state, 1);
}

int PushTrampoline(lua_State* state) {
    const auto* job = static_cast<const PushJob*>(lua_touserdata(state, 1));
    lua_pop(state, 1);
    job->push(state, job->context);
    return lua_gettop(state);
}

struct CallTarget {
    const std::string* name;
    const std::vector<SharedHandle<LuaArgument>>* arguments;
};

void PushArgument(lua_State* state, const LuaArgument& argument) {
    switch (argument.kind) {
        case LuaArgument::String:
            lua_pushlstring(state, argument.text.data(), argument.text.size());
            break;
        case LuaArgument::Integer:
            lua_pushinteger(state, static_cast<lua_Integer>(argument.integer));
            break;
        case LuaArgument::Number:
            lua_pushnumber(state, static_cast<lua_Number>(argument.number));
            break;
        case LuaArgument::Pointer:
            lua_pushlightuserdata(state, argument.pointer);
            break;
        default: {  // Table (the kinds were checked before)
            const size_t entries = argument.stringEntries.size() + argument.integerEntries.size() +
                                   argument.numberEntries.size() + argument.pointerEntries.size();
            lua_createtable(state, 0, entries > 0x7fffffff ? 0x7fffffff : static_cast<int>(entries));
            for (const auto& entry : argument.stringEntries) {
                lua_pushlstring(state, entry.second.data(), entry.second.size());
                lua_setfield(state, -2, entry.first.c_str());
            }
            for (const auto& entry : argument.integerEntries) {
                lua_pushinteger(state, static_cast<lua_Integer>(entry.second));
                lua_setfield(state, -2, entry.first.c_str());
            }
            for (const auto& entry : argument.numberEntries) {
                lua_pushnumber(state, static_cast<lua_Number>(entry.second));
                lua_setfield(state, -2, entry.first.c_str());
            }
            for (const auto& entry : argument.pointerEntries) {
                lua_pushlightuserdata(state, entry.second);
                lua_setfield(state, -2, entry.first.c_str());
            }
            break;
        }
    }
}

// Pushes the global function and the arguments of a CallFunction.
void PushCall(lua_State* state, const void* context) {
    const auto* target = static_cast<const CallTarget*>(context);
    lua_getglobal(state, target->name->c_str());
    for (const auto& argument : *target->arguments) PushArgument(state, *argument);
}

void PushGlobal(lua_State* state, const void* context) {
    lua_getglobal(state, static_cast<const std::string*>(context)->c_str());
}

}  // namespace

// ---- LuaHostFunctions -------------------------------------------------------------------

LuaHostFunctions::LuaHostFunctions() {
    functions["llog"] = &LuaLib::Log;
}

LuaHostFunctions::~LuaHostFunctions() = default;

void LuaHostFunctions::Reset() {}

LuaHostFunctions* LuaHostFunctions::FromState(lua_State* state) {
    if (state == nullptr) return nullptr;
    lua_rawgetp(state, LUA_REGISTRYINDEX, &kHostFunctionsKey);
    auto* functions = static_cast<LuaHostFunctions*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    return functions;
}

// ---- LuaLib -----------------------------------------------------------------------------

LuaLib::LuaLib(uint32_t memoryMaximum, uint32_t maxRunSeconds, SharedHandle<LuaHostFunctions> hostFunctions)
    : maxRunSeconds_(maxRunSeconds), memoryMaximum_(memoryMaximum), hostFunctions_(std::move(hostFunctions)) {}

LuaLib::~LuaLib() {
    CloseState();
}

void LuaLib::CloseState() {
    if (state_ != nullptr) {
        lua_close(state_);
        state_ = nullptr;
    }
}

void* LuaLib::Allocate(void* self, void* block, size_t oldSize, size_t newSize) {
    auto* lib = static_cast<LuaLib*>(self);
    const size_t old = block != nullptr ? oldSize : 0;
    if (newSize == 0) {
        std::free(block);
        lib->memoryUsed_ -= old;
        return nullptr;
    }
    if (newSize > old && lib->memoryUsed_ + (newSize - old) > lib->memoryMaximum_) {
        GLOG(Logging::Error, "Lua Out Of Memory Error requesting %zu bytes, %zu bytes used, max of %zu", newSize - old,
             lib->memoryUsed_, static_cast<size_t>(lib->memoryMaximum_));
        return nullptr;
    }
    void* grown = std::realloc(block, newSize);
    if (grown == nullptr) return nullptr;
    lib->memoryUsed_ = lib->memoryUsed_ - old + newSize;
    return grown;
}

LuaLib* LuaLib::FromState(lua_State* state) {
    // The state's extra space holds its LuaLib (set by Load): the hook reads it on every
    // call, where a registry lookup would cost too much.
    return state != nullptr ? *static_cast<LuaLib**>(lua_getextraspace(state)) : nullptr;
}

bool LuaLib::IsOverdue() const {
    if (!armed_) return false;
    if (overdue_) return true;
    if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) return true;
    return Platform::TickCount64() > deadline_;
}

int LuaLib::RaiseOverdue(lua_State* state) {
    LuaLib* lib = FromState(state);
    const bool canceled = lib != nullptr && lib->cancel_ != nullptr && lib->cancel_->load(std::memory_order_relaxed);
    if (lib != nullptr && !lib->overdue_) {
        // From now on before every instruction: a pcall that catches this error gets no
        // further than its next instruction.
        lib->overdue_ = true;
        lua_sethook(state, &LuaLib::CountHook, kHookMask, 1);
    }
    // Raised without a position so that the message begins with the marker text.
    lua_pushstring(state, canceled ? kCanceled : kTimeExceeded);
    return lua_error(state);
}

void LuaLib::CountHook(lua_State* state, lua_Debug* debug) {
    LuaLib* lib = FromState(state);
    if (lib == nullptr) {
        (void)GLOG_FAIL(Status::LuaFailure);
        return;
    }
    if (!lib->IsOverdue()) return;
    if (debug != nullptr && debug->event == LUA_HOOKCALL) {
        // The message handlers handling the deadline's own error must run, or each of their
        // calls would raise it again until the interpreter gives up with "error in error
        // handling" and the deadline's text is lost. Neither runs script code past it.
        lua_getinfo(state, "f", debug);
        const lua_CFunction called = lua_tocfunction(state, -1);
        lua_pop(state, 1);
        if (called == &LuaLib::MessageHandler || called == &GuardedHandler) return;
    }
    RaiseOverdue(state);
}

void LuaLib::Arm() {
    uint64_t deadline = Platform::TickCount64() + static_cast<uint64_t>(maxRunSeconds_) * 1000;
    if (deadlineLimit_ != 0 && deadlineLimit_ < deadline) deadline = deadlineLimit_;
    deadline_ = deadline;
    overdue_ = false;
    armed_ = true;
    lua_sethook(state_, &LuaLib::CountHook, kHookMask, kHookInstructionCount);
}

void LuaLib::Disarm() {
    armed_ = false;
    if (overdue_) {
        overdue_ = false;
        lua_sethook(state_, &LuaLib::CountHook, kHookMask, kHookInstructionCount);
    }
}

int LuaLib::MessageHandler(lua_State* state) {
    const char* message = lua_tostring(state, 1);
    if (message == nullptr) {
        if (luaL_callmeta(state, 1, "__tostring") && lua_type(state, -1) == LUA_TSTRING) {
            message = lua_tostring(state, -1);
        } else {
            message = lua_pushfstring(state, "(error object is a %s value)", luaL_typename(state, 1));
        }
    }
    luaL_traceback(state, state, message, 1);
    return 1;
}

int LuaLib::CollectProtected(lua_State* state) {
    lua_gc(state, LUA_GCCOLLECT, 0);
    return 0;
}

int LuaLib::SetupState(lua_State* state) {
    auto* job = static_cast<SetupJob*>(lua_touserdata(state, 1));
    lua_settop(state, 0);

    OpenLibrary(state, "_G", luaopen_base);
    OpenLibrary(state, LUA_OSLIBNAME, luaopen_os);
    OpenLibrary(state, LUA_STRLIBNAME, luaopen_string);
    OpenLibrary(state, LUA_MATHLIBNAME, luaopen_math);
    OpenLibrary(state, LUA_TABLIBNAME, luaopen_table);

    lua_getglobal(state, LUA_OSLIBNAME);
    for (const char* name : kRemovedOsFunctions) {
        lua_pushnil(state);
        lua_setfield(state, -2, name);
    }
    lua_pop(state, 1);
    lua_getglobal(state, LUA_STRLIBNAME);
    lua_pushnil(state);
    lua_setfield(state, -2, "dump");
    LuaPatterns::Install(state, -1, &kCallLimit);
    lua_pop(state, 1);
    lua_pushcfunction(state, &LuaLib::Print);
    lua_setglobal(state, "print");
    WrapFunction(state, "xpcall", &SafeXpcall);
    LuaBoundedLoops::Install(state, &kCallLimit);
    lua_pushnil(state);
    lua_setglobal(state, "dofile");
    lua_pushnil(state);
    lua_setglobal(state, "loadfile");
    WrapFunction(state, "load", &SafeLoad);
    WrapFunction(state, "setmetatable", &SafeSetMetatable);

    lua_pushlightuserdata(state, job->self);
    lua_rawsetp(state, LUA_REGISTRYINDEX, &kLuaLibKey);
    lua_pushlightuserdata(state, job->hostFunctions);
    lua_rawsetp(state, LUA_REGISTRYINDEX, &kHostFunctionsKey);

    if (job->initialStateLength > 0) {
        lua_pushlstring(state, job->initialState, job->initialStateLength);
        if (!LuaMsgpack::Unpack(state)) {
            GLOG(Logging::Error, "failed to unpack lua state! dropping it");
            lua_pop(state, 1);
            job->status = GLOG_FAIL(Status::ConversionFailure);
            return 0;
        }
        lua_setglobal(state, "state");
        lua_pop(state, 1);
    }

    for (const auto& entry : job->hostFunctions->functions) {
        if (entry.first.empty() || entry.second == nullptr) {
            (void)GLOG_FAIL(Status::InvalidParameter);
            continue;
        }
        lua_register(state, entry.first.c_str(), entry.second);
    }
    job->status = Status::Success;
    return 0;
}

Status LuaLib::ReportLuaError(const char* prefix, int luaStatus) {
    const char* kind = ": unknown error: ";
    switch (luaStatus) {
        case LUA_ERRRUN: kind = ": runtime error: "; break;
        case LUA_ERRSYNTAX: kind = ": syntax error: "; break;
        case LUA_ERRMEM: kind = ": out of memory error: "; break;
        case LUA_ERRGCMM: kind = ": garbage collector error: "; break;
        case LUA_ERRERR: kind = ": error processing error (no further information): "; break;
        default: break;
    }
    // The message is read without any conversion that could allocate (and raise) here.
    std::string message;
    const int type = lua_type(state_, -1);
    if (type == LUA_TSTRING) {
        size_t length = 0;
        const char* text = lua_tolstring(state_, -1, &length);
        message.assign(text, length);
    } else {
        char text[64];
        if (type == LUA_TNUMBER && lua_isinteger(state_, -1)) {
            std::snprintf(text, sizeof(text), "%" PRId64, static_cast<int64_t>(lua_tointeger(state_, -1)));
        } else if (type == LUA_TNUMBER) {
            std::snprintf(text, sizeof(text), "%.14g", static_cast<double>(lua_tonumber(state_, -1)));
        } else {
            std::snprintf(text, sizeof(text), "(error object is a %s value)", lua_typename(state_, type));
        }
        message = text;
    }
    lua_pop(state_, 1);

    std::string text = std::string(prefix) + kind;
    if (message.rfind("Time Exceeded", 0) == 0) {
        char limit[64];
        std::snprintf(limit, sizeof(limit), " max time was %u seconds", maxRunSeconds_);
        text += limit;
    }
    text += message;
    GLOG(Logging::Error, "LUA: %s", text.c_str());
    lastError_ = std::move(text);
    return Status::LuaFailure;
}

Status LuaLib::Load(const void* script, size_t length, std::string_view initialState) {
    if (state_ != nullptr) {
        GLOG(Logging::Info, "Loaded load script [%.*s]", static_cast<int>(script_.size()), script_.data());
        return Status::Success;
    }
    const std::string_view text(script != nullptr ? static_cast<const char*>(script) : "",
                                script != nullptr ? length : 0);
    Status status = Status::Success;
    do {
        if (!hostFunctions_) {
            status = GLOG_FAIL(Status::InvalidState);
            break;
        }
        script_.assign(text.data(), text.size());
        FileHashes hashes;
        status = Hash::HashBuffer(script_.c_str(), script_.size(), &hashes, false, false, true);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            break;
        }
        scriptDigest_ = hashes.sha256;

        memoryUsed_ = 0;
        state_ = lua_newstate(&LuaLib::Allocate, this);
        if (state_ == nullptr) {
            status = GLOG_FAIL(Status::OutOfMemory);
            break;
        }
        *static_cast<LuaLib**>(lua_getextraspace(state_)) = this;
        SetupJob job{this, hostFunctions_.Get(), initialState.data(), initialState.size(), Status::UnexpectedFailure};
        lua_pushcfunction(state_, &LuaLib::SetupState);
        lua_pushlightuserdata(state_, &job);
        int luaStatus = lua_pcall(state_, 1, 0, 0);
        if (luaStatus != LUA_OK) {
            status = GLOG_FAIL(ReportLuaError("Error preparing the interpreter", luaStatus));
            break;
        }
        if (job.status != Status::Success) {
            status = job.status;
            break;
        }
        lua_sethook(state_, &LuaLib::CountHook, kHookMask, kHookInstructionCount);

        luaStatus = luaL_loadbufferx(state_, script_.data(), script_.size(), "ingest", "t");
        if (luaStatus != LUA_OK) {
            status = GLOG_FAIL(ReportLuaError("Error calling lua_loadbufferx()", luaStatus));
            break;
        }
        Arm();
        luaStatus = lua_pcall(state_, 0, 0, 0);
        Disarm();
        if (luaStatus != LUA_OK) {
            status = GLOG_FAIL(ReportLuaError("Error running script", luaStatus));
            break;
        }
    } while (false);

    if (status != Status::Success) {
        CloseState();
        GLOG(Logging::Info, "Failed to load script [%.*s]", static_cast<int>(text.size()), text.data());
        return status;
    }
    GLOG(Logging::Info, "Loaded load script [%.*s]", static_cast<int>(script_.size()), script_.data());
    return Status::Success;
}

Status LuaLib::PushProtected(Pusher push, const void* context) {
    if (state_ == nullptr) return GLOG_FAIL(Status::InvalidState);
    if (push == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!lua_checkstack(state_, 3)) return GLOG_FAIL(Status::LuaFailure);
    const int top = lua_gettop(state_);
    PushJob job{push, context};
    lua_pushcfunction(state_, &PushTrampoline);
    lua_pushlightuserdata(state_, &job);
    const int luaStatus = lua_pcall(state_, 1, LUA_MULTRET, 0);
    if (luaStatus != LUA_OK) {
        const Status status = ReportLuaError("Error pushing arguments", luaStatus);
        lua_settop(state_, top);
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status LuaLib::CallFunction(const std::string& name, const std::vector<SharedHandle<LuaArgument>>& arguments,
                            bool* result, bool checkDeadline) {
    if (state_ == nullptr) return GLOG_FAIL(Status::InvalidState);
    if (name.empty()) return GLOG_FAIL(Status::InvalidParameter);
    for (const auto& argument : arguments) {
        if (!argument || argument->kind < LuaArgument::String || argument->kind > LuaArgument::Pointer) {
            return GLOG_FAIL(Status::InvalidParameter);
        }
    }
    if (arguments.size() > 1000 || !lua_checkstack(state_, static_cast<int>(arguments.size()) + 2)) {
        return GLOG_FAIL(Status::LuaFailure);
    }
    const int top = lua_gettop(state_);
    lua_pushcfunction(state_, &LuaLib::MessageHandler);
    const CallTarget target{&name, &arguments};
    Status status = PushProtected(&PushCall, &target);
    if (status != Status::Success) {
        lua_settop(state_, top);
        return status;
    }
    return ProtectedCall(static_cast<int>(arguments.size()), result, checkDeadline);
}

Status LuaLib::PrepareCall(const std::string& name) {
    if (state_ == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    if (!lua_checkstack(state_, 2)) return GLOG_FAIL(Status::LuaFailure);
    const int top = lua_gettop(state_);
    lua_pushcfunction(state_, &LuaLib::MessageHandler);
    Status status = PushProtected(&PushGlobal, &name);
    if (status != Status::Success) {
        lua_settop(state_, top);
        return status;
    }
    if (hostFunctions_) hostFunctions_->Reset();
    lua_pushcfunction(state_, &LuaLib::CollectProtected);
    const int luaStatus = lua_pcall(state_, 0, 0, 0);
    if (luaStatus != LUA_OK) {
        status = ReportLuaError("Error collecting garbage", luaStatus);
        lua_settop(state_, top);
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status LuaLib::ProtectedCall(int argumentCount, bool* result, bool checkDeadline) {
    if (state_ == nullptr) return GLOG_FAIL(Status::InvalidState);
    const int handler = lua_gettop(state_) - argumentCount - 1;
    if (argumentCount < 0 || handler < 1 || lua_tocfunction(state_, handler) != &LuaLib::MessageHandler) {
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    // Every call gets the whole run time, counted from its own start.
    Arm();
    const int luaStatus = lua_pcall(state_, argumentCount, result != nullptr ? 1 : 0, handler);
    Disarm();
    Status status = Status::Success;
    if (luaStatus != LUA_OK) {
        status = GLOG_FAIL(ReportLuaError("Error calling function", luaStatus));
    } else if (checkDeadline && Platform::TickCount64() > deadline_) {
        char text[96];
        std::snprintf(text, sizeof(text), "Lua script exceeded max time of %u seconds", maxRunSeconds_);
        lastError_ = text;
        status = GLOG_FAIL(Status::LuaFailure);
    } else if (result != nullptr) {
        if (lua_type(state_, -1) == LUA_TBOOLEAN) {
            *result = lua_toboolean(state_, -1) != 0;
        } else {
            status = GLOG_FAIL(Status::LuaFailure);
        }
    }
    lua_settop(state_, handler - 1);
    return status;
}

void LuaLib::Collect() {
    if (state_ == nullptr) return;
    if (!lua_checkstack(state_, 1)) return;
    lua_pushcfunction(state_, &LuaLib::CollectProtected);
    const int luaStatus = lua_pcall(state_, 0, 0, 0);
    if (luaStatus != LUA_OK) (void)GLOG_FAIL(ReportLuaError("Error collecting garbage", luaStatus));
}

int LuaLib::Print(lua_State* state) {
    const int count = lua_gettop(state);
    luaL_Buffer buffer;
    luaL_buffinit(state, &buffer);
    for (int i = 1; i <= count; ++i) {
        if (i > 1) luaL_addchar(&buffer, '\t');
        luaL_tolstring(state, i, nullptr);
        luaL_addvalue(&buffer);
    }
    luaL_pushresult(&buffer);
    // Nothing below raises a Lua error: the C++ temporaries of the log line are safe.
    const char* text = lua_tostring(state, -1);
    const LuaLib* lib = FromState(state);
    GLOG(Logging::Debug, "LUA print [%s]: %s", lib != nullptr ? lib->name_.c_str() : "?", text);
    return 0;
}

int LuaLib::Log(lua_State* state) {
    const int top = lua_gettop(state);
    const int index = top > 0 ? top : 1;
    const char* text = luaL_checkstring(state, index);
    GLOG(Logging::Info, "LUA: %s", text);
    lua_pushvalue(state, index);
    return 1;
}

}  // namespace gardelin
