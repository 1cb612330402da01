/* Worker threads: each runs one JSON message on a private Lua state built like the main one, and the
 * registry of the threads the engine started, which c.thread consults before it touches a thread id. */
#ifndef LCMD_WORKER_H
#define LCMD_WORKER_H

#include <lua5.3/lua.h>
#include <pthread.h>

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

/* Kinds of registered threads: only workers may be cancelled. */
enum { LCMD_THREAD_MAIN = 1, LCMD_THREAD_LOOP = 2, LCMD_THREAD_WORKER = 3 };

/* The host records its main and loop threads; a thread unregisters itself before it ends. */
void lcmd_thread_register(pthread_t id, int kind);
void lcmd_thread_unregister(pthread_t id);
/* True for the calling thread and for a registered thread (which has not ended yet). */
int lcmd_thread_isalive(unsigned long id);
/* Asks a registered worker to end at its next cancellation point; 1 when asked, 0 for any other id. */
int lcmd_thread_cancel(unsigned long id);

#ifdef __cplusplus
}
#endif

#endif
