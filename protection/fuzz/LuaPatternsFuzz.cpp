// Fuzzes the sandbox's bounded pattern functions with script-chosen sources and patterns:
// no crash, no read outside either string, every call ends (with its result or a Lua error,
// at the latest with the deadline's), and the stack is left balanced.
//
// Input: one byte choosing find, match, gmatch or gsub; one byte giving the pattern's length;
// the pattern; the rest is the source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/SharedHandle.h"
#include "protection/LuaScript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static constexpr char kScript[] = R"(
        function run(kind, s, p)
          if kind == 0 then string.find(s, p)
          elseif kind == 1 then string.match(s, p)
          elseif kind == 2 then for _ in string.gmatch(s, p) do end
          else string.gsub(s, p, '<%0>') end
          return true
        end)";
    constexpr uint32_t kCap = 8 * 1024 * 1024;
    gardelin::LuaLib lib(kCap, 1, gardelin::MakeShared<gardelin::LuaHostFunctions>());
    if (lib.Load(kScript, sizeof(kScript) - 1, {}) != gardelin::Status::Success) std::abort();
    const size_t patternLength = data[1] < size - 2 ? data[1] : size - 2;
    auto argument = [](uint32_t kind) {
        auto made = gardelin::MakeShared<gardelin::LuaArgument>();
        made->kind = kind;
        return made;
    };
    auto kind = argument(gardelin::LuaArgument::Integer);
    kind->integer = data[0] % 4;
    auto source = argument(gardelin::LuaArgument::String);
    source->text.assign(reinterpret_cast<const char*>(data) + 2 + patternLength, size - 2 - patternLength);
    auto pattern = argument(gardelin::LuaArgument::String);
    pattern->text.assign(reinterpret_cast<const char*>(data) + 2, patternLength);
    bool result = false;
    const gardelin::Status status = lib.CallFunction("run", {kind, source, pattern}, &result, false);
    if (status != gardelin::Status::Success && status != gardelin::Status::LuaFailure) std::abort();
    if (lua_gettop(lib.GetState()) != 0) std::abort();
    if (lib.GetMemoryUsed() > kCap) std::abort();
    return 0;
}
