// LuaMsgpack: Lua values on an interpreter's stack <-> MessagePack bytes.
//
// Packing writes every value in its smallest form: booleans, integers (negative ones as
// signed kinds, the others as unsigned kinds), floats as float 64, strings as str; a table
// whose traversal yields exactly the keys 1, 2, 3, ... in that order is an array, any
// other table (the empty one too) a map. Functions, userdata, threads and nil pack as nil,
// and so does a table nested 20 or more levels deep. Only raw accesses are made, so no
// script code (metamethods) runs while packing.
//
// Unpacking reads one object and builds the matching value; extension types are refused,
// strings and binaries become strings, uint 64 keeps its 64 bits in a Lua integer. A map or
// an array whose data ends early keeps the entries read so far.
//
// Both are bounded, since the data comes from a script or from outside: at most
// kMaxObjectBytes of MessagePack, kMaxNodes values (keys count as values) and, when
// unpacking, kMaxUnpackDepth levels of nesting; announced container sizes are never
// pre-allocated beyond what the remaining bytes can hold. Every byte they allocate comes
// from the interpreter's own allocator and counts against its memory cap. Both run their
// work inside a protected call of their own, so running out of the interpreter's memory
// is a failure (false), never an abort, and the stack is left balanced on failure.
//
// Threads: they run on the thread that owns the interpreter state.
#pragma once

#include <lua5.3/lua.hpp>

#include <cstddef>

namespace gardelin::LuaMsgpack {

inline constexpr int kMaxPackDepth = 20;
inline constexpr int kMaxUnpackDepth = 32;
inline constexpr size_t kMaxObjectBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxNodes = 100000;

// Packs the value at the top of the stack, removes it and pushes the packed bytes as one
// string. False (value removed, nothing pushed) on any failure, which is logged.
bool Pack(lua_State* state);

// Reads one MessagePack object from the string at the top of the stack and pushes the
// corresponding value above it. False (nothing pushed, the string stays) on any failure,
// which is logged.
bool Unpack(lua_State* state);

}  // namespace gardelin::LuaMsgpack
