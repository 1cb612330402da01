/* The engine's native modules: their openers, each builds and returns its module's table (tests and
 * benchmarks open one module alone with luaL_requiref). */
#ifndef LCMD_MODULES_H
#define LCMD_MODULES_H

#include <lua5.3/lua.h>

#ifdef __cplusplus
extern "C" {
#endif

int luaopen_kernel(lua_State *L);
int luaopen_regex(lua_State *L);
int luaopen_sys(lua_State *L);
int luaopen_thread(lua_State *L);
int luaopen_time(lua_State *L);
int luaopen_file(lua_State *L);
int luaopen_crypto(lua_State *L);
int luaopen_ssl(lua_State *L);
int luaopen_socket(lua_State *L);
/* Library modules of ours, pre-loaded under their library names. */
int luaopen_pcap(lua_State *L);
int luaopen_pb(lua_State *L);

#ifdef __cplusplus
}
#endif

#endif
