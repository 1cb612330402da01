// pb when memory runs out: in a state whose allocator refuses growth past a budget, each step (the first
// use of the module, a load, an encode, a decode, the queries, hooks) runs with more and more room until
// it succeeds. Every attempt before that fails with an error, never a crash, and the module then works
// as before; the allocator's ledger is back to zero once the state is closed, and the sanitizer build
// checks the rest for leaks. The type database takes its memory from its state's allocator, outside Lua's
// count: its builders are failed at each of their allocations, and its size is watched across reloads.
#include <gtest/gtest.h>
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>

#include <string>

#include "lua_budget.h"
#include "pb/pb_schema.h"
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

// The standard libraries, and pb for require.
void open_with_pb(lua_State *L)
{
    luaL_openlibs(L);
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
    lua_pushcfunction(L, luaopen_pb);
    lua_setfield(L, -2, "pb");
    lua_settop(L, 0);
}

struct Budgeted {
    vt::LuaBudget b;
    lua_State *L = lua_newstate(vt::budget_alloc, &b);
    Budgeted()
    {
        open_with_pb(L);
        if (luaL_loadstring(L, kSteps) != LUA_OK)
            ADD_FAILURE() << lua_tostring(L, -1);
        lua_pushstring(L, PB_SETS_DIR);
        if (lua_pcall(L, 1, 0, 0) != LUA_OK)
            ADD_FAILURE() << lua_tostring(L, -1);
    }
    ~Budgeted()
    {
        lua_close(L);
        EXPECT_EQ(0u, b.used) << "bytes never given back to the state's allocator";
    }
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

// The allocator of the states below: vt::budget_alloc's ledger of bytes, the sum of every growth, and while
// armed a number of allocations let through (a growth counts, a free or a shrink does not) before every one
// is refused. Tried with 0, 1, 2, ... each allocation of a step is the first to fail once.
struct CountedBudget {
    vt::LuaBudget bytes;
    size_t grown = 0;
    bool armed = false;
    size_t left = 0;
};

void *counted_alloc(void *ud, void *p, size_t osize, size_t nsize)
{
    auto *c = static_cast<CountedBudget *>(ud);
    size_t old = p ? osize : 0;
    if (nsize <= old)
        return vt::budget_alloc(&c->bytes, p, osize, nsize);
    if (c->armed && c->left-- == 0) {
        c->left = 0;
        return nullptr;
    }
    void *q = vt::budget_alloc(&c->bytes, p, osize, nsize);
    if (q)
        c->grown += nsize - old;
    return q;
}

// A state of its own with pb, and the Lua helpers of the tests below: many(prefix, ntypes, nfields[, file])
// is a descriptor set, encoded by hand, of one file (wide.proto unless named) of package wd holding messages
// W, W2, W3 ... each of nfields int32 fields named prefix1, prefix2 ...; wide(prefix, n[, file]) holds W alone.
struct PbState {
    CountedBudget budget;
    lua_State *L = lua_newstate(counted_alloc, &budget);
    PbState()
    {
        open_with_pb(L);
        EXPECT_EQ("ok", run(R"lua(
            pb = require("pb")
            local function varint(n)
              local out = {}
              repeat
                local b = n & 0x7f
                n = n >> 7
                out[#out + 1] = string.char(n ~= 0 and (b | 0x80) or b)
              until n == 0
              return table.concat(out)
            end
            local function ld(number, s) return string.char(number << 3 | 2) .. varint(#s) .. s end
            function wide(prefix, n, name) return many(prefix, 1, n, name) end
            -- types wd.W, wd.W2 ... wd.W<ntypes>, each of nfields int32 fields named prefix1...
            function many(prefix, ntypes, nfields, name)
              local msgs = {}
              for t = 1, ntypes do
                local msg = { ld(1, t == 1 and "W" or "W" .. t) }
                for i = 1, nfields do
                  -- name, number, LABEL_OPTIONAL, TYPE_INT32
                  msg[#msg + 1] = ld(2, ld(1, prefix .. i) .. "\24" .. varint(i) .. "\32\1\40\5")
                end
                msgs[t] = ld(4, table.concat(msg))
              end
              return ld(1, ld(1, name or "wide.proto") .. ld(2, "wd") .. table.concat(msgs))
            end)lua"));
    }
    ~PbState()
    {
        lua_close(L);
        EXPECT_EQ(0u, budget.bytes.used) << "bytes never given back to the state's allocator";
    }
    // Runs a chunk: "ok", or its error.
    std::string run(const char *code)
    {
        std::string out = luaL_dostring(L, code) == LUA_OK ? "ok" : lua_tostring(L, -1);
        lua_settop(L, 0);
        return out;
    }
    // The bytes of the type database in force, once the versions before it are collected (collect false:
    // as they are): what a reload costs that Lua's count does not show.
    size_t db_bytes(bool collect = true)
    {
        for (int i = 0; collect && i < 2; i++)
            lua_gc(L, LUA_GCCOLLECT, 0);
        if (luaL_dostring(L, "return debug.getuservalue(pb.state())") != LUA_OK || !lua_isuserdata(L, -1)) {
            ADD_FAILURE() << "no database";
            lua_settop(L, 0);
            return 0;
        }
        size_t n = pb_db_own_bytes((const pb_db *)lua_touserdata(L, -1));
        lua_settop(L, 0);
        return n;
    }
};

// A file loaded again and again, each time changed, leaves the records of the type it replaces dead: they
// are counted and compacted away, so the database stays within a few times its live size, however many
// loads (4000 loads of 50 fields: about 210 KB; without compaction, 12.6 MB).
TEST(PbMemory, ReloadsKeepTheDatabaseSmall)
{
    PbState s;
    ASSERT_EQ("ok", s.run("a, b = wide('a', 50), wide('b', 50) assert(pb.load(a))"));
    size_t first = s.db_bytes();
    ASSERT_EQ("ok", s.run("for i = 1, 1000 do assert(pb.load(i % 2 == 1 and b or a)) end"));
    size_t after1000 = s.db_bytes();
    ASSERT_EQ("ok", s.run("for i = 1, 3000 do assert(pb.load(i % 2 == 1 and b or a)) end"));
    size_t after4000 = s.db_bytes();
    ASSERT_EQ("ok", s.run("assert(pb.encode('wd.W', { a50 = 1 }) == '\\144\\3\\1')"));
    RecordProperty("first_bytes", (int)first);
    RecordProperty("after_4000_bytes", (int)after4000);
    // at most the dead records a compaction waits for (4096 fields and what came with them) above the live
    EXPECT_LT(after1000, first + (1u << 20)) << "first " << first;
    EXPECT_LT(after4000, first + (1u << 20)) << "first " << first << ", after 1000 loads " << after1000;
}

// What Lua's collector counts, in bytes.
long long lua_counted(lua_State *L) { return (long long)lua_gc(L, LUA_GCCOUNT, 0) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0); }

// The database's memory is the state's, from its allocator, but Lua's count leaves it out: the collector
// is told of each version's own bytes when it is installed, and would otherwise count them twice.
TEST(PbMemory, TheDatabaseIsInItsStatesAllocatorNotInLuasCount)
{
    PbState s;
    ASSERT_EQ("ok", s.run("a = wide('a', 3000) collectgarbage()"));
    size_t grown = s.budget.grown;
    long long counted = lua_counted(s.L);
    ASSERT_EQ("ok", s.run("assert(pb.load(a))"));
    size_t db = s.db_bytes(false);
    grown = s.budget.grown - grown;
    counted = lua_counted(s.L) - counted;
    EXPECT_GT(db, 100000u);
    // what Lua allocated is the rest, and Lua's count grew by no more
    ASSERT_GE(grown, db) << "the database is not in the state's allocator";
    EXPECT_LE(counted, (long long)(grown - db)) << "the database " << db << " is in Lua's count";
}

// Calls the function on top of the stack letting that many allocations through: "ok" or the error.
std::string call_with_allocations(PbState &s, size_t room)
{
    s.budget.left = room;
    s.budget.armed = true;
    int rc = lua_pcall(s.L, 0, 0, 0);
    s.budget.armed = false;
    std::string out = rc == LUA_OK ? "ok" : lua_tostring(s.L, -1) ? lua_tostring(s.L, -1) : "?";
    lua_settop(s.L, 0);
    return out;
}

// The type database's builders when the state's allocator refuses: a load into an empty database, a load
// over a large one, a load that compacts, a clear. Each attempt before the one with room enough raises "not
// enough memory" and changes nothing; the module then works as before, and the version made at last is in
// the allocator that failed the attempts.
TEST(PbMemory, TypeDatabaseBuildersFailCleanlyWhenTheAllocatorDoes)
{
    PbState s;
    ASSERT_EQ("ok", s.run(R"lua(
        big, big2 = many("a", 30, 3), many("b", 30, 3)
        -- a type of many fields replaced by one of one: the load compacts
        dead, narrow = wide("d", 4200), wide("n", 1)
        other = wide("o", 3, "other.proto"):gsub("\1W", "\1X", 1)
        w = wide("w", 50, "w.proto")
        -- each step: what it starts from, what it does, and the field of wd.W30 it gives (nil: wd.W loses w1)
        steps = {
          load = { function() pb.clear() assert(pb.load(other)) end, function() assert(pb.load(big)) end, "a3" },
          reload = { function() pb.clear() assert(pb.load(other) and pb.load(big)) end, function() assert(pb.load(big2)) end, "b3" },
          compaction = { function() pb.clear() assert(pb.load(other) and pb.load(big) and pb.load(dead)) end,
                         function() assert(pb.load(narrow)) end, "a3" },
          clear = { function() pb.clear() assert(pb.load(other) and pb.load(big) and pb.load(w)) end, function() pb.clear("wd.W", "w1") end },
        }
        function types()
          local got = {}
          for name in pb.types() do got[#got + 1] = name end
          table.sort(got)
          return table.concat(got, ",")
        end
        -- what the state holds: its types and a field of each
        function holds()
          return types() .. " " .. tostring((pb.field("wd.X", "o3"))) .. " " .. tostring((pb.field("wd.W30", "a3")) or (pb.field("wd.W30", "b3")))
            .. " " .. tostring((pb.field("wd.W", "w1")))
        end
    )lua"));
    for (const char *name : {"load", "reload", "compaction", "clear"}) {
        SCOPED_TRACE(name);
        int failures = 0;
        std::string last;
        for (size_t room = 0; room < 100000; room++) {
            ASSERT_EQ("ok", s.run((std::string("steps.") + name + "[1]() before = holds()").c_str()));
            lua_getglobal(s.L, "steps");
            lua_getfield(s.L, -1, name);
            lua_rawgeti(s.L, -1, 2);
            lua_replace(s.L, 1);
            lua_settop(s.L, 1);
            lua_gc(s.L, LUA_GCCOLLECT, 0);
            size_t grown = s.budget.grown;
            last = call_with_allocations(s, room);
            if (last == "ok") {
                grown = s.budget.grown - grown;
                EXPECT_GE(grown, s.db_bytes(false)) << "the new version's pages are not the state's";
                break;
            }
            failures++;
            ASSERT_NE(std::string::npos, last.find("not enough memory")) << last;
            ASSERT_EQ("ok", s.run("assert(holds() == before, holds() .. ' / ' .. before)"))
                << "with " << room << " allocations";
            ASSERT_EQ("ok", s.run("assert(pb.encode('wd.X', { o3 = 1 }) == '\\24\\1')"))
                << "with " << room << " allocations";
        }
        EXPECT_EQ("ok", last);
        EXPECT_GT(failures, 0) << "the step never ran short of memory";
        RecordProperty(std::string(name) + "_failures", failures);
        EXPECT_EQ("ok", s.run((std::string("local f = steps.") + name +
                               "[3] assert(pb.field('wd.W30', f or 'a3') == (f or 'a3') and (f or not pb.field('wd.W', "
                               "'w1')), holds())")
                                  .c_str()));
    }
}

}  // namespace
