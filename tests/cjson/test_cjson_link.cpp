// cjson and socket.core opened in a bare Lua state of a binary that links only the kit library and the
// archives: the integer decoding and "bindtodevice" come with the link, not with the engine's start-up.
#include <gtest/gtest.h>

#include "bare_lua.h"

extern "C" int luaopen_cjson(lua_State *L);
extern "C" int luaopen_socket_core(lua_State *L);

TEST(CjsonLink, BareStateGetsTheChanges)
{
    lua_State *L = vt::bare_lua({{"cjson", luaopen_cjson}, {"socket.core", luaopen_socket_core}});
    ASSERT_NE(L, nullptr);
    const char *chunk = "local j, s = require('cjson'), require('socket.core')\n"
                        "local u = s.udp4()\n"
                        "local g = u:getoption('bindtodevice')\n"
                        "u:close()\n"
                        "return math.type(j.decode('12')), math.type(j.decode('12.0')), g";
    ASSERT_EQ(luaL_dostring(L, chunk), 0) << lua_tostring(L, -1);
    EXPECT_STREQ(lua_tostring(L, 1), "integer");
    EXPECT_STREQ(lua_tostring(L, 2), "float");
    EXPECT_STREQ(lua_tostring(L, 3), "");
    lua_close(L);
}
