#include "protection/LuaScript.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/LogCapture.h"
#include "foundation/testing/Wait.h"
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
    auto lib = NewLib();
    ASSERT_EQ(LoadText(*lib, "function spin() while true do end end function quick() return true end"),
              Status::Success);
    {
        FakeClockScope clock(40 * kSecondNs);  // every reading is 40 s after the previous one
        EXPECT_EQ(CallBool(*lib, "spin", nullptr), Status::LuaFailure);
        EXPECT_EQ(
            lib->GetLastError().rfind("Error calling function: runtime error:  max time was 30 secondsTime Exceeded", 0),
            0u)
            << lib->GetLastError();
    }
    {
        // A call that returns after its deadline fails only when the deadline is checked (the
        // hook reads the clock once, as `quick` starts: 20 s in, then 40 s at the end).
        FakeClockScope clock(20 * kSecondNs);
        bool result = false;
        EXPECT_EQ(CallBool(*lib, "quick", &result, true), Status::LuaFailure);
        EXPECT_EQ(lib->GetLastError(), "Lua script exceeded max time of 30 seconds");
        EXPECT_EQ(CallBool(*lib, "quick", &result, false), Status::Success);
    }
}

// A script must not keep a call, and the Lua lock, long past the limit: pcall can catch the
// hook's error and go on, an xpcall handler can run with the hook off, and the pattern
// matcher and some library loops run inside one C call where the hook never fires (a
// '.-.-.-b' search of 3,000 bytes can run for minutes). Each of these must end with "Time
// Exceeded" soon after a one-second limit, and leave the state usable.
TEST(LuaScriptTest, HostileScriptsEndAtTheirDeadline) {
    struct Case {
        const char* what;
        const char* body;
    };
    struct Outcome {
        Status status = Status::UnexpectedFailure;
        std::string error;
        std::chrono::steady_clock::duration took{};
        bool usableAfter = false;
    };
    const Case cases[] = {
        {"pcall-wrapped endless loop", "while true do pcall(function() while true do end end) end"},
        {"pcall of pcall", "while true do pcall(pcall, function() while true do end end) end"},
        {"xpcall whose handler loops", "while true do xpcall(error, function() while true do end end) end"},
        {"xpcall where both loop", "xpcall(function() while true do end end, function() while true do end end)"},
        {"error object whose __tostring loops",
         "error(setmetatable({}, {__tostring = function() while true do end end}))"},
        {"pathological find", "string.find(string.rep('a', 3000), '.-.-.-b')"},
        {"pathological match", "('a'):rep(3000):match('.-.-.-b')"},
        {"pathological gmatch", "for _ in string.gmatch(string.rep('a', 3000), '.-.-.-b') do end"},
        {"pathological gsub", "string.gsub(string.rep('a', 3000), '.-.-.-b', '')"},
        {"a set as long as the source", "string.find(string.rep('a', 1e6), '[' .. string.rep('b', 1e6) .. ']')"},
        {"a back-reference as long as the source", "string.find(string.rep('a', 1e6), '(.*)%1b')"},
        {"gsub whose function loops under pcall",
         "string.gsub('abc', '.', function() while true do pcall(string.rep, 'x', 10) end end)"},
        {"empty string repeated forever, in a loop", "while true do string.rep('', math.maxinteger) end"},
        {"table.move over the whole integer range", "table.move({}, 1, math.maxinteger - 1, 2)"},
        {"table.insert behind a huge __len",
         "table.insert(setmetatable({}, {__len = function() return math.maxinteger - 1 end}), 1, 'x')"},
        {"table.remove behind a huge __len",
         "table.remove(setmetatable({}, {__len = function() return math.maxinteger - 1 end}), 1)"},
    };
    // One interpreter per case, all at once: the whole table takes about one limit.
    std::vector<Outcome> outcomes(std::size(cases));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(cases); ++i) {
        threads.emplace_back([&c = cases[i], &o = outcomes[i]] {
            auto lib = NewLib(8 * 1024 * 1024, 1);
            if (LoadText(*lib, std::string("function hostile() ") + c.body +
                                   " return true end function quick() return true end") != Status::Success) {
                o.error = "load: " + lib->GetLastError();
                return;
            }
            const auto start = std::chrono::steady_clock::now();
            o.status = lib->CallFunction("hostile", {}, nullptr, false);
            o.took = std::chrono::steady_clock::now() - start;
            o.error = lib->GetLastError();
            bool result = false;
            o.usableAfter = lib->CallFunction("quick", {}, &result, true) == Status::Success && result;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const Outcome& o = outcomes[i];
        EXPECT_EQ(o.status, Status::LuaFailure);
        EXPECT_NE(o.error.find("max time was 1 secondsTime Exceeded"), std::string::npos) << o.error;
        // The limit is 1 s; the bound is loose on purpose (sanitizers, a busy machine).
        EXPECT_LT(o.took, std::chrono::seconds(10));
        EXPECT_TRUE(o.usableAfter);
    }
}

// What the sandbox's own versions of the pattern functions, string.rep and the table shifts
// answer must be what the Lua library answers: each expression runs in the sandbox and in a
// plain interpreter with the standard libraries, and the results (or errors) must agree.
TEST(LuaScriptTest, BoundedLibraryFunctionsAnswerAsTheLuaLibrary) {
    static constexpr char kHelpers[] = R"(
        function show(...)
          local parts = {}
          for i = 1, select('#', ...) do
            local v = select(i, ...)
            parts[#parts + 1] = type(v) .. ':' .. tostring(v)
          end
          return table.concat(parts, ',')
        end
        function eval(code)
          local chunk, problem = load(code)
          if not chunk then out = 'load:' .. problem return true end
          out = show(pcall(chunk))
          return true
        end)";
    const char* const expressions[] = {
        // find: plain, special-free, positions, anchors, captures
        "return string.find('hello world', 'o w')",
        "return ('hello'):find('l')",
        "return string.find('abc', 'b', -1)",
        "return string.find('abc', '', 4)",
        "return string.find('abc', '', 10)",
        "return string.find('a+b', '+', 1, true)",
        "return string.find('a.b', '.', 2)",
        "return string.find('abc', '^b')",
        "return string.find('key=val', '(%w+)=(%w+)')",
        "return string.find('a\0b', '\0b')",
        "return string.find('a\0b', '%z')",
        // match: classes, sets, repetitions, balance, frontier, back-references
        "return string.match('  trim me  ', '^%s*(.-)%s*$')",
        "return string.match('hello', '()ll()')",
        "return string.match('f(a(b)c)d', '%b()')",
        "return string.match('THE (quick) fox', '%f[%a]%a+', 5)",
        "return string.match('abcabc', '(a)(b)(c)%1%2%3')",
        "return string.match('aaab', 'a-b'), string.match('b', 'a?b'), string.match('aab', 'a+b')",
        "return string.match('x]y', '[]]'), string.match('a-z', '[a%-z]+'), string.match('^x', '^^x')",
        "return string.match('a$b', 'a$b'), string.match('abc', 'c$'), string.match('abc', 'b$')",
        "return string.match('Tab\tEnd', '[%u%c]+'), string.match('x1_Y', '[^%d_]+$')",
        "return string.match('1.5e10', '^[+-]?%d+%.?%d*[eE]?%d*$'), string.match('0x1F', '%x+', 3)",
        "return string.match('hello', '(h)(e)(l)(l)(o)')",
        // pattern errors
        "return string.match('a', '(')",
        "return string.match('a', ')')",
        "return string.match('a', '%')",
        "return string.match('a', '%1')",
        "return string.match('a', '[a')",
        "return string.find('a', '%b')",
        "return string.find('a', '%fx')",
        "return string.match(string.rep('a', 40), string.rep('(a)', 33))",
        "return string.match(string.rep('a', 300), string.rep('a?', 300))",
        "return string.find(nil, 'x')",
        // gmatch: captures, empty matches, a caret that is no anchor
        "local t = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do t[#t + 1] = k .. v end "
        "return table.concat(t, ';')",
        "local t = {} for w in string.gmatch('one two', '%a*') do t[#t + 1] = '<' .. w .. '>' end "
        "return table.concat(t)",
        "local t = {} for w in string.gmatch('^a^a', '^a') do t[#t + 1] = w end return #t",
        // gsub: strings, captures, tables, functions, limits, anchors, errors
        "return string.gsub('hello world', 'o', '0')",
        "return string.gsub('hello world', '(%w+)', '<%1>')",
        "return string.gsub('hello', '', '-')",
        "return string.gsub('abc', '%w', '%0%0%%')",
        "return string.gsub('abc', 'x*', '-')",
        "return string.gsub('hello world', '%w+', {hello = 'HI', world = false})",
        "return string.gsub('hello world', '%w+', function(w) return w:upper() end)",
        "return string.gsub('abc', '%w', function() return nil end)",
        "return string.gsub('abc', 'b', 5)",
        "return string.gsub('aaa', 'a', 'b', 2)",
        "return string.gsub('abc', '^a', 'x')",
        "return string.gsub('abc', '()', '%1')",
        "return string.gsub('abc', '%w', '%2')",
        "return string.gsub('abc', '%w', '%x')",
        "return string.gsub('abc', '%w', 'x%')",
        "return string.gsub('abc', '%w', function() return {} end)",
        "return string.gsub('abc', '%w', true)",
        // string.rep
        "return string.rep('ab', 3, ','), string.rep('', 5), string.rep('x', 0), string.rep('', 3, '')",
        "return string.rep('a', 2^40)",
        "return string.rep()",
        // table.insert / remove / move
        "local t = {1, 2, 3} table.insert(t, 2, 9) table.insert(t, 7) return table.concat(t, ',')",
        "return table.insert({1}, 5, 1)",
        "return table.insert({}, 1, 2, 3)",
        "return table.insert(1, 2)",
        "local t = {1, 2, 3} local r = table.remove(t, 1) return r, table.concat(t, ','), table.remove({})",
        "return table.remove({1}, 5)",
        "return table.concat(table.move({1, 2, 3}, 1, 3, 2), ',')",
        "return table.concat(table.move({1, 2, 3}, 2, 3, 1), ',')",
        "return table.concat(table.move({1, 2, 3}, 1, 3, 3, {}), ',', 3, 5)",
        "return table.move({}, 1, math.maxinteger, 2)",
        "return table.move({}, -1, math.maxinteger, 2)",
        // table.sort
        "local t = {3, 1, 2, 5, 4} table.sort(t) return table.concat(t, ',')",
        "local t = {'b', 'c', 'a'} table.sort(t, function(a, b) return a > b end) return table.concat(t, ',')",
        "return table.sort({}, 5)",
        "return table.sort({1, 'a'})",
        "return table.sort(nil)",
    };

    lua_State* plain = luaL_newstate();
    luaL_openlibs(plain);
    ASSERT_EQ(luaL_dostring(plain, kHelpers), LUA_OK);
    auto lib = NewLib();
    ASSERT_EQ(LoadText(*lib, kHelpers), Status::Success);
    auto evaluate = [](lua_State* state, const char* code) {
        lua_getglobal(state, "eval");
        lua_pushstring(state, code);
        lua_call(state, 1, 1);
        lua_pop(state, 1);
        lua_getglobal(state, "out");
        std::string out = lua_tostring(state, -1) != nullptr ? lua_tostring(state, -1) : "(none)";
        lua_pop(state, 1);
        return out;
    };
    for (const char* code : expressions) {
        SCOPED_TRACE(code);
        auto argument = MakeShared<LuaArgument>();
        argument->text = code;
        ASSERT_EQ(lib->CallFunction("eval", {argument}, nullptr, false), Status::Success) << lib->GetLastError();
        lua_getglobal(lib->GetState(), "out");
        const std::string ours = lua_tostring(lib->GetState(), -1) != nullptr ? lua_tostring(lib->GetState(), -1) : "";
        lua_pop(lib->GetState(), 1);
        EXPECT_EQ(ours, evaluate(plain, code));
    }
    lua_close(plain);
}

// print stays in the base library but writes to the agent's log, never to its standard output.
TEST(LuaScriptTest, PrintWritesToTheLogWithTheScriptName) {
    LogCapture capture(Logging::Debug);
    auto lib = NewLib();
    lib->SetName("detector 1.2");
    ASSERT_EQ(LoadText(*lib, "function f() print('a', 1, nil, true) print() return true end"), Status::Success);
    ::testing::internal::CaptureStdout();
    bool result = false;
    EXPECT_EQ(CallBool(*lib, "f", &result), Status::Success) << lib->GetLastError();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(capture.Contains("LUA print [detector 1.2]: a\t1\tnil\ttrue"));
}

// Another thread can end a running call at once through the cancel flag (protection stopping).
TEST(LuaScriptTest, CancelFlagEndsTheRunningCall) {
    LogCapture capture;
    std::atomic<bool> cancel{false};
    auto lib = NewLib();  // 30 s limit
    lib->SetCancelFlag(&cancel);
    ASSERT_EQ(LoadText(*lib, "function spin() llog('spinning') while true do end end function quick() return true end"),
              Status::Success);
    Status status = Status::UnexpectedFailure;
    std::thread caller([&] { status = lib->CallFunction("spin", {}, nullptr, false); });
    ASSERT_TRUE(testing::Eventually([&] { return capture.Contains("LUA: spinning"); }));
    const auto start = std::chrono::steady_clock::now();
    cancel = true;
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(status, Status::LuaFailure);
    EXPECT_NE(lib->GetLastError().find("runtime error: Canceled"), std::string::npos) << lib->GetLastError();
    // While the flag stays up every call fails; once it is down the state works again.
    bool result = false;
    EXPECT_EQ(lib->CallFunction("quick", {}, &result, false), Status::LuaFailure);
    cancel = false;
    EXPECT_EQ(lib->CallFunction("quick", {}, &result, false), Status::Success);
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
