#include "protection/LuaMessagePack.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/testing/LogCapture.h"
#include "protection/LuaScript.h"

namespace gardelin {
namespace {

using testing::LogCapture;

// A loaded, empty sandboxed interpreter to pack and unpack on.
class LuaMessagePackTest : public ::testing::Test {
protected:
    void Open(uint32_t memoryMaximum = 16 * 1024 * 1024) {
        lib_ = MakeShared<LuaLib>(memoryMaximum, 30, MakeShared<LuaHostFunctions>());
        ASSERT_EQ(lib_->Load("", 0, std::string_view()), Status::Success);
        state_ = lib_->GetState();
    }
    void SetUp() override { Open(); }

    // Evaluates `expression` and pushes its value.
    void Push(const std::string& expression) {
        ASSERT_EQ(luaL_loadstring(state_, ("return " + expression).c_str()), LUA_OK);
        ASSERT_EQ(lua_pcall(state_, 0, 1, 0), LUA_OK) << lua_tostring(state_, -1);
    }

    // Packs the value of `expression`; "" when packing fails.
    std::string PackOf(const std::string& expression) {
        Push(expression);
        const int top = lua_gettop(state_);
        if (!LuaMsgpack::Pack(state_)) {
            EXPECT_EQ(lua_gettop(state_), top - 1);
            return "";
        }
        EXPECT_EQ(lua_gettop(state_), top);
        size_t length = 0;
        const char* bytes = lua_tolstring(state_, -1, &length);
        std::string packed(bytes, length);
        lua_pop(state_, 1);
        return packed;
    }

    // Unpacks `bytes`, leaving the value on the stack (above the string) on success.
    bool UnpackOf(const std::string& bytes) {
        lua_pushlstring(state_, bytes.data(), bytes.size());
        const int top = lua_gettop(state_);
        const bool ok = LuaMsgpack::Unpack(state_);
        EXPECT_EQ(lua_gettop(state_), ok ? top + 1 : top);
        return ok;
    }

    // Runs `check` (a function body with the unpacked value as `v`) on the value at the top.
    bool Holds(const std::string& check) {
        EXPECT_EQ(luaL_loadstring(state_, ("local v = ... " + check).c_str()), LUA_OK);
        lua_insert(state_, -2);
        EXPECT_EQ(lua_pcall(state_, 1, 1, 0), LUA_OK) << lua_tostring(state_, -1);
        const bool result = lua_toboolean(state_, -1) != 0;
        lua_settop(state_, 0);
        return result;
    }

    SharedHandle<LuaLib> lib_;
    lua_State* state_ = nullptr;
};

std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) bytes.push_back(static_cast<char>(v));
    return bytes;
}

std::string Nested(int tables) {
    std::string expression = "{}";
    for (int i = 1; i < tables; ++i) expression = "{" + expression + "}";
    return expression;
}

