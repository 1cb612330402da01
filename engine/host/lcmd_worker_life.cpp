// A worker's life, start to end. Its module: modules/lcmd_thread.cpp; the thread registry: lcmd_thread_registry.cpp.
//
// Worker threads: one JSON message each, on a private Lua state assembled like the main one, booted,
// given the engine's log settings and the master configuration, then closed. Each is registered
// (lcmd_thread_registry.h) for its whole life, so that c.thread can cancel it.
//
// Cancellation. glibc's own stdio, Lua's io library, lfs and LuaSocket hold descriptors and memory in C
// locals across the platform's cancellation points, so a worker runs with cancellation disabled for its
// whole life and a cancel acts only where the worker holds nothing of its own in C:
//   - between Lua instructions: a count hook acts on a pending cancel. On the state's main thread the
//     hook is set by the cancel itself (lua_sethook may be called from any thread), so Lua code there runs
//     at full speed until then; every coroutine carries it from its creation, since nothing tells which
//     one runs. Finalisers run with hooks off, so a cancel never acts inside a __gc;
//   - in raw waits: our modules' own polls and sleeps, and LuaSocket's waits, which the worker's state
//     reaches through the closures installed by the waits the program hands over (lcmd_set_worker_waits;
//     LuaSocket's are in engine/modules/lcmd_luasocket_waits.cpp).
// The clean-up then closes the state (its finalisers close every file, directory and socket the script
// holds) and frees the message.
#include "lcmd_worker_life.h"

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app_dpi_common.h"
#include "lcmd_aux.h"
#include "lcmd_cancel.h"
#include "lcmd_core.h"
#include "lcmd_thread_registry.h"

// Lua instructions between two looks at a pending cancel: a busy loop ends within microseconds.
#ifndef LCMD_CANCEL_HOOK_COUNT
#define LCMD_CANCEL_HOOK_COUNT 1000
#endif

struct lcmd_start_thread_t {
    char *args;
    lcmd_thread_slot_t slot;  // the state (set once assembled) and the cancel flag, shared with the registry
};

static void cancel_hook(lua_State *L, lua_Debug *ar);

// ---- acting on a cancel ----

// The worker running on this thread, while its clean-up has not begun.
static thread_local lcmd_start_thread_t *t_worker;

// Acts on a pending cancel: the clean-up runs and the thread ends. Called only where the worker holds
// nothing in C and its state is in the record.
static void cancel_point(void)
{
    lcmd_start_thread_t *w = t_worker;
    if (!w || !w->slot.L || !lcmd_thread_cancelled(&w->slot))
        return;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_testcancel();
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

static void cancel_hook(lua_State *, lua_Debug *) { cancel_point(); }

// coroutine.create and coroutine.wrap: the new coroutine carries the count hook. The function is checked
// here as the library checks it, so that its error names the function the script called.
static int hooked_coroutine(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    lua_State *co = lua_tothread(L, -1);
    if (!co && lua_getupvalue(L, -1, 1)) { /* wrap's function holds its coroutine as upvalue 1 */
        co = lua_tothread(L, -1);
        lua_pop(L, 1);
    }
    if (co)
        lua_sethook(co, cancel_hook, LUA_MASKCOUNT, LCMD_CANCEL_HOOK_COUNT);
    return 1;
}

// The library modules' waits made raw waits, handed over by the program (lcmd_set_worker_waits); set once
// at start, before the first worker, and only read after.
static void (*g_library_waits)(lua_State *L);

extern "C" void lcmd_set_worker_waits(void (*waits)(lua_State *L)) { g_library_waits = waits; }

// Runs before the bundle's chunk, so that the chunk's coroutines and the functions it keeps in locals are
// the ones with the hook and the raw waits.
extern "C" int lcmd_worker_prepare(lua_State *L)
{
    if (g_library_waits)
        g_library_waits(L);
    lcmd_wrap_function(L, LUA_COLIBNAME, "create", hooked_coroutine);
    lcmd_wrap_function(L, LUA_COLIBNAME, "wrap", hooked_coroutine);
    return 0;
}

// ---- the worker ----

// Clean-up of a worker, on its normal end and on its cancellation alike: exactly once. The state goes
// first (its finalisers may still log), then the registration, then the record, which a cancel may reach
// until the registration is gone.
static void lcmd_free_thread(void *arg)
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    auto *rec = static_cast<lcmd_start_thread_t *>(arg);
    t_worker = nullptr;
    lcmd_rawwait_allow(0);
    lua_State *L = lcmd_thread_swapstate(&rec->slot, nullptr);
    if (L)
        lua_close(L);
    char *args = rec->args;
    rec->args = nullptr;
    free(args);
    // What the state freed sits in the free lists of this thread's heap (and of others it touched), which
    // no later free gives back: hand it to the system before the worker is seen to have ended.
    malloc_trim(0);
    lcmd_thread_unregister(pthread_self());
    free(rec);
}

static int push_text(lua_State *L)
{
    lua_pushstring(L, static_cast<const char *>(lua_touserdata(L, 1)));
    return 1;
}

