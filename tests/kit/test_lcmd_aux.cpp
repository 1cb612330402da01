// The kit's argument checks on a bare Lua state: they take or refuse a value, never raise.
#include <gtest/gtest.h>
#include <limits.h>

#include <string>

#include "bare_lua.h"
#include "lcmd_aux.h"

namespace {

// A state with the value of the Lua expression expr at index 1.
struct ValueState {
    lua_State *L;
    explicit ValueState(const std::string &expr) : L(vt::bare_lua({}))
    {
        EXPECT_EQ(luaL_dostring(L, ("return " + expr).c_str()), LUA_OK) << expr;
    }
    ~ValueState() { lua_close(L); }
};

TEST(KitArgs, Int32BoundsOfTheCheckAndTheOptionalForm)
{
    // A value out of range must be refused, not taken by its low 32 bits.
    struct Case {
        const char *expr;
        bool ok;
        int value;
    } cases[] = {
        {"0", true, 0},
        {"100", true, 100},
        {"-1", true, -1},
        {"2147483647", true, INT_MAX},
        {"-2147483648", true, INT_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"4294967396", false, 0},   // 2^32 + 100
        {"-4294967196", false, 0},  // -2^32 + 100
        {"1 << 40", false, 0},
        {"-(1 << 40)", false, 0},
        {"math.maxinteger", false, 0},
        {"math.mininteger", false, 0},
        {"1.0", false, 0},
        {"2.5", false, 0},
        {"'5'", false, 0},
        {"true", false, 0},
        {"{}", false, 0},
    };
    for (const auto &c : cases) {
        ValueState s(c.expr);
        int v = 7, o = 7;
        EXPECT_EQ(lcmd_checkint32(s.L, 1, &v), c.ok ? 1 : 0) << c.expr;
        EXPECT_EQ(lcmd_optint32(s.L, 1, 9, &o), c.ok ? 1 : 0) << c.expr;
        EXPECT_EQ(v, c.ok ? c.value : 7) << c.expr;
        EXPECT_EQ(o, c.ok ? c.value : 7) << c.expr;
        EXPECT_EQ(lua_gettop(s.L), 1) << c.expr;
    }

    // nil or no argument: the check refuses, the optional form gives its default.
    ValueState s("nil");
    int v = 7;
    EXPECT_EQ(lcmd_checkint32(s.L, 1, &v), 0);
    EXPECT_EQ(lcmd_checkint32(s.L, 2, &v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(lcmd_optint32(s.L, 1, -5, &v), 1);
    EXPECT_EQ(v, -5);
    v = 7;
    EXPECT_EQ(lcmd_optint32(s.L, 2, INT_MIN, &v), 1);
    EXPECT_EQ(v, INT_MIN);
}

TEST(KitArgs, OptionalTextGivesItsDefaultOnlyForNil)
{
    ValueState nil("nil");
    size_t len = 99;
    EXPECT_STREQ(lcmd_opttext(nil.L, 1, "def", &len), "def");
    EXPECT_EQ(len, 3u);
    EXPECT_STREQ(lcmd_opttext(nil.L, 2, "def", nullptr), "def");
    EXPECT_EQ(lcmd_opttext(nil.L, 1, nullptr, &len), nullptr);
    EXPECT_EQ(len, 0u);

    ValueState text("'abc'"), nul("'a\\0b'"), num("12"), tab("{}");
    EXPECT_STREQ(lcmd_opttext(text.L, 1, "def", &len), "abc");
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(lcmd_opttext(nul.L, 1, "def", &len), nullptr);
    EXPECT_STREQ(lcmd_opttext(num.L, 1, "def", &len), "12");
    EXPECT_EQ(lcmd_opttext(tab.L, 1, "def", &len), nullptr);
}

TEST(KitMethods, CallMethodRunsTheClassesOwnMethodAndNeverRaises)
{
    // The object's class is its metatable's __index table; a field of the object itself is not.
    struct Case {
        const char *expr;
        int called;
    } cases[] = {
        {"setmetatable({}, {__index = {m = function(self) return 'r1', 'r2' end}})", 1},
        {"setmetatable({m = function() return 1, 2 end}, {__index = {}})", 0},
        {"{m = function() return 1, 2 end}", 0},
        {"setmetatable({}, {__index = function() return function() return 1, 2 end end})", 0},
        {"setmetatable({}, {__index = {m = function() error('no') end}})", 0},
        {"setmetatable({}, {__index = {m = 5}})", 0},
        {"io.stdout", 0},
        {"12", 0},
    };
    for (const auto &c : cases) {
        ValueState s(c.expr);
        lua_pushnil(s.L);  // the object need not be at the top
        EXPECT_EQ(lcmd_call_method(s.L, -2, "m", 2), c.called) << c.expr;
        EXPECT_EQ(lua_gettop(s.L), c.called ? 4 : 2) << c.expr;
        if (c.called) {
            EXPECT_STREQ(lua_tostring(s.L, 3), "r1");
            EXPECT_STREQ(lua_tostring(s.L, 4), "r2");
        }
    }
    // The object is the method's one argument.
    ValueState self("setmetatable({tag = 'me'}, {__index = {m = function(o, x) return o.tag, x end}})");
    ASSERT_EQ(lcmd_call_method(self.L, 1, "m", 2), 1);
    EXPECT_STREQ(lua_tostring(self.L, 2), "me");
    EXPECT_TRUE(lua_isnil(self.L, 3));
}

}  // namespace
