// c.mnf address-set adds from Lua (entries as a JSON list of 1, 100 and 10,000 addresses a call, and the
// single-entry form) beside a bare C loop that builds the same block from a C array and calls the same
// export of the gateway library. Measured interleaved; each figure is the median of the repeats.
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "g_igd_obj.h"
#include "g_selvix.h"
#include "lcmd_bindings.h"

namespace {

using vb::clk;

using vb::median;

std::string address(int i)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    return buf;
}

// The Lua loop, compiled once per size: calls of ipset_add_list (or ipset_add for single) per run.
int lua_loop(lua_State *L, int entries, bool single)
{
    std::string list = "[";
    for (int i = 0; i < entries; i++)
        list += (i ? ",\"" : "\"") + address(i) + "\"";
    list += "]";
    std::string code = "local m = require('c.mnf') "
                       "local conf = '{\"setname\":\"bench\",\"settype\":\"hash:ip\",\"direction\":\"dst\"}' "
                       "local arg = ... "
                       "return function(calls) for i = 1, calls do ";
    // A false return raises an error, so a failed add ends the run instead of being timed as a
    // fast call.
    code += single ? "if not m.ipset_add(conf, arg) then error('add') end"
                   : "if not m.ipset_add_list(conf, arg) then error('add') end";
    code += " end end";
    if (luaL_loadstring(L, code.c_str()) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        exit(1);
    }
    // The argument becomes the chunk's vararg, captured as the upvalue arg, so the address text is
    // built here once and never inside the timed loop; the single form always adds address(1).
    lua_pushstring(L, single ? address(1).c_str() : list.c_str());
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        exit(1);
    }
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

// The function and its argument are pushed before the clock starts, so only the loop is timed; the
// result is time per call in vb::since's default unit.
double run_lua(lua_State *L, int ref, int calls)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_pushinteger(L, calls);
    auto t0 = clk::now();
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        exit(1);
    }
    return vb::since(t0) / calls;
}

// The same block, built by hand: header, set, entries right behind, all zeroed.
double run_bare(const std::vector<std::string> &entries, int calls)
{
    auto t0 = clk::now();
    for (int c = 0; c < calls; c++) {
        size_t n = entries.size();
        // One calloc holds the header, one set and n entries back to back; for n = 100 that is the
        // two struct sizes plus 100 entry sizes.
        size_t size = sizeof(T_ST_IPSetsConf) + sizeof(T_ST_IPSetConf) + n * sizeof(T_ST_IPSet_Entry);
        auto *head = static_cast<T_ST_IPSetsConf *>(calloc(1, size));
        // head + 1 points just past the header, and set + 1 points just past the set, which is
        // where the entry array starts.
        auto *set = reinterpret_cast<T_ST_IPSetConf *>(head + 1);
        auto *entry = reinterpret_cast<T_ST_IPSet_Entry *>(set + 1);
        head->SetNum = 1;
        head->data = set;
        // The copies carry no terminator; calloc zeroed the block, so the names still end in a
        // zero byte.
        memcpy(set->SetName, "bench", 5);
        memcpy(set->SetType, "hash:ip", 7);
        set->Protocol = 1;
        set->Direction = 2;
        set->EntryNum = static_cast<UINT32>(n);
        set->EntryInfo = entry;
        for (size_t i = 0; i < n; i++)
            memcpy(entry[i].value, entries[i].data(), std::min(entries[i].size(), sizeof(entry[i].value) - 1));
        // A nonzero return ends the program, as a failed add does on the Lua side.
        if (api_addIPSets(head) != 0)
            exit(1);
        free(head);
    }
    return vb::since(t0) / calls;
}

}  // namespace

int main()
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "c.mnf", luaopen_mnf, 0);
    lua_settop(L, 0);

    // Call counts shrink as entries grow: 2,000 calls of 100 and 20 calls of 10,000 both add
    // 200,000 entries per run.
    struct size_t_ {
        const char *what;
        int entries;
        bool single;
        int calls;
    } sizes[] = {
        {"ipset_add, 1 entry", 1, true, 20000},
        {"ipset_add_list, 1", 1, false, 20000},
        {"ipset_add_list, 100", 100, false, 2000},
        {"ipset_add_list, 10000", 10000, false, 20},
    };
    const int repeats = 9;
    printf("address-set adds against the installed gateway library; median of %d interleaved runs\n", repeats);
    for (const auto &s : sizes) {
        int ref = lua_loop(L, s.entries, s.single);
        std::vector<std::string> entries;
        // The single row uses only address(1), the same entry that the Lua loop passes.
        for (int i = 0; i < (s.single ? 1 : s.entries); i++)
            entries.push_back(s.single ? address(1) : address(i));
        std::vector<double> lua, bare;
        for (int r = 0; r < repeats; r++) {
            lua.push_back(run_lua(L, ref, s.calls));
            bare.push_back(run_bare(entries, s.calls));
        }
        double ours = median(lua), base = median(bare);
        printf("%-24s c.mnf %10.2f us/call   bare C block %10.2f us/call   ratio %6.2f   (%.0f entries/s from Lua)\n",
               s.what, ours * 1e6, base * 1e6, ours / base, s.entries / ours);
        fflush(stdout);
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
    }
    lua_close(L);
    return 0;
}
