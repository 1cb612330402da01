// c.capi inside a Lua state that runs out of memory in the middle of a conversion: the list the library
// handed out must still go back exactly once, and the state must stay usable.
#include <gtest/gtest.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "lcmd_bindings.h"
#include "lua_budget.h"
#include "test_support.h"

namespace {

// Each of the four functions is called 402 times, with extra set to 0, 997, …, 399797, for 1608
// calls in all; the test needs at least one call that fails and one that succeeds.
TEST(CapiMemory, ListGoesBackWhenTheConversionRunsOutOfMemory)
{
    vt::TempDir d;
    std::string ledger = d / "ledger.txt";
    // The library's mode, count and ledger path are passed through the environment; only the
    // ledger path is cleared again after the state is closed.
    setenv("SELVIX_STANDIN_MODE", "full", 1);
    setenv("SELVIX_STANDIN_COUNT", "8", 1);
    setenv("SELVIX_STANDIN_LEDGER", ledger.c_str(), 1);

    vt::LuaBudget b;
    lua_State *L = lua_newstate(vt::budget_alloc, &b);
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    luaL_requiref(L, "c.capi", luaopen_capi, 0);
    lua_settop(L, 0);
    ASSERT_EQ(luaL_loadstring(L, "local c = require 'c.capi' "
                                 "return function(name) return pcall(c[name]) end"),
              LUA_OK);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
    lua_gc(L, LUA_GCCOLLECT, 0);

    int failed = 0, succeeded = 0;
    for (const char *name : {"get_wan_info", "get_online_hostinfo", "get_online_hosts", "get_inform_data"}) {
        for (size_t extra = 0; extra < 400000; extra += 997) {
            if (vt::call_with_room(L, b, name, extra))
                succeeded++;
            else
                failed++;
        }
    }
    // Closing the state runs every pending finalizer, so any release made by one is already in the
    // ledger when the ledger is read.
    lua_close(L);
    unsetenv("SELVIX_STANDIN_LEDGER");
    EXPECT_GT(failed, 0);
    EXPECT_GT(succeeded, 0);

    std::map<std::string, int> open;
    std::istringstream in(vt::read_file(ledger));
    std::string what, api, ptr;
    int num, gets = 0;
    // Each record is four words, and ptr keys the list: a get adds one and any other record takes
    // one away, so a list handed back exactly once nets to zero.
    while (in >> what >> api >> ptr >> num) {
        if (what == "get")
            gets++;
        open[ptr] += what == "get" ? 1 : -1;
    }
    EXPECT_GT(gets, 0);
    for (auto &[p, n] : open)
        EXPECT_EQ(n, 0) << p;
}

}  // namespace
