// pb when memory runs out: in a state whose allocator refuses growth past a budget, each step (the first
// use of the module, a load, an encode, a decode, the queries, hooks) runs with more and more room until
// it succeeds. Every attempt before that fails with an error, never a crash, and the module then works
// as before; the sanitizer build checks that nothing leaks on the way.
#include <gtest/gtest.h>
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>

#include <string>

#include "lua_budget.h"
#include "test_support.h"

extern "C" int luaopen_pb(lua_State *L);

namespace {

const char *kSteps = R"lua(
local sets = ...
local f = assert(io.open(sets .. "/kinds.pb", "rb"))
local kinds = f:read("a")
f:close()
local pb
local big = { i32 = -1, str = ("s"):rep(3000), rinner = {}, ru64 = {}, inner = { a = 1, b = "x" }, num = 5 }
for i = 1, 200 do big.rinner[i] = { a = i, b = tostring(i) } big.ru64[i] = -i end
local maps = { str = {}, msg = {}, i64 = {} }
for i = 1, 100 do maps.str["k" .. i] = ("v"):rep(i) maps.msg["m" .. i] = { a = i } maps.i64[i << 40] = "x" end
local bytes, mbytes

local steps = {
  first_use = function()
    pb = require("pb")
    assert(pb.load(kinds))
    return {}
  end,
  load = function()
    pb.state(nil)
    assert(pb.load(kinds))
    return {}
  end,
  encode = function()
    bytes = pb.encode("k3.All", big)
    mbytes = pb.encode("k3.Maps", maps)
    return {}
  end,
  decode = function()
    local d = pb.decode("k3.All", bytes)
    local m = pb.decode("k3.Maps", mbytes)
    assert(#d.rinner == 200 and m.str.k100 and m.msg.m7.a == 7)
    return {}
  end,
  options = function()
    pb.option("use_default_metatable")
    pb.option("int64_as_string")
    pb.option("decode_default_array")
    local d = pb.decode("k3.All", bytes)
    pb.option("auto_default_values")
    pb.option("int64_as_number")
    pb.option("no_decode_default_array")
    return d
  end,
  queries = function()
    local out = {}
    for name in pb.types() do
      out[#out + 1] = name
      for fname in pb.fields(name) do pb.field(name, fname) end
      if select(3, pb.type(name)) ~= "enum" then pb.defaults(name) end
    end
    return out
  end,
  hooks = function()
    pb.option("enable_hooks")
    pb.option("enable_enchooks")
    pb.hook("k3.Inner", function(t) t.seen = true end)
    pb.encode_hook("k3.Inner", function(t) return { a = t.a, b = t.b } end)
    local d = pb.decode("k3.All", pb.encode("k3.All", big))
    pb.hook("k3.Inner", nil)
    pb.encode_hook("k3.Inner", nil)
    pb.option("disable_hooks")
    pb.option("disable_enchooks")
    return d
  end,
  pack = function()
    local packed = pb.pack("k3.Inner", 1, ("x"):rep(5000))
    return { packed, pb.unpack("k3.Inner", packed), pb.tohex(("y"):rep(2000)) }
  end,
}

function run(name) return pcall(steps[name]) end

-- The module answers as it should, with all the memory it wants.
function check()
  if not pb then return true end
  pb.option("auto_default_values")
  pb.option("int64_as_number")
  pb.option("disable_hooks")
  pb.option("disable_enchooks")
  local saved = pb.state(nil)
  assert(pb.load(kinds))
  local d = pb.decode("k3.All", pb.encode("k3.All", { rinner = { { a = 1 } }, ru64 = { -1 }, str = "x" }))
  assert(d.rinner[1].a == 1 and d.ru64[1] == -1 and d.str == "x" and d.mood == "CALM")
  pb.state(saved)
  return true
end
)lua";

struct Budgeted {
    vt::LuaBudget b;
    lua_State *L = lua_newstate(vt::budget_alloc, &b);
    Budgeted()
    {
        luaL_openlibs(L);
        luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
        lua_pushcfunction(L, luaopen_pb);
        lua_setfield(L, -2, "pb");
        lua_settop(L, 0);
        if (luaL_loadstring(L, kSteps) != LUA_OK)
            ADD_FAILURE() << lua_tostring(L, -1);
        lua_pushstring(L, PB_SETS_DIR);
        if (lua_pcall(L, 1, 0, 0) != LUA_OK)
            ADD_FAILURE() << lua_tostring(L, -1);
    }
    ~Budgeted() { lua_close(L); }
    // Runs a step with room bytes above what the state holds after a full collection: "ok" or the error.
    std::string step(const char *name, size_t room)
    {
        lua_gc(L, LUA_GCCOLLECT, 0);
        lua_getglobal(L, "run");
        lua_pushstring(L, name);
        b.limit = b.used + room;
        int rc = lua_pcall(L, 1, 2, 0);
        b.limit = SIZE_MAX;
        std::string out = rc != LUA_OK ? std::string("raised: ") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?")
                          : lua_toboolean(L, -2) && lua_istable(L, -1)
                              ? "ok"
                              : std::string("error: ") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
        lua_settop(L, 0);
        return out;
    }
    std::string check()
    {
        lua_getglobal(L, "check");
        std::string out = lua_pcall(L, 0, 1, 0) == LUA_OK && lua_toboolean(L, -1) ? "ok" : lua_tostring(L, -1);
        lua_settop(L, 0);
        return out;
    }
};

TEST(PbMemory, EveryStepFailsCleanlyUntilItHasRoom)
{
    Budgeted s;
    for (const char *name : {"first_use", "load", "encode", "decode", "options", "queries", "hooks", "pack"}) {
        SCOPED_TRACE(name);
        int failures = 0;
        std::string last;
        size_t room = 0;
        for (; room < (64u << 20); room += room / 8 + 16) {
            last = s.step(name, room);
            if (last == "ok")
                break;
            failures++;
            ASSERT_EQ("ok", s.check()) << "after " << last << " with " << room << " bytes of room";
        }
        EXPECT_EQ("ok", last);
        EXPECT_GT(failures, 0) << "the step never ran short of memory";
        // and again with plenty: the failures left nothing behind that changes the answer
        EXPECT_EQ("ok", s.step(name, 64u << 20));
    }
}

}  // namespace