TEST_F(LuaMessagePackTest, PacksInTheSmallestForm) {
    struct Case {
        std::string expression;
        std::string packed;
    };
    const Case cases[] = {
        {"{}", Bytes({0x80})},
        {"{1, 2, 3}", Bytes({0x93, 0x01, 0x02, 0x03})},
        {"-1", Bytes({0xff})},
        {"200", Bytes({0xcc, 0xc8})},
        {"-200", Bytes({0xd1, 0xff, 0x38})},
        {"1.5", Bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0})},
        {"true", Bytes({0xc3})},
        {"{print}", Bytes({0x91, 0xc0})},
        {"'abc'", Bytes({0xa3, 'a', 'b', 'c'})},
        {"string.rep('z', 40)", Bytes({0xd9, 40}) + std::string(40, 'z')},
        {"{[2] = 1}", Bytes({0x81, 0x02, 0x01})},
        // Twenty tables nest fully; the twenty-first becomes nil.
        {Nested(20), std::string(19, '\x91') + Bytes({0x80})},
        {Nested(21), std::string(20, '\x91') + Bytes({0xc0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(PackOf(c.expression), c.packed);
    }
    // An array with one more string key is a map of four pairs.
    const std::string mixed = PackOf("{1, 2, 3, name = 'x'}");
    ASSERT_FALSE(mixed.empty());
    EXPECT_EQ(static_cast<uint8_t>(mixed[0]), 0x84);
}

TEST_F(LuaMessagePackTest, RoundTripKeepsValues) {
    const std::string packed = PackOf("{a = {1, 2.5, 'x'}, [7] = true, [-3] = {b = false}, big = math.maxinteger}");
    ASSERT_FALSE(packed.empty());
    ASSERT_TRUE(UnpackOf(packed));
    EXPECT_TRUE(Holds("return v.a[1] == 1 and math.type(v.a[1]) == 'integer' and v.a[2] == 2.5 and v.a[3] == 'x' "
                      "and v[7] == true and v[-3].b == false and v.big == math.maxinteger"));
}

TEST_F(LuaMessagePackTest, UnpacksTheSpecialCases) {
    LogCapture capture;
    // A map announcing three pairs whose data stops after two keeps the two.
    ASSERT_TRUE(UnpackOf(Bytes({0x83, 0xa1, 'a', 0x01, 0xa1, 'b', 0x02})));
    EXPECT_TRUE(Holds("local n = 0 for _ in pairs(v) do n = n + 1 end return n == 2 and v.a == 1 and v.b == 2"));
    // The same map whose third value is an extension fails.
    EXPECT_FALSE(UnpackOf(Bytes({0x83, 0xa1, 'a', 0x01, 0xa1, 'b', 0x02, 0xa1, 'c', 0xd4, 0x01, 0x00})));
    EXPECT_TRUE(capture.Contains("Failed to unpack value correctly"));
    lua_settop(state_, 0);
    // uint 64 of 2^63 keeps its bits: the most negative integer.
    ASSERT_TRUE(UnpackOf(Bytes({0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_TRUE(Holds("return v == math.mininteger"));
    // A str 8 announcing 10 bytes with 5 left.
    EXPECT_FALSE(UnpackOf(Bytes({0xd9, 0x0a, 'a', 'b', 'c', 'd', 'e'})));
    EXPECT_TRUE(capture.Contains("(Too big)"));
    lua_settop(state_, 0);
    // An array cut short keeps its elements; float 32 and binaries are read too.
    ASSERT_TRUE(UnpackOf(Bytes({0x93, 0xca, 0x3f, 0xc0, 0x00, 0x00, 0xc4, 0x02, 'h', 'i'})));
    EXPECT_TRUE(Holds("return #v == 2 and v[1] == 1.5 and v[2] == 'hi'"));
    // Empty input, a nil key and the invalid marker are refused.
    for (const std::string& bad : {std::string(), Bytes({0x81, 0xc0, 0x01}), Bytes({0xc1})}) {
        EXPECT_FALSE(UnpackOf(bad));
        lua_settop(state_, 0);
    }
}

TEST_F(LuaMessagePackTest, AnnouncedSizesAndNestingAreBounded) {
    // Containers announcing 2^32 - 1 entries over a few bytes allocate for what is there.
    const uint32_t before = lib_->GetMemoryUsed();
    for (const std::string& huge : {Bytes({0xdf, 0xff, 0xff, 0xff, 0xff, 0xa1, 'k', 0x01}),
                                    Bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02})}) {
        ASSERT_TRUE(UnpackOf(huge));
        EXPECT_LT(lib_->GetMemoryUsed(), before + 64 * 1024);
        lua_settop(state_, 0);
    }
    ASSERT_TRUE(UnpackOf(std::string(LuaMsgpack::kMaxUnpackDepth, '\x91') + Bytes({0x01})));
    lua_settop(state_, 0);
    EXPECT_FALSE(UnpackOf(std::string(LuaMsgpack::kMaxUnpackDepth + 1, '\x91') + Bytes({0x01})));
    lua_settop(state_, 0);
}

TEST_F(LuaMessagePackTest, PackingIsBoundedAndNeverAborts) {
    LogCapture capture;
    // A table referring to itself eight times would make 8^20 nodes: refused quickly.
    EXPECT_EQ(PackOf("(function() local t = {} for i = 1, 8 do t[i] = t end return t end)()"), "");
    EXPECT_TRUE(capture.Contains("(Too big)"));
    // The output buffer counts against the interpreter's cap.
    Open(2 * 1024 * 1024);
    EXPECT_EQ(PackOf("(function() local s, t = string.rep('x', 100000), {} for i = 1, 21 do t[i] = s end return t end)()"),
              "");
    EXPECT_EQ(lua_gettop(state_), 0);
    EXPECT_EQ(PackOf("'still fine'"), Bytes({0xaa}) + "still fine");
}

}  // namespace
}  // namespace gardelin
