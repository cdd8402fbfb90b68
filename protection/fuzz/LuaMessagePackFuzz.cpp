// Fuzzes the unpacking of MessagePack bytes into a sandboxed interpreter, and the packing
// of whatever came out: no crash, no read outside the bytes, the interpreter's memory cap
// holds, and the stack is left balanced either way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/SharedHandle.h"
#include "protection/LuaMessagePack.h"
#include "protection/LuaScript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint32_t kCap = 8 * 1024 * 1024;
    gardelin::LuaLib lib(kCap, 30, gardelin::MakeShared<gardelin::LuaHostFunctions>());
    if (lib.Load("", 0, {}) != gardelin::Status::Success) std::abort();
    lua_State* state = lib.GetState();
    lua_pushlstring(state, reinterpret_cast<const char*>(data), size);
    const bool unpacked = gardelin::LuaMsgpack::Unpack(state);
    if (lua_gettop(state) != (unpacked ? 2 : 1)) std::abort();
    if (unpacked) {
        const bool packed = gardelin::LuaMsgpack::Pack(state);
        if (lua_gettop(state) != (packed ? 2 : 1)) std::abort();
        if (packed && lua_type(state, -1) != LUA_TSTRING) std::abort();
    }
    if (lib.GetMemoryUsed() > kCap) std::abort();
    return 0;
}
