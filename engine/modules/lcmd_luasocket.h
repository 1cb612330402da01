/* Our changes to LuaSocket, per Lua state: "bindtodevice" for TCP and UDP objects, close-on-exec accepted
 * sockets; on a worker's state, its waits as raw waits. */
#ifndef LCMD_LUASOCKET_H
#define LCMD_LUASOCKET_H

#include <lua5.3/lua.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Openers of socket.core and socket.unix with our changes, for the table of pre-loaded modules: each runs
 * the library's own opener, then changes the classes it made, in this state only. */
int lcmd_luaopen_socket_core(lua_State *L);
int lcmd_luaopen_socket_unix(lua_State *L);

/* The changes alone, to the classes of both modules that the state has (opened before). */
void lcmd_luasocket_adapt(lua_State *L);

/* On a worker's state (lcmd_luasocket_waits.cpp): sleep, select, and the waiting methods of the classes the
 * state has become raw waits, in which a cancel of the worker acts. Handed to the host, which runs it on
 * every worker state before the bundle's chunk (lcmd_set_worker_waits). */
void lcmd_luasocket_rawwaits(lua_State *L);

#ifdef __cplusplus
}
#endif

#endif
