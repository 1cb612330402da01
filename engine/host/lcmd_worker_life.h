/* Worker threads: each runs one JSON message on a private Lua state built like the main one. */
#ifndef LCMD_WORKER_LIFE_H
#define LCMD_WORKER_LIFE_H

#include <lua5.3/lua.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts a detached worker on args (a heap text). Returns the thread's id, and args then belongs to the
 * worker; or 0 after logging "call pthread_create failed", and args is still the caller's. The worker
 * is created with SIGINT blocked, so the console's interrupt reaches the main thread. */
unsigned long lcmd_run_thread(char *args);

/* Prepares an assembled state for a worker: the count hook that acts on a pending cancel between Lua
 * instructions, and LuaSocket's waits as raw waits. A lua_CFunction, run before the bundle's chunk. */
int lcmd_worker_prepare(lua_State *L);

#ifdef __cplusplus
}
#endif

#endif
