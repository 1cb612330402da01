/* Openers of the native modules, registered in every Lua state in the order of lcmd_core's table. */
#ifndef LCMD_MODULES_H
#define LCMD_MODULES_H

#include <lua5.3/lua.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each opener registers its module(s) with require semantics, no global, and leaves the tables on the stack. */
int lcmd_crypto_init(lua_State *L, int isclient);
int lcmd_capi_init(lua_State *L, int isclient);
int lcmd_arch_init(lua_State *L, int isclient);

#ifdef __cplusplus
}
#endif

#endif
