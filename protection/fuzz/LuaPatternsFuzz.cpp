// Differential fuzzing of the sandbox's bounded pattern functions: the same call goes through
// our find, match, gmatch and gsub and through the system Lua 5.3 library's, and any
// difference in results or error texts aborts. The ReplayCorpus entry runs the committed
// corpus the same way, so a matcher change that shifts one result fails the test run.
//
// Every call of ours ends (with its result, a Lua error, or at the latest with a one-second
// limit) and leaves the stack balanced. The library's matcher has no limit, so it is asked
// only where its backtracking stays small: a short source and at most three repeats in the
// pattern. A call either side refuses as too complex (its recursion bound) is not compared.
//
// Input: byte 0 picks the function (bits 0-1: find, match, gmatch, gsub), the replacement of
// gsub (bit 2: "<%0>" or "[%1]") and the start position of find and match (bits 3-4: 1, 2,
// -1, 0); byte 1 gives the pattern's length; then the pattern; the rest is the source.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <lua5.3/lua.hpp>

#include "protection/LuaPatterns.h"

namespace {

constexpr char kScript[] = R"(
  local find, match, gmatch, gsub, pack, concat = string.find, string.match, string.gmatch,
      string.gsub, table.pack, table.concat
  local function text(values)
    local out = {}
    for i = 1, values.n do out[i] = type(values[i]) .. ':' .. tostring(values[i]) end
    return concat(out, '|')
  end
  function run(kind, s, p, init, replacement)
    if kind == 0 then return text(pack(find(s, p, init)))
    elseif kind == 1 then return text(pack(match(s, p, init)))
    elseif kind == 2 then
      local out, n = {}, 0
      for a, b, c in gmatch(s, p) do
        n = n + 1
        out[n] = text(pack(a, b, c))
        if n == 200 then break end
      end
      return concat(out, '\n')
    else return text(pack(gsub(s, p, replacement))) end
  end)";

using Clock = std::chrono::steady_clock;
Clock::time_point g_deadline;
bool g_hitLimit = false;

bool Overdue(lua_State*) {
    if (Clock::now() < g_deadline) return false;
    g_hitLimit = true;
    return true;
}

int Raise(lua_State* state) { return luaL_error(state, "pattern call over its time limit"); }

const gardelin::LuaCallLimit kLimit{&Overdue, &Raise};

lua_State* MakeState(bool ours) {
    lua_State* state = luaL_newstate();
    if (state == nullptr) std::abort();
    luaL_openlibs(state);
    if (ours) {
        lua_getglobal(state, "string");
        gardelin::LuaPatterns::Install(state, -1, &kLimit);
        lua_pop(state, 1);
    }
    if (luaL_dostring(state, kScript) != LUA_OK) std::abort();
    return state;
}

// "ok:<results>" or "error:<message>".
std::string Call(lua_State* state, int kind, const std::string& source, const std::string& pattern,
                 lua_Integer init, const char* replacement) {
    lua_getglobal(state, "run");
    lua_pushinteger(state, kind);
    lua_pushlstring(state, source.data(), source.size());
    lua_pushlstring(state, pattern.data(), pattern.size());
    lua_pushinteger(state, init);
    lua_pushstring(state, replacement);
    const int status = lua_pcall(state, 5, 1, 0);
    size_t length = 0;
    const char* text = lua_tolstring(state, -1, &length);
    std::string result = status == LUA_OK ? "ok:" : "error:";
    if (text != nullptr) result.append(text, length);
    lua_pop(state, 1);
    if (lua_gettop(state) != 0) std::abort();
    return result;
}

bool CheapForTheLibrary(const std::string& source, const std::string& pattern) {
    if (source.size() > 96) return false;
    int repeats = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%') {
            ++i;
            continue;
        }
        if (pattern[i] == '*' || pattern[i] == '-' || pattern[i] == '+' || pattern[i] == '?') ++repeats;
    }
    return repeats <= 3;
}

bool TooComplex(const std::string& result) { return result.find("too complex") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static lua_State* ours = MakeState(true);
    static lua_State* library = MakeState(false);
    const int kind = data[0] & 3;
    const char* replacement = (data[0] & 4) != 0 ? "[%1]" : "<%0>";
    static constexpr lua_Integer kInits[] = {1, 2, -1, 0};
    const lua_Integer init = kInits[(data[0] >> 3) & 3];
    const size_t patternLength = data[1] < size - 2 ? data[1] : size - 2;
    const std::string pattern(reinterpret_cast<const char*>(data) + 2, patternLength);
    const std::string source(reinterpret_cast<const char*>(data) + 2 + patternLength, size - 2 - patternLength);

    g_hitLimit = false;
    g_deadline = Clock::now() + std::chrono::seconds(1);
    const std::string mine = Call(ours, kind, source, pattern, init, replacement);
    if (g_hitLimit || !CheapForTheLibrary(source, pattern)) return 0;
    const std::string theirs = Call(library, kind, source, pattern, init, replacement);
    if (TooComplex(mine) || TooComplex(theirs)) return 0;
    if (mine != theirs) {
        std::fprintf(stderr, "pattern functions differ (kind %d, init %lld)\n  ours:    %s\n  library: %s\n", kind,
                     static_cast<long long>(init), mine.c_str(), theirs.c_str());
        std::abort();
    }
    return 0;
}