// The worker's lcmd_runmsg with the message at index 1.
static int call_runmsg(lua_State *L)
{
    lcmd_push_global(L, "lcmd_runmsg");
    lua_insert(L, 1);
    lua_call(L, 1, 0);
    return 0;
}

// Copies text into the state (protected, so a memory error is a logged failure, not an abort), then
// runs lcmd_runmsg on it with cancellation as the caller left it. The text may be freed on return of
// the first step: the state holds its own copy.
static int prepare_runmsg(lua_State *L, const char *text)
{
    lua_pushcfunction(L, call_runmsg);
    lua_pushcfunction(L, push_text);
    lua_pushlightuserdata(L, const_cast<char *>(text));
    return lua_pcall(L, 1, 1, 0);
}

static int finish_runmsg(lua_State *L, int rc, const char *func)
{
    if (rc == LUA_OK)
        rc = lua_pcall(L, 1, 0, 0);
    if (rc != LUA_OK) {
        vel_printf_format(DEBUG_FATAL, func, "pcall %s failed :%s", "lcmd_runmsg", lcmd_errtext(L, -1));
        lua_settop(L, 0);
        return -1;
    }
    lua_settop(L, 0);
    return 0;
}

#define WORKER_LEVEL_SIZE 32
#define WORKER_FILE_SIZE 4096
#define WORKER_SETLOG_SIZE 4256

static int thread_set_log(lua_State *L)
{
    char level[WORKER_LEVEL_SIZE] = "", file[WORKER_FILE_SIZE] = "", msg[WORKER_SETLOG_SIZE];
    vel_printf_prio_get(level, sizeof(level), file, sizeof(file));
    // Sent as composed, without JSON escaping: the bundle reads the texts back as they are.
    if (file[0])
        snprintf(msg, sizeof(msg),
                 "{\"subtype\":\"sys\",\"action\":\"set_log\",\"isthread\":true,\"tag\":\"[thread]\","
                 "\"level\":\"%s\",\"file\":\"%s\"}",
                 level, file);
    else
        snprintf(msg, sizeof(msg),
                 "{\"subtype\":\"sys\",\"action\":\"set_log\",\"isthread\":true,\"tag\":\"[thread]\","
                 "\"level\":\"%s\"}",
                 level);
    return finish_runmsg(L, prepare_runmsg(L, msg), __func__);
}

static int thread_sync_conf(lua_State *L)
{
    char *reply = nullptr;
    int rc = app_lcmd_runmsg("{\"subtype\":\"sys\",\"action\":\"get_conf_master_sync\"}", &reply, nullptr);
    const bool answered = rc == 0 && reply;  // decided before the free: a freed pointer is not tested
    int prep = LUA_OK;
    if (answered)
        prep = prepare_runmsg(L, reply);
    free(reply);
    if (!answered)
        return -1;
    return finish_runmsg(L, prep, __func__);
}

// A cancel asked while the state was assembled, booted or given its first messages (C holds descriptors and
// buffers in those steps) acts between them, or at the first hook tick inside them.
static void worker_body(void *arg)
{
    auto *rec = static_cast<lcmd_start_thread_t *>(arg);
    t_worker = rec;
    const char *dir = nullptr, *tmp = nullptr, *data = nullptr;
    lcmd_paths(&dir, &tmp, &data);
    lua_State *L = dir ? lcmd_start_L_prepared(dir, 1, lcmd_worker_prepare) : nullptr;
    lcmd_thread_swapstate(&rec->slot, L);
    if (!L) {
        vel_printf_format(DEBUG_FATAL, "run_thread", "failed load lua thread");
        return;
    }
    lcmd_rawwait_allow(1);
    cancel_point();
    if (lcmd_boot(L, tmp, data) != 0)
        return;
    cancel_point();
    thread_set_log(L);
    cancel_point();
    thread_sync_conf(L);
    cancel_point();
    finish_runmsg(L, prepare_runmsg(L, rec->args), "run_thread");
}

static void *run_thread(void *arg)
{
    // Disabled for the worker's whole life: cancel_point and the raw waits are the only places it acts.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    lcmd_run_cancellable(worker_body, lcmd_free_thread, arg);
    return nullptr;
}

extern "C" unsigned long lcmd_run_thread(char *args)
{
    auto *rec = static_cast<lcmd_start_thread_t *>(malloc(sizeof(lcmd_start_thread_t)));
    if (!rec) {
        velnor_printf(DEBUG_ERROR, "call pthread_create failed");
        return 0;
    }
    *rec = lcmd_start_thread_t{.args = args, .slot = {.L = nullptr, .hook = cancel_hook, .cancel = 0}};
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_t tid;
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int rc = lcmd_thread_start_worker(&tid, run_thread, rec, &rec->slot);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        free(rec);
        velnor_printf(DEBUG_ERROR, "call pthread_create failed");
        return 0;
    }
    pthread_detach(tid);
    return static_cast<unsigned long>(tid);
}
