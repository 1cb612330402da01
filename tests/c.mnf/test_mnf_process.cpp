// c.mnf linked in directly, with the stand-in library found through the run path: lists go back exactly once
// when a Lua state runs out of memory in the middle of a conversion, the call statistics add up exactly
// when several threads with states of their own call the module at once, and block sizes never wrap.
#include <gtest/gtest.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lcmd_bindings.h"
#include "lcmd_mnf.h"
#include "lua_budget.h"
#include "test_support.h"

namespace {

// Sets each variable on construction and unsets it on destruction, keeping the map so the
// destructor knows the names; a value the variable had before is not put back.
struct StandinEnv {
    explicit StandinEnv(const std::map<std::string, std::string> &vars) : vars_(vars)
    {
        for (auto &[k, v] : vars_)
            setenv(k.c_str(), v.c_str(), 1);
    }
    ~StandinEnv()
    {
        for (auto &[k, v] : vars_)
            unsetenv(k.c_str());
    }
    std::map<std::string, std::string> vars_;
};

// Lists handed out and given back by number; a release of anything else counts as an error.
void expect_balanced(const std::string &ledger, int *gets)
{
    // Net count per list number: +1 for each get and −1 for each release, with lines of other
    // kinds skipped; a record whose number reads #unknown fails the test.
    std::map<std::string, int> open;
    std::istringstream in(ledger);
    *gets = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string what, api, num;
        words >> what >> api >> num;
        if (what != "get" && what != "release")
            continue;
        EXPECT_NE(num, "#unknown") << line;
        if (what == "get")
            ++*gets;
        open[num] += what == "get" ? 1 : -1;
    }
    // A list whose net count is not zero was given back more than once or not at all.
    for (auto &[n, c] : open)
        EXPECT_EQ(c, 0) << "list " << n << " not given back once";
}

lua_State *mnf_state(lua_Alloc alloc, void *ud)
{
    lua_State *L = lua_newstate(alloc, ud);
    luaL_openlibs(L);
    luaL_requiref(L, "c.mnf", luaopen_mnf, 0);
    // luaL_requiref leaves the module table on the stack; emptying the stack hands callers an
    // empty one.
    lua_settop(L, 0);
    return L;
}

TEST(MnfMemory, ListsGoBackWhenAConversionRunsOutOfMemory)
{
    vt::TempDir d;
    std::string ledger = d / "ledger.txt";
    StandinEnv env(
        {{"SELVIX_STANDIN_MODE", "full"}, {"SELVIX_STANDIN_COUNT", "12"}, {"SELVIX_STANDIN_LEDGER", ledger}});
    vt::LuaBudget b;
    lua_State *L = mnf_state(vt::budget_alloc, &b);
    ASSERT_EQ(luaL_loadstring(L, "local c = require 'c.mnf' "
                                 "return function(name) return pcall(c[name]) end"),
              LUA_OK);
    // The chunk's one result stays on the stack: a function that calls the named entry of the
    // module under pcall.
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);

    std::map<std::string, int> failed, succeeded;
    for (const char *name : {"ipset_list", "rule_list", "get_api_call_stats", "get_profile"}) {
        // extra runs 0, 331, …, 199924, which is 605 calls per name; each name must both fail and
        // succeed at least once.
        for (size_t extra = 0; extra < 200000; extra += 331) {
            if (vt::call_with_room(L, b, name, extra))
                succeeded[name]++;
            else
                failed[name]++;
        }
        EXPECT_GT(failed[name], 0) << name;
        EXPECT_GT(succeeded[name], 0) << name;
    }
    // The state is still whole: a listing with room to spare gives every set.
    ASSERT_EQ(luaL_dostring(L, "return #require('c.mnf').ipset_list()"), LUA_OK);
    // 12 is the SELVIX_STANDIN_COUNT set above.
    EXPECT_EQ(lua_tointeger(L, -1), 12);
    lua_close(L);

    int gets = 0;
    expect_balanced(vt::read_file(ledger), &gets);
    // More than a thousand gets rule out a ledger that balances only because it is nearly empty.
    EXPECT_GT(gets, 1000);
}

