// What both pb fuzz targets share: a bare Lua state with pb, and a probe (a Lua chunk) called with the
// input. A Lua error is an answer, not a finding; a finding is a crash, a sanitizer report, a C++
// exception that got out of a Lua function, or the probe's own check failing ("PROBE:" in the error).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "bare_lua.h"

extern "C" int luaopen_pb(lua_State *L);

namespace pbfuzz {

inline lua_State *open_state()
{
    lua_State *L = vt::bare_lua({{"pb", luaopen_pb}});
    if (!L)
        abort();
    return L;
}

// Loads the probe once into the registry; returns its reference.
inline int load_probe(lua_State *L, const char *probe)
{
    if (luaL_loadstring(L, probe) != LUA_OK) {
        fprintf(stderr, "probe: %s\n", lua_tostring(L, -1));
        abort();
    }
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

inline void run_probe(lua_State *L, int probe, const uint8_t *data, size_t size)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, probe);
    lua_pushlstring(L, reinterpret_cast<const char *>(data), size);
    int rc;
    try {
        rc = lua_pcall(L, 1, 0, 0);
    } catch (...) {
        fprintf(stderr, "a C++ exception left a Lua function\n");
        abort();
    }
    if (rc != LUA_OK) {
        const char *e = lua_tostring(L, -1);
        if (!e || strstr(e, "PROBE:")) {
            fprintf(stderr, "%s\n", e ? e : "(error object is not a string)");
            abort();
        }
    }
    lua_settop(L, 0);
    // What the input allocated goes before it ends: libFuzzer then sees as many frees as mallocs and runs
    // no leak check of its own after each input (a state kept across inputs would be scanned every time).
    lua_gc(L, LUA_GCCOLLECT, 0);
}

}  // namespace pbfuzz
