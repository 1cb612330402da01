// Lua code in a worker's state beside the same code in a state prepared for nothing: alternating turns,
// medians of 7. On the state's main thread the cancellation hook is set only when a cancel comes;
// coroutines carry it from their creation.
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "bench_util.h"
#include "lcmd_core.h"
#include "lcmd_linit.h"
#include "lcmd_worker_life.h"

// A tight loop of table and arithmetic work (the hook's worst case), and a message handler's mix of
// JSON decoding, table walks and string formatting.
static const char kLua[] = R"(
local cjson = require("cjson")
local work = {}
function work.loop(n)
  local t, s = {}, 0
  for i = 1, n do
    t[i % 64 + 1] = i
    s = s + (t[(i * 7) % 64 + 1] or 0) % 13
  end
  return s
end
function work.coroutine(n) return coroutine.wrap(work.loop)(n) end
local msg = cjson.encode({ subtype = "sys", action = "report", list = { 1, 2, 3, 4, 5, 6, 7, 8 },
  host = { name = "gw", mac = "00:11:22:33:44:55" } })
function work.handler(n)
  local s = 0
  for _ = 1, n do
    local m = cjson.decode(msg)
    for _, v in ipairs(m.list) do s = s + v end
    s = s + #string.format("%s/%s %s", m.subtype, m.action, m.host.mac)
  end
  return s
end
return work
)";

static lua_State *make_state(bool worker)
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    lcmd_luaclib_builtin(L);
    if (worker) {
        lua_pushcfunction(L, lcmd_worker_prepare);
        lua_call(L, 0, 0);
    }
    if (luaL_dostring(L, kLua) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        exit(1);
    }
    lua_setglobal(L, "work");
    return L;
}

static double turn_ns(lua_State *L, const char *fn, long n)
{
    lua_getglobal(L, "work");
    lua_getfield(L, -1, fn);
    lua_pushinteger(L, n);
    auto t0 = vb::clk::now();
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        exit(1);
    }
    double ns = vb::since<std::nano>(t0);
    lua_pop(L, 2);
    return ns / static_cast<double>(n);
}

int main()
{
    lcmd_register_modules();
    lua_State *hooked = make_state(true), *bare = make_state(false);
    struct {
        const char *fn, *what;
        long n;
    } loads[] = {{"loop", "tight Lua loop", 20000000},
                 {"handler", "JSON message handling", 300000},
                 {"coroutine", "the loop in a coroutine", 20000000}};
    printf("Lua code in a worker's state beside a plain state, median of 7 turns\n");
    for (const auto &w : loads) {
        std::vector<double> a, b;
        for (int t = 0; t < 7; t++) {
            a.push_back(turn_ns(hooked, w.fn, w.n));
            b.push_back(turn_ns(bare, w.fn, w.n));
        }
        double ma = vb::median(a), mb = vb::median(b);
        printf("  %-24s worker state %8.1f ns/iteration, plain %8.1f ns/iteration (%+.1f %%)\n", w.what, ma, mb,
               (ma / mb - 1.0) * 100.0);
    }
    lua_close(hooked);
    lua_close(bare);
    return 0;
}
