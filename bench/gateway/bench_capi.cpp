// c.capi getters from Lua against the stand-in library (full lists), as records per second beside bare
// Lua building tables of the same shape (the same keys, value types and nesting, as one constructor), and
// the bare C export with its release for scale. Each figure is the median of alternating turns.
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "g_selvix.h"
#include "lcmd_bindings.h"

namespace {

using vb::clk;

// Lua source of a constructor that rebuilds a value: tables key by key, strings and numbers as literals.
const char kShapeOf[] = R"lua(
local function ctor(v)
    if type(v) == "table" then
        local parts = {}
        for k, x in pairs(v) do
            parts[#parts + 1] = "[" .. string.format("%q", k) .. "]=" .. ctor(x)
        end
        return "{" .. table.concat(parts, ",") .. "}"
    elseif type(v) == "string" then
        return string.format("%q", v)
    end
    return tostring(v)
end
local name = ...
local sample = require("c.capi")[name]()
-- A list or a map of records counts its records; a record on its own counts one.
local count, records = 0, type(sample) == "table"
if records then
    for _, x in pairs(sample) do
        records = records and type(x) == "table"
        count = count + 1
    end
end
if not records or count == 0 then
    count = 1
end
return "return function() return " .. ctor(sample) .. " end", count
)lua";

// Prints the message on top of the stack, which is the error left by a failed load or pcall, and
// ends the program before any figure is printed.
void fail(lua_State *L)
{
    fprintf(stderr, "%s\n", lua_tostring(L, -1));
    exit(1);
}

// A Lua function left in the registry that runs body n times.
int loop_ref(lua_State *L, const std::string &setup, const std::string &body)
{
    // For example, setup "local f = require('c.capi').get_wan_info" and body "f()" give a chunk
    // returning function(n) for i = 1, n do f() end end; the setup runs once here, so the timed
    // loop holds only the body.
    std::string code = setup + " return function(n) for i = 1, n do " + body + " end end";
    if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK)
        fail(L);
    // luaL_ref pops the returned loop function and keeps it reachable by integer key until compare
    // releases it with luaL_unref.
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

// Returns the duration of one call of the stored loop with n, in vb::since's default unit; the
// registry fetch and the pcall fall inside the span.
double turn(lua_State *L, int ref, int n)
{
    auto t0 = clk::now();
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_pushinteger(L, n);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK)
        fail(L);
    return vb::since(t0);
}

using vb::median;

void compare(lua_State *L, const char *func, const std::function<void()> &bare_export)
{
    // The stack is emptied so that the two results of the shape chunk land at indices 1 and 2.
    lua_settop(L, 0);
    if (luaL_loadstring(L, kShapeOf) != LUA_OK)
        fail(L);
    lua_pushstring(L, func);
    // The chunk gets func as its vararg, calls that getter once for a sample, and returns the
    // constructor source and the record count.
    if (lua_pcall(L, 1, 2, 0) != LUA_OK)
        fail(L);
    std::string ctor = lua_tostring(L, 1);
    // A table whose values are all tables counts its entries, for example 32 for a 32-element
    // list; an empty table or anything else counts 1.
    int records = static_cast<int>(lua_tointeger(L, 2));
    lua_settop(L, 0);

    int ours = loop_ref(L, "local f = require('c.capi')." + std::string(func), "f()");
    // The constructor source is itself a chunk returning the builder, so wrapping it in a function
    // that is called at once yields build, and each build() makes the literal tables anew.
    int shape = loop_ref(L, "local build = (function() " + ctor + " end)()", "build()");
    const int n = 400, turns = 9;
    std::vector<double> a, b, c;
    // All three sides run within each turn with the same n, so slow drift reaches each of them.
    for (int t = 0; t < turns; t++) {
        a.push_back(turn(L, ours, n));
        b.push_back(turn(L, shape, n));
        auto t0 = clk::now();
        for (int i = 0; i < n; i++)
            bare_export();
        c.push_back(vb::since(t0));
    }
    // per is records per turn, for example 400 calls times 32 records gives 12,800; divided by a
    // median turn time it gives records per second, and median(b) over median(a) gives the c.capi
    // rate over the bare Lua rate.
    double per = static_cast<double>(n) * records;
    printf("%-20s %3d records/call   c.capi %9.0f rec/s   bare Lua tables %9.0f rec/s   ratio %.2f   "
           "(bare export %10.0f rec/s)\n",
           func, records, per / median(a), per / median(b), median(b) / median(a), per / median(c));
    fflush(stdout);
    // Both loops are released, so successive compare calls do not pile up registry entries.
    luaL_unref(L, LUA_REGISTRYINDEX, ours);
    luaL_unref(L, LUA_REGISTRYINDEX, shape);
}

}  // namespace

int main()
{
    // These variables are set before the state exists and before any getter or export runs.
    setenv("SELVIX_STANDIN_MODE", "full", 1);
    setenv("SELVIX_STANDIN_COUNT", "32", 1);
    unsetenv("SELVIX_STANDIN_LEDGER");
    printf("stand-in lists of 32 elements; ratio = c.capi records/s over bare Lua records/s\n");

    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    // With the last argument 0, the module is only put in package.loaded, so the chunks reach it
    // through require('c.capi'); the copy left on the stack is dropped next.
    luaL_requiref(L, "c.capi", luaopen_capi, 0);
    lua_settop(L, 0);

    compare(L, "get_wan_info", [] {
        ST_OUT_getWANInfo *list = nullptr;
        int num = 0;
        api_getWANInfo(&list, &num);
        // The list is released only when the export handed one back, with the count it reported.
        if (list)
            api_releaseWANInfo(list, num);
    });
    compare(L, "get_online_hostinfo", [] {
        ST_OUT_getLANHostInfo *list = nullptr;
        int num = 0;
        api_getLANHostInfo(1, &list, &num);
        if (list)
            api_releaseLANHostInfo(list, num);
    });
    compare(L, "get_online_hosts", [] {
        ST_OUT_getLANHostInfoByClass *list = nullptr;
        int num = 0;
        api_getLANHostInfoByClass("ONLINE", &list, &num);
        if (list)
            api_releaseLANHostInfoByClass(list, num);
    });
    compare(L, "get_dev_info", [] {
        ST_OUT_getDevInfo info = {};
        api_getDevInfo(&info);
    });
    lua_close(L);
    return 0;
}
