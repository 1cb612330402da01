/* The registry of the threads the engine started: the main and loop threads, and every worker while it
 * runs. c.thread consults it before it touches a thread id, since the platform's signal and cancel calls
 * are undefined on a thread that ended or was never ours; a cancel reaches a worker's state through it. */
#ifndef LCMD_THREAD_REGISTRY_H
#define LCMD_THREAD_REGISTRY_H

#include <lua5.3/lua.h>
#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of registered threads: only workers may be cancelled. */
enum { LCMD_THREAD_MAIN = 1, LCMD_THREAD_LOOP = 2, LCMD_THREAD_WORKER = 3 };

/* What a cancel reaches of a worker. Owned by the worker, which unregisters before it frees it.
 * L: the worker's state once assembled, set and taken with lcmd_thread_swapstate; a cancel sets hook on it
 * (count 1), so that Lua code on the state's main thread acts at its next instruction.
 * cancel: set by lcmd_thread_cancel once the thread's cancellation is pending (read with lcmd_thread_cancelled). */
typedef struct {
    lua_State *L;
    lua_Hook hook;
    int cancel;
} lcmd_thread_slot_t;

/* The host records its main and loop threads; a thread unregisters itself before it ends. */
void lcmd_thread_register(pthread_t id, int kind);
void lcmd_thread_unregister(pthread_t id);

/* Creates a worker thread running run(arg), registered with slot before run can reach its own
 * unregistration. Returns pthread_create's result; *id is set on success. */
int lcmd_thread_start_worker(pthread_t *id, void *(*run)(void *), void *arg, lcmd_thread_slot_t *slot);

/* Sets the slot's state to L under the registry's lock and returns the one it held, so that a cancel
 * never hooks a state that is being closed. */
lua_State *lcmd_thread_swapstate(lcmd_thread_slot_t *slot, lua_State *L);

/* True for the calling thread and for a registered thread (which has not ended yet). */
int lcmd_thread_isalive(unsigned long id);

/* Asks a registered worker to end at its next cancellation point; 1 when asked, 0 for any other id. */
int lcmd_thread_cancel(unsigned long id);

/* True once a cancel of the slot's worker is pending. */
static inline int lcmd_thread_cancelled(const lcmd_thread_slot_t *slot)
{
    return __atomic_load_n(&slot->cancel, __ATOMIC_ACQUIRE);
}

#ifdef __cplusplus
}
#endif

#endif
