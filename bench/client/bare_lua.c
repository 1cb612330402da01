/* The start-up baseline: a bare Lua 5.3 state that loads the modules the example bundle serves with
 * (socket.core, socket.unix, cjson), binds and listens on SOCKET_PATH, answers one request and exits.
 * Usage: bench_bare_lua SOCKET_PATH */
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>
#include <stdio.h>

int luaopen_socket_core(lua_State *L);
int luaopen_socket_unix(lua_State *L);
int luaopen_cjson(lua_State *L);

static const char script[] = "local cjson = require 'cjson'\n"
                             "local socket = require 'socket.core'\n"
                             "local unix = require 'socket.unix'\n"
                             "local path = ...\n"
                             "os.remove(path)\n"
                             "local server = unix.stream()\n"
                             "assert(server:bind(path))\n"
                             "assert(server:listen(32))\n"
                             "local conn = server:accept()\n"
                             "local hdr = conn:receive(4)\n"
                             "local msg = cjson.decode((conn:receive((string.unpack('=I4', hdr)))))\n"
                             "conn:send(string.pack('=s4', cjson.encode({ret = 0, data = msg})))\n"
                             "conn:close()\n"
                             "server:close()\n"
                             "os.remove(path)\n";

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
    lua_pushcfunction(L, luaopen_socket_core);
    lua_setfield(L, -2, "socket.core");
    lua_pushcfunction(L, luaopen_socket_unix);
    lua_setfield(L, -2, "socket.unix");
    lua_pushcfunction(L, luaopen_cjson);
    lua_setfield(L, -2, "cjson");
    lua_pop(L, 1);
    if (luaL_loadstring(L, script) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        return 1;
    }
    lua_pushstring(L, argv[1]);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        return 1;
    }
    lua_close(L);
    return 0;
}
