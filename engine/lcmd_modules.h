/* The native modules of every Lua state: their openers, the one-line registration shims, and the table
 * that registers them all in the fixed order (lcmd_modules.cpp). */
#ifndef LCMD_MODULES_H
#define LCMD_MODULES_H

#include <lua5.3/lua.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers every native module with require semantics and no global, in the fixed order; the module
 * tables stay on the stack for the caller to drop. */
void lcmd_open_modules(lua_State *L);

/* Openers: each builds and returns its module's table. */
int luaopen_kernel(lua_State *L);
int luaopen_regex(lua_State *L);
int luaopen_sys(lua_State *L);
int luaopen_thread(lua_State *L);
int luaopen_time(lua_State *L);
int luaopen_file(lua_State *L);
int luaopen_crypto(lua_State *L);
int luaopen_ssl(lua_State *L);
int luaopen_capi(lua_State *L);
int luaopen_mnf(lua_State *L);
int luaopen_arch(lua_State *L);
int luaopen_socket(lua_State *L);

/* Registration shims, one module each; each returns 0 and leaves the module table on the stack. */
int lcmd_sys_init(lua_State *L); /* c.kernel, c.regex, c.sys, c.thread, c.time, c.file */
int lcmd_crypto_init(lua_State *L);
int lcmd_ssl_init(lua_State *L);
int lcmd_capi_init(lua_State *L);
int lcmd_mnf_init(lua_State *L);
int lcmd_arch_init(lua_State *L, int isclient);
int lcmd_socket_init(lua_State *L);

#ifdef __cplusplus
}
#endif

#endif
