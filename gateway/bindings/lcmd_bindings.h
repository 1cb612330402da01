/* The gateway library's calls as Lua modules: c.capi, c.mnf and c.arch. Their openers, each builds and
 * returns its module's table. */
#ifndef LCMD_BINDINGS_H
#define LCMD_BINDINGS_H

#include <lua5.3/lua.h>

#ifdef __cplusplus
extern "C" {
#endif

int luaopen_capi(lua_State *L);
int luaopen_mnf(lua_State *L);
int luaopen_arch(lua_State *L);

#ifdef __cplusplus
}
#endif

#endif
