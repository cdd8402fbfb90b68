#include "protection/LuaScript.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/testing/LogCapture.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {

using testing::LogCapture;

SharedHandle<LuaLib> NewLib(uint32_t memoryMaximum = 8 * 1024 * 1024, uint32_t maxRunSeconds = 30) {
    return MakeShared<LuaLib>(memoryMaximum, maxRunSeconds, MakeShared<LuaHostFunctions>());
}

Status LoadText(LuaLib& lib, const std::string& script) {
    return lib.Load(script.data(), script.size(), std::string_view());
}

Status CallBool(LuaLib& lib, const std::string& name, bool* result, bool checkDeadline = false) {
    return lib.CallFunction(name, {}, result, checkDeadline);
}

// A clock the tests move by hand; every read also advances it by `step` nanoseconds.
std::atomic<int64_t> gNow{0};
std::atomic<int64_t> gStep{0};
int64_t FakeClock() {
    return gNow.fetch_add(gStep.load()) + gStep.load();
}

class FakeClockScope {
public:
    explicit FakeClockScope(int64_t stepNs) {
        gNow = 1000000000000;
        gStep = stepNs;
        Platform::SetMonotonicClock(&FakeClock);
    }
    ~FakeClockScope() { Platform::SetMonotonicClock(nullptr); }
};

constexpr int64_t kSecondNs = 1000000000;

// Bytecode of a trivial chunk, made by a plain interpreter outside the sandbox.
std::string Bytecode() {
    lua_State* state = luaL_newstate();
    EXPECT_EQ(luaL_loadstring(state, "return 42"), LUA_OK);
    std::string bytes;
    lua_dump(
        state,
        [](lua_State*, const void* p, size_t n, void* out) {
            static_cast<std::string*>(out)->append(static_cast<const char*>(p), n);
            return 0;
        },
        &bytes, 0);
    lua_close(state);
    return bytes;
}

// A Lua string literal holding arbitrary bytes.
std::string LuaLiteral(const std::string& bytes) {
    std::string literal = "\"";
    for (unsigned char c : bytes) literal += "\\" + std::to_string(c);
    return literal + "\"";
}