// Every state of every thread counts into the same rows; each row ends at exactly what was called.
TEST(MnfThreads, StatisticsAddUpAcrossStates)
{
    // Only api_checkIPSetEntry is set to fail, so its row is expected at 0/n and every other row
    // with no errors.
    StandinEnv env({{"SELVIX_STANDIN_MODE", "full"}, {"SELVIX_STANDIN_FAIL", "api_checkIPSetEntry"}});
    constexpr int kThreads = 8, kRounds = 400;
    vt::LuaBudget unlimited;
    lua_State *main_state = mnf_state(vt::budget_alloc, &unlimited);
    // The rows are reset before any thread starts, so they hold only the calls of the rounds
    // below.
    ASSERT_EQ(luaL_dostring(main_state, "return require('c.mnf').reset_api_call_stats()"), LUA_OK);

    const char *round = R"LUA(
local c = require "c.mnf"
local set = '{"setname":"s","settype":"hash:ip","direction":"dst"}'
for i = 1, ... do
  assert(c.ipset_add(set, "10.0.0." .. (i % 250)) == true)
  assert(c.ipset_test("s", "10.0.0.1") == false)
  assert(#c.rule_list().profiles == 3)
  assert(c.ipset_check("nothing") == false)
end
)LUA";
    std::vector<std::thread> threads;
    // −1 is not a Lua status code, so a thread that never stored its result still fails the check;
    // each thread writes only its own slot, so no lock is needed.
    std::vector<int> results(kThreads, -1);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Each thread has a state of its own with the default allocator; only the module's
            // call statistics are shared between them.
            lua_State *L = luaL_newstate();
            luaL_openlibs(L);
            luaL_requiref(L, "c.mnf", luaopen_mnf, 0);
            lua_settop(L, 0);
            int rc = luaL_loadstring(L, round);
            if (rc == LUA_OK) {
                lua_pushinteger(L, kRounds);
                rc = lua_pcall(L, 1, 0, 0);
            }
            results[t] = rc;
            lua_close(L);
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(results[t], LUA_OK) << "thread " << t;

    ASSERT_EQ(luaL_dostring(main_state, R"LUA(
local out = {}
for _, r in ipairs(require("c.mnf").get_api_call_stats()) do
  out[#out + 1] = r.apiname .. " " .. r.okcnt .. "/" .. r.errcnt
end
return table.concat(out, ",")
)LUA"),
              LUA_OK);
    // With 8 threads of 400 rounds, n is 3200 and three is 9600: the expected counts for rows hit
    // once and three times per round.
    std::string n = std::to_string(kThreads * kRounds);
    std::string three = std::to_string(3 * kThreads * kRounds);
    EXPECT_EQ(
        std::string(lua_tostring(main_state, -1)),
        "api_addIPSets " + n + "/0,api_deleteIPSetsEntry 0/0,api_checkIPSetEntry 0/" + n +
            ",api_clearIPSets 0/0,api_deleteIPSets 0/0,api_releaseIPSetsAllConf " + n + "/0,api_getIPSetsAllConf " + n +
            "/0,api_releaseIPSetsAllInfo 0/0,api_getIPSetsAllInfo 0/0,api_addFirewallTrafficControl 0/0,"
            "api_deleteFirewallTrafficControl 0/0,api_releaseFirewallTrafficControl " +
            three + "/0,api_getFirewallTrafficControl " + three + "/0,api_releaseTrafficControlAllProfileStatus " + n +
            "/0,api_getTrafficControlAllProfileStatus " + n + "/0,api_getTrafficControlProfile " + n + "/0");
    lua_close(main_state);
}

// The same through the engine: worker threads of c.thread and the main state count into the same rows.
TEST(MnfWorkers, StatisticsAddUpAcrossWorkerStates)
{
    constexpr int kWorkers = 6, kRounds = 300;
    vt::TempDir d;
    vt::copy_stage(d.path);
    // The staged directory receives the test's Lua script as init.lua, and the engine is run from
    // that directory.
    vt::copy_file(std::string(VEL_TESTS_DIR) + "/c.mnf/mnf_workers.lua", d / "init.lua");
    vt::RunOptions o;
    // LD_LIBRARY_PATH points the engine at the library built for the test; the worker count and
    // the number of rounds reach the script through the environment.
    o.env = {{"LD_LIBRARY_PATH", vt::test_bin("gateway-standin")},
             {"SELVIX_STANDIN_FAIL", "api_checkIPSetEntry"},
             {"MNF_WORKERS", std::to_string(kWorkers)},
             {"MNF_ROUNDS", std::to_string(kRounds)}};
    o.timeout = std::chrono::milliseconds(90000);
    vt::RunResult r = vt::run({d / "velnor-dpi-inner"}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The main state runs its rounds too, so n is (6 + 1) × 300 = 2100 and three is 6300.
    std::string n = std::to_string((kWorkers + 1) * kRounds);
    std::string three = std::to_string(3 * (kWorkers + 1) * kRounds);
    EXPECT_EQ(vt::read_file(d / "out.txt"),
              "done " + std::to_string(kWorkers) +
                  "\n"
                  "api_addIPSets " +
                  n + "/0\napi_deleteIPSetsEntry 0/0\napi_checkIPSetEntry 0/" + n +
                  "\napi_clearIPSets 0/0\napi_deleteIPSets 0/0\napi_releaseIPSetsAllConf " + n +
                  "/0\napi_getIPSetsAllConf " + n +
                  "/0\napi_releaseIPSetsAllInfo 0/0\napi_getIPSetsAllInfo 0/0\napi_addFirewallTrafficControl 0/0\n"
                  "api_deleteFirewallTrafficControl 0/0\napi_releaseFirewallTrafficControl " +
                  three + "/0\napi_getFirewallTrafficControl " + three +
                  "/0\napi_releaseTrafficControlAllProfileStatus " + n + "/0\napi_getTrafficControlAllProfileStatus " +
                  n + "/0\napi_getTrafficControlProfile " + n + "/0\n")
        << r.out << r.err;
}

TEST(MnfBlocks, SizesNeverWrap)
{
    // most is the largest count whose block still fits in size_t; one more element must give 0
    // rather than a wrapped size. For 3 elements the size is 136 + 3 × 64 = 328.
    const size_t head = 136, elem = 64;
    size_t most = (SIZE_MAX - head) / elem;
    EXPECT_EQ(mnf::block_size(head, elem, 0), head);
    EXPECT_EQ(mnf::block_size(head, elem, 3), head + 3 * elem);
    EXPECT_EQ(mnf::block_size(head, elem, most), head + most * elem);
    EXPECT_EQ(mnf::block_size(head, elem, most + 1), 0u);
    EXPECT_EQ(mnf::block_size(head, elem, SIZE_MAX), 0u);
    // SIZE_MAX / 64 elements take SIZE_MAX − 63 bytes; adding a 280-byte head passes SIZE_MAX, so
    // 0 is expected.
    EXPECT_EQ(mnf::block_size(280, 64, SIZE_MAX / 64), 0u);
}

}  // namespace
