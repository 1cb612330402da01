// Library modules pre-loaded into every state: required by name, never globals.
#include "lcmd_core.h"
#include "lcmd_luasocket.h"

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

extern "C" {
int luaopen_cjson(lua_State *L);
int luaopen_pcap(lua_State *L);
int luaopen_socket_core(lua_State *L);
int luaopen_socket_unix(lua_State *L);
int luaopen_mime_core(lua_State *L);
int luaopen_pb(lua_State *L);
}

// The null row ends the loop below.
static const luaL_Reg g_builtin_libs[] = {
    {"cjson", luaopen_cjson},
    {"pcap", luaopen_pcap},
    {"socket.core", luaopen_socket_core},
    {"socket.unix", luaopen_socket_unix},
    {"mime.core", luaopen_mime_core},
    {"pb", luaopen_pb},
    {nullptr, nullptr},
};

extern "C" int lcmd_luaclib_builtin(lua_State *L)
{
    for (const luaL_Reg *lib = g_builtin_libs; lib->func; lib++) {
        // With glb 0 the module is stored in package.loaded under its name with no global set; its
        // table is left on the stack.
        luaL_requiref(L, lib->name, lib->func, 0);
        // Drops the module table that luaL_requiref left.
        lua_pop(L, 1);
    }
    // Runs after the loop, because it changes only the socket.core and socket.unix classes the
    // state already has.
    lcmd_luasocket_adapt(L);
    return 0;
}
