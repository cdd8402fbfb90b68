#include "protection/LuaBoundedLoops.h"

#include <climits>
#include <cstddef>

namespace gardelin::LuaBoundedLoops {
namespace {

// These run as Lua C functions and raise Lua errors (a longjmp): plain data only.

constexpr int kRead = 1;
constexpr int kWrite = 2;
constexpr int kLength = 4;

struct Turns {
    lua_State* state;
    const LuaCallLimit* limit;
    unsigned count;
};

inline void Turn(Turns* turns) {
    if (++turns->count % kTurnsBetweenChecks == 0 && turns->limit->overdue(turns->state)) {
        turns->limit->raise(turns->state);
    }
}

Turns Start(lua_State* state) {
    return Turns{state, static_cast<const LuaCallLimit*>(lua_touserdata(state, lua_upvalueindex(1))), 0};
}

bool HasField(lua_State* state, const char* key, int index) {
    lua_pushstring(state, key);
    return lua_rawget(state, -index) != LUA_TNIL;
}

// A table, or a value whose metatable has the metamethods the operation needs.
void CheckTable(lua_State* state, int argument, int what) {
    if (lua_type(state, argument) == LUA_TTABLE) return;
    int pushed = 1;
    if (lua_getmetatable(state, argument) && (!(what & kRead) || HasField(state, "__index", ++pushed)) &&
        (!(what & kWrite) || HasField(state, "__newindex", ++pushed)) &&
        (!(what & kLength) || HasField(state, "__len", ++pushed))) {
        lua_pop(state, pushed);
    } else {
        luaL_checktype(state, argument, LUA_TTABLE);  // raises the usual error
    }
}

lua_Integer Length(lua_State* state, int argument, int what) {
    CheckTable(state, argument, what | kLength);
    return luaL_len(state, argument);
}

int Repeat(lua_State* state) {
    size_t length = 0;
    size_t separatorLength = 0;
    (void)luaL_checklstring(state, 1, &length);
    const lua_Integer count = luaL_checkinteger(state, 2);
    (void)luaL_optlstring(state, 3, "", &separatorLength);
    if (count <= 0 || length + separatorLength == 0) {  // nothing to copy, however often
        lua_pushliteral(state, "");
        return 1;
    }
    // The library's own size check, raised here so that the error names the script's line.
    if (length + separatorLength < length || length + separatorLength > static_cast<size_t>(INT_MAX) / static_cast<size_t>(count)) {
        return luaL_error(state, "resulting string too large");
    }
    // Anything else allocates the whole result first, so the copies are bounded by memory.
    lua_settop(state, 3);
    lua_pushvalue(state, lua_upvalueindex(2));
    lua_insert(state, 1);
    lua_call(state, 3, 1);
    return 1;
}

int Insert(lua_State* state) {
    Turns turns = Start(state);
    const lua_Integer end = Length(state, 1, kRead | kWrite) + 1;  // the first empty slot
    lua_Integer position = end;
    switch (lua_gettop(state)) {
        case 2:
            break;
        case 3: {
            position = luaL_checkinteger(state, 2);
            luaL_argcheck(state, 1 <= position && position <= end, 2, "position out of bounds");
            for (lua_Integer i = end; i > position; --i) {
                Turn(&turns);
                lua_geti(state, 1, i - 1);
                lua_seti(state, 1, i);
            }
            break;
        }
        default:
            return luaL_error(state, "wrong number of arguments to 'insert'");
    }
    lua_seti(state, 1, position);
    return 0;
}

int Remove(lua_State* state) {
    Turns turns = Start(state);
    const lua_Integer size = Length(state, 1, kRead | kWrite);
    lua_Integer position = luaL_optinteger(state, 2, size);
    if (position != size) {
        luaL_argcheck(state, static_cast<lua_Unsigned>(position) - 1u <= static_cast<lua_Unsigned>(size), 1,
                      "position out of bounds");
    }
    lua_geti(state, 1, position);
    for (; position < size; ++position) {
        Turn(&turns);
        lua_geti(state, 1, position + 1);
        lua_seti(state, 1, position);
    }
    lua_pushnil(state);
    lua_seti(state, 1, position);
    return 1;
}

int Move(lua_State* state) {
    Turns turns = Start(state);
    const lua_Integer first = luaL_checkinteger(state, 2);
    const lua_Integer last = luaL_checkinteger(state, 3);
    const lua_Integer target = luaL_checkinteger(state, 4);
    const int destination = !lua_isnoneornil(state, 5) ? 5 : 1;
    CheckTable(state, 1, kRead);
    CheckTable(state, destination, kWrite);
    if (last >= first) {
        luaL_argcheck(state, first > 0 || last < LUA_MAXINTEGER + first, 3, "too many elements to move");
        const lua_Integer count = last - first + 1;
        luaL_argcheck(state, target <= LUA_MAXINTEGER - count + 1, 4, "destination wrap around");
        if (target > last || target <= first || (destination != 1 && !lua_compare(state, 1, destination, LUA_OPEQ))) {
            for (lua_Integer i = 0; i < count; ++i) {
                Turn(&turns);
                lua_geti(state, 1, first + i);
                lua_seti(state, destination, target + i);
            }
        } else {  // overlapping, moving up: from the end
            for (lua_Integer i = count - 1; i >= 0; --i) {
                Turn(&turns);
                lua_geti(state, 1, first + i);
                lua_seti(state, destination, target + i);
            }
        }
    }
    lua_pushvalue(state, destination);
    return 1;
}

// The default order of table.sort, as a function: each comparison is then a call, which the
// deadline's call hook sees. The library's own comparison runs inside one C call, and
// sorting a table as large as the memory cap allows takes about a second.
int LessThan(lua_State* state) {
    lua_pushboolean(state, lua_compare(state, 1, 2, LUA_OPLT));
    return 1;
}

int Sort(lua_State* state) {
    CheckTable(state, 1, kRead | kWrite | kLength);
    if (lua_isnoneornil(state, 2)) {
        lua_settop(state, 1);
        lua_pushcfunction(state, &LessThan);
    } else {
        lua_settop(state, 2);  // the library checks the order function itself
    }
    lua_pushvalue(state, lua_upvalueindex(2));
    lua_insert(state, 1);
    lua_call(state, 2, 0);
    return 0;
}

void Replace(lua_State* state, const char* library, const char* name, lua_CFunction function,
             const LuaCallLimit* limit, bool keepOriginal) {
    lua_getglobal(state, library);
    lua_pushlightuserdata(state, const_cast<LuaCallLimit*>(limit));
    int upvalues = 1;
    if (keepOriginal) {
        lua_getfield(state, -2, name);
        ++upvalues;
    }
    lua_pushcclosure(state, function, upvalues);
    lua_setfield(state, -2, name);
    lua_pop(state, 1);
}

}  // namespace

void Install(lua_State* state, const LuaCallLimit* limit) {
    Replace(state, "string", "rep", &Repeat, limit, true);
    Replace(state, "table", "insert", &Insert, limit, false);
    Replace(state, "table", "remove", &Remove, limit, false);
    Replace(state, "table", "move", &Move, limit, false);
    Replace(state, "table", "sort", &Sort, limit, true);
}

}  // namespace gardelin::LuaBoundedLoops
