// c.capi getters from Lua against the stand-in library (full lists), beside a bare C loop over the same
// export and its release. The difference is what the record-to-table conversion costs.
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "g_selvix.h"
#include "lcmd_modules.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

template <typename F>
double per_second(int n, F &&f)
{
    auto t0 = clock_type::now();
    for (int i = 0; i < n; i++)
        f();
    return n / seconds_since(t0);
}

double lua_per_second(lua_State *L, const char *func, int n)
{
    std::string code = "local f = require('c.capi')." + std::string(func) + " for i = 1, " + std::to_string(n) +
                       " do f() end";
    if (luaL_loadstring(L, code.c_str()) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        exit(1);
    }
    auto t0 = clock_type::now();
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        exit(1);
    }
    return n / seconds_since(t0);
}

void report(const char *what, double ours, double bare)
{
    printf("%-22s c.capi %10.0f calls/s   bare export %10.0f calls/s   ratio %.2f\n", what, ours, bare, ours / bare);
    fflush(stdout);
}

}  // namespace

int main()
{
    setenv("SELVIX_STANDIN_MODE", "full", 1);
    setenv("SELVIX_STANDIN_COUNT", "32", 1);
    unsetenv("SELVIX_STANDIN_LEDGER");
    printf("stand-in lists of 32 elements\n");

    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    lcmd_capi_init(L);
    lua_settop(L, 0);

    const int n = 3000;
    report("get_wan_info", lua_per_second(L, "get_wan_info", n), per_second(n, [] {
               ST_OUT_getWANInfo *list = nullptr;
               int num = 0;
               api_getWANInfo(&list, &num);
               if (list)
                   api_releaseWANInfo(list, num);
           }));
    report("get_online_hostinfo", lua_per_second(L, "get_online_hostinfo", n), per_second(n, [] {
               ST_OUT_getLANHostInfo *list = nullptr;
               int num = 0;
               api_getLANHostInfo(1, &list, &num);
               if (list)
                   api_releaseLANHostInfo(list, num);
           }));
    report("get_online_hosts", lua_per_second(L, "get_online_hosts", n), per_second(n, [] {
               ST_OUT_getLANHostInfoByClass *list = nullptr;
               int num = 0;
               api_getLANHostInfoByClass("ONLINE", &list, &num);
               if (list)
                   api_releaseLANHostInfoByClass(list, num);
           }));
    report("get_dev_info", lua_per_second(L, "get_dev_info", 10 * n), per_second(10 * n, [] {
               ST_OUT_getDevInfo info = {};
               api_getDevInfo(&info);
           }));
    lua_close(L);
    return 0;
}
