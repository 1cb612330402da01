/* The script host: Lua state assembly, bundle loading, entry calls and the message route. */
#ifndef LCMD_CORE_H
#define LCMD_CORE_H

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#ifdef __cplusplus
extern "C" {
#endif

lua_State *lcmd_start_L(const char *dirname, int isclient);
/* The same, with prepare run on the assembled state before the bundle's chunk runs (NULL: none). */
lua_State *lcmd_start_L_prepared(const char *dirname, int isclient, lua_CFunction prepare);
/* The collector pacing every state of the host runs with (lcmd_start_L sets it). */
void lcmd_gc_pacing(lua_State *L);
/* The process's heap thresholds, set once at start by every role that runs scripts (and by benchmarks
 * that measure what those roles do). */
void lcmd_heap_policy(void);
int lcmd_load_file(lua_State *L, const char *dirname);
char *lcmd_read_file(const char *dirname, int *buflen, const char **name);
void lcmd_rootpath(lua_State *L, const char *dirname);
int lcmd_boot(lua_State *L, const char *tmppath, const char *datapath);

int app_lcmd_init(const char *dirname, const char *tmppath, const char *datapath, const char *config, int argc,
                  const char **initmsg);
int app_lcmd_runmsg(const char *msg, char **resultmsg, char **errmsg);
void app_lcmd_interactive(void);
void *app_lcmd_loop(void *arg);
/* Called by the main thread right before it creates the loop thread: its own messages then take the socket. */
void app_lcmd_loop_handoff(void);
int app_lcmd_unittest(const char *dirname, int argc, char **argv);
int lcmd_luav(void);
/* The script, tmp and data directories recorded by app_lcmd_init (NULL before, and in the ut role). */
void lcmd_paths(const char **dirname, const char **tmppath, const char **datapath);

/* The modules every state gets, handed over once at start by the program, before the first state is
 * built: the library modules pre-loaded by name, and the native modules. Each table ends with a row
 * {NULL, NULL} and is opened in its order, with require semantics and no global. */
void lcmd_set_modules(const luaL_Reg *libs, const luaL_Reg *natives);
/* With them, the function that makes a worker state's library waits raw waits, in which a cancel of the
 * worker acts (LuaSocket's: lcmd_luasocket_rawwaits, in the modules floor, which the host cannot link); run
 * on every worker state before its bundle's chunk (lcmd_worker_life.cpp). Without it a cancel acts in those
 * waits only once they return. */
void lcmd_set_worker_waits(void (*waits)(lua_State *L));
/* Opens the pre-loaded library modules and drops their tables. */
int lcmd_luaclib_builtin(lua_State *L);
/* Opens the native modules and drops their tables. */
void lcmd_open_modules(lua_State *L);
/* Sets the global CENUM. */
int lcmd_enum_init(lua_State *L);

/* Pushes the global name, read raw (a script's strict-mode metatable on _G cannot raise here), and
 * returns its type. */
int lcmd_push_global(lua_State *L, const char *name);

/* Text of an error value for log lines; never runs metamethods. Valid while the value is on the stack. */
const char *lcmd_errtext(lua_State *L, int idx);

#ifdef __cplusplus
}
#endif

#endif