TEST(LuaScriptTest, SandboxKeepsOnlyTheSafeParts) {
    struct Case {
        std::string body;
        bool allowed;
    };
    const Case cases[] = {
        {"os.execute('true')", false},
        {"io.open('/etc/passwd')", false},
        {"require('os')", false},
        {"dofile('/etc/passwd')", false},
        {"loadfile('/etc/passwd')", false},
        {"string.dump(probe)", false},
        {"os.getenv('HOME')", false},
        {"setmetatable({}, {__gc = function() end})", false},
        {"assert(load(" + LuaLiteral(Bytecode()) + ") == nil)", true},
        {"assert(load('return 1', 'chunk', 'b')() == 1)", true},
        {"assert(setmetatable({}, {__index = {x = 1}}).x == 1)", true},
        {"assert(os.time() > 0 and os.clock() >= 0 and os.date('%Y') and os.difftime(2, 1) == 1)", true},
        {"assert(io == nil and package == nil and debug == nil and coroutine == nil and utf8 == nil)", true},
        {"assert(string.rep('a', 3) == 'aaa' and math.max(1, 2) == 2 and table.concat({'a', 'b'}) == 'ab')", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto lib = NewLib();
        ASSERT_EQ(LoadText(*lib, "function probe() " + c.body + " return true end"), Status::Success);
        bool result = false;
        const Status status = CallBool(*lib, "probe", &result);
        if (c.allowed) {
            EXPECT_EQ(status, Status::Success) << lib->GetLastError();
            EXPECT_TRUE(result);
        } else {
            EXPECT_EQ(status, Status::LuaFailure);
            EXPECT_NE(lib->GetLastError().find("Error calling function: runtime error: "), std::string::npos);
            EXPECT_NE(lib->GetLastError().find("stack traceback:"), std::string::npos) << lib->GetLastError();
        }
    }
}

TEST(LuaScriptTest, BinaryChunksAndBadScriptsAreRefusedAtLoad) {
    LogCapture capture;
    struct Case {
        std::string script;
        const char* error;
    };
    const Case cases[] = {
        {Bytecode(), "Error calling lua_loadbufferx(): syntax error: "},
        {"function (", "Error calling lua_loadbufferx(): syntax error: "},
        {"error('boom')", "Error running script: runtime error: [string \"ingest\"]:1: boom"},
    };
    for (const Case& c : cases) {
        auto lib = NewLib();
        EXPECT_EQ(LoadText(*lib, c.script), Status::LuaFailure);
        EXPECT_EQ(lib->GetState(), nullptr);
        EXPECT_NE(lib->GetLastError().find(c.error), std::string::npos) << lib->GetLastError();
    }
    EXPECT_TRUE(capture.Contains("Failed to load script [function (]"));
}

TEST(LuaScriptTest, MemoryCapFailsTheScriptNotTheProcess) {
    LogCapture capture;
    const std::string grow = "t = {} for i = 1, 100000 do t[i] = string.rep('x', 1000) .. i end";
    {
        auto lib = NewLib(1024 * 1024);
        EXPECT_EQ(LoadText(*lib, grow), Status::LuaFailure);
        EXPECT_NE(lib->GetLastError().find("Error running script: out of memory error: "), std::string::npos);
        EXPECT_TRUE(capture.Contains("Lua Out Of Memory Error requesting "));
        EXPECT_TRUE(capture.Contains(" bytes used, max of 1048576"));
    }
    // At call time: the call fails, the state stays within its cap and usable.
    auto lib = NewLib(1024 * 1024);
    ASSERT_EQ(LoadText(*lib, "function grow() " + grow + " end function ok() t = nil return true end"),
              Status::Success);
    EXPECT_EQ(CallBool(*lib, "grow", nullptr), Status::LuaFailure);
    EXPECT_LE(lib->GetMemoryUsed(), 1024u * 1024u);
    bool result = false;
    EXPECT_EQ(CallBool(*lib, "ok", &result), Status::Success);
    EXPECT_TRUE(result);

    // Pushing an argument larger than the cap fails the call (no abort outside a
    // protected call) and leaves the stack as it was.
    auto big = MakeShared<LuaArgument>();
    big->kind = LuaArgument::String;
    big->text.assign(2 * 1024 * 1024, 'a');
    EXPECT_EQ(lib->CallFunction("ok", {big}, &result, false), Status::LuaFailure);
    EXPECT_EQ(lua_gettop(lib->GetState()), 0);
    EXPECT_EQ(CallBool(*lib, "ok", &result), Status::Success);
}

TEST(LuaScriptTest, EndlessLoopEndsWithTimeExceeded) {
    FakeClockScope clock(40 * kSecondNs);  // every reading is 40 s after the previous one
    auto lib = NewLib();
    ASSERT_EQ(LoadText(*lib, "function spin() while true do end end function quick() return true end"),
              Status::Success);
    EXPECT_EQ(CallBool(*lib, "spin", nullptr), Status::LuaFailure);
    EXPECT_EQ(lib->GetLastError().rfind("Error calling function: runtime error:  max time was 30 secondsTime Exceeded",
                                         0),
              0u)
        << lib->GetLastError();

    // A call that returns after its deadline fails only when the deadline is checked.
    bool result = false;
    EXPECT_EQ(CallBool(*lib, "quick", &result, true), Status::LuaFailure);
    EXPECT_EQ(lib->GetLastError(), "Lua script exceeded max time of 30 seconds");
    EXPECT_EQ(CallBool(*lib, "quick", &result, false), Status::Success);
}

TEST(LuaScriptTest, DeadlineCountsFromEachCallNotFromTheLoad) {
    FakeClockScope clock(0);
    auto lib = NewLib();
    ASSERT_EQ(LoadText(*lib, "function quick() return true end"), Status::Success);
    gNow += 3600 * kSecondNs;  // an hour after the load
    bool result = false;
    EXPECT_EQ(CallBool(*lib, "quick", &result, true), Status::Success) << lib->GetLastError();
    EXPECT_TRUE(result);
}

TEST(LuaScriptTest, CallFailuresLeaveTheStateUsable) {
    auto lib = NewLib();
    ASSERT_EQ(LoadText(*lib, R"(
        function yes() return true end
        function no() return false end
        function number() return 1 end
        function nothing() end
        function thrower() error(setmetatable({}, {__tostring = function() return 'custom' end})) end
        function tableThrower() error({}) end
    )"),
              Status::Success);
    struct Case {
        const char* name;
        Status status;
        bool result;
        const char* error;
    };
    const Case cases[] = {
        {"missing", Status::LuaFailure, false, "attempt to call a nil value"},
        {"number", Status::LuaFailure, false, nullptr},
        {"nothing", Status::LuaFailure, false, nullptr},
        {"thrower", Status::LuaFailure, false, "runtime error: custom\nstack traceback:"},
        {"tableThrower", Status::LuaFailure, false, "(error object is a table value)"},
        {"yes", Status::Success, true, nullptr},
        {"no", Status::Success, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool result = !c.result;
        EXPECT_EQ(CallBool(*lib, c.name, &result), c.status);
        if (c.status == Status::Success) {
            EXPECT_EQ(result, c.result);
        }
        if (c.error != nullptr) {
            EXPECT_NE(lib->GetLastError().find(c.error), std::string::npos) << lib->GetLastError();
        }
        EXPECT_EQ(lua_gettop(lib->GetState()), 0);
    }
    // Without a result wanted, any return is fine.
    EXPECT_EQ(CallBool(*lib, "number", nullptr), Status::Success);
}

TEST(LuaScriptTest, ArgumentsArriveWithTheirTypes) {
    auto lib = NewLib();
    ASSERT_EQ(LoadText(*lib, R"(
        function check(s, i, n, t, p)
          return s == 'text' and math.type(i) == 'integer' and i == -5 and math.type(n) == 'float' and n == 2.0
             and t.name == 'x' and math.type(t.count) == 'integer' and t.count == 3 and t.ratio == 0.5
             and type(t.ptr) == 'userdata' and type(p) == 'userdata'
        end)"),
              Status::Success);
    int anchor = 0;
    auto arg = [](uint32_t kind) {
        auto a = MakeShared<LuaArgument>();
        a->kind = kind;
        return a;
    };
    auto s = arg(LuaArgument::String);
    s->text = "text";
    auto i = arg(LuaArgument::Integer);
    i->integer = -5;
    auto n = arg(LuaArgument::Number);
    n->number = 2.0;
    auto t = arg(LuaArgument::Table);
    t->stringEntries["name"] = "x";
    t->integerEntries["count"] = 3;
    t->numberEntries["ratio"] = 0.5;
    t->pointerEntries["ptr"] = &anchor;
    auto p = arg(LuaArgument::Pointer);
    p->pointer = &anchor;
    bool result = false;
    EXPECT_EQ(lib->CallFunction("check", {s, i, n, t, p}, &result, false), Status::Success) << lib->GetLastError();
    EXPECT_TRUE(result);

    EXPECT_EQ(lib->CallFunction("check", {arg(9)}, &result, false), Status::InvalidParameter);
    EXPECT_EQ(lib->CallFunction("", {}, &result, false), Status::InvalidParameter);
    EXPECT_EQ(NewLib()->CallFunction("check", {}, &result, false), Status::InvalidState);
    EXPECT_EQ(NewLib()->PrepareCall("check"), Status::UnexpectedFailure);
}

TEST(LuaScriptTest, LlogLogsAndReturnsItsString) {
    LogCapture capture;
    auto lib = NewLib();
    ASSERT_EQ(LoadText(*lib, "function f() return llog('hello from lua') == 'hello from lua' end "
                             "function g() llog({}) return true end"),
              Status::Success);
    bool result = false;
    EXPECT_EQ(CallBool(*lib, "f", &result), Status::Success);
    EXPECT_TRUE(result);
    EXPECT_TRUE(capture.Contains("LUA: hello from lua"));
    EXPECT_EQ(CallBool(*lib, "g", &result), Status::LuaFailure);
    EXPECT_NE(lib->GetLastError().find("bad argument"), std::string::npos) << lib->GetLastError();
}

class CountingHostFunctions : public LuaHostFunctions {
public:
    CountingHostFunctions() {
        functions["answer"] = [](lua_State* state) {
            lua_pushinteger(state, 42);
            return 1;
        };
        functions[""] = functions["answer"];
        functions["broken"] = nullptr;
    }
    void Reset() override { ++resets; }
    int resets = 0;
};

TEST(LuaScriptTest, LoadRegistersHostFunctionsAndRunsOnce) {
    LogCapture capture;
    auto functions = MakeShared<CountingHostFunctions>();
    LuaLib lib(8 * 1024 * 1024, 30, functions);
    const std::string script = "loads = (loads or 0) + 1 function f() return answer() == 42 and loads == 1 end";
    ASSERT_EQ(LoadText(lib, script), Status::Success);
    EXPECT_EQ(lib.GetScriptDigest().size(), 64u);
    EXPECT_EQ(LuaHostFunctions::FromState(lib.GetState()), functions.Get());
    EXPECT_TRUE(capture.Contains("Loaded load script [" + script + "]"));

    // A second load is a no-op: the main chunk does not run again.
    EXPECT_EQ(LoadText(lib, "loads = 100"), Status::Success);
    ASSERT_EQ(lib.PrepareCall("f"), Status::Success);
    EXPECT_EQ(functions->resets, 1);
    bool result = false;
    EXPECT_EQ(lib.ProtectedCall(0, &result, false), Status::Success);
    EXPECT_TRUE(result);
    EXPECT_EQ(lua_gettop(lib.GetState()), 0);

    LuaLib orphan(8 * 1024 * 1024, 30, nullptr);
    EXPECT_EQ(LoadText(orphan, "x = 1"), Status::InvalidState);
}

TEST(LuaScriptTest, InitialStateBecomesTheGlobalState) {
    LogCapture capture;
    auto lib = NewLib();
    // {"n": 7}
    const std::string packed("\x81\xa1n\x07", 4);
    const std::string script = "function f() return state.n == 7 end";
    ASSERT_EQ(lib->Load(script.data(), script.size(), packed), Status::Success);
    bool result = false;
    EXPECT_EQ(CallBool(*lib, "f", &result), Status::Success);
    EXPECT_TRUE(result);

    auto bad = NewLib();
    EXPECT_EQ(bad->Load("x = 1", 5, std::string("\xd4\x01\x00", 3)), Status::ConversionFailure);
    EXPECT_EQ(bad->GetState(), nullptr);
    EXPECT_TRUE(capture.Contains("failed to unpack lua state! dropping it"));
}

}  // namespace
}  // namespace gardelin
