// LuaBoundedLoops: the library functions of the script sandbox whose loop runs as often as
// a script asks without running any instruction or call the hook could stop, in versions
// that ask the caller's deadline while they loop.
//
// string.rep of an empty string and separator copies nothing n times (math.maxinteger times
// if asked); table.insert and table.remove shift as many slots as a __len metamethod claims;
// table.move copies any range it is given. table.sort keeps the library's sort but always
// with an order function, so that every comparison is a call the deadline's hook sees.
// Results, argument checks and error texts are those of the Lua 5.3 library (but for
// table.sort's own argument errors past the first, which name the function '?').
//
// Threads: as the interpreter state they are registered in (one thread at a time).
#pragma once

#include <lua5.3/lua.hpp>

#include "protection/LuaPatterns.h"

namespace gardelin::LuaBoundedLoops {

// Loop turns between two questions to the limit.
inline constexpr unsigned kTurnsBetweenChecks = 1024;

// Replaces string.rep, table.insert, table.remove, table.move and table.sort (the string and table
// libraries must be globals already). `limit` must outlive the state.
void Install(lua_State* state, const LuaCallLimit* limit);

}  // namespace gardelin::LuaBoundedLoops
