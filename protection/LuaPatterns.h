// LuaPatterns: the string library's pattern functions (find, match, gmatch, gsub) for the
// script sandbox, with the matching itself under the caller's deadline.
//
// The interpreter's own matcher backtracks inside one C call, where no instruction hook
// ever runs: a pattern such as '.-.-.-b' over a few thousand bytes keeps it busy for
// minutes. These functions keep the Lua 5.3 pattern language and results (classes, sets,
// anchors, captures, position captures, %b, %f, back-references, the same error texts) and
// count the matcher's steps; every few thousand steps they ask the limit whether the call is
// overdue and, when it is, let the limit raise the script's error. Plain searches use a
// linear-time search, so they need no count.
//
// Threads: as the interpreter state they are registered in (one thread at a time).
#pragma once

#include <lua5.3/lua.hpp>

namespace gardelin {

// What the bounded library functions (these and LuaBoundedLoops.h) ask while they work.
// Both are called on the calling state; `raise` does not return (it raises a Lua error).
struct LuaCallLimit {
    bool (*overdue)(lua_State* state);
    int (*raise)(lua_State* state);
};

namespace LuaPatterns {

// Matcher steps between two questions to the limit.
inline constexpr unsigned kStepsBetweenChecks = 1024;

// Replaces find, match, gmatch and gsub in the table at `tableIndex` (the string library,
// which is also what string values index) by the bounded versions. `limit` must outlive
// the state.
void Install(lua_State* state, int tableIndex, const LuaCallLimit* limit);

}  // namespace LuaPatterns

}  // namespace gardelin
