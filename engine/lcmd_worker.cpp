// Worker threads: one JSON message each, on a private Lua state assembled like the main one, booted,
// given the engine's log settings and the master configuration, then closed. The registry of the threads
// the engine started lets c.thread refuse ids of threads that ended or were never ours: the platform's
// signal and cancel calls are undefined on those.
#include "lcmd_worker.h"

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <unordered_map>

#include "app_dpi_common.h"
#include "lcmd_core.h"

namespace {

pthread_mutex_t g_reg_lock = PTHREAD_MUTEX_INITIALIZER;
// Allocated once and never freed: threads may still unregister while the process exits.
std::unordered_map<unsigned long, int> *g_reg;

// Runs under g_reg_lock. A failed insertion leaves the thread unregistered: it runs all the same, and
// c.thread then treats its id as one it does not know.
void reg_put(unsigned long id, int kind)
{
    try {
        if (!g_reg)
            g_reg = new std::unordered_map<unsigned long, int>();
        (*g_reg)[id] = kind;
    } catch (const std::bad_alloc &) {
    }
}

int reg_kind(unsigned long id)
{
    if (!g_reg)
        return 0;
    auto it = g_reg->find(id);
    return it == g_reg->end() ? 0 : it->second;
}

}  // namespace

extern "C" void lcmd_thread_register(pthread_t id, int kind)
{
    pthread_mutex_lock(&g_reg_lock);
    reg_put(static_cast<unsigned long>(id), kind);
    pthread_mutex_unlock(&g_reg_lock);
}

extern "C" void lcmd_thread_unregister(pthread_t id)
{
    pthread_mutex_lock(&g_reg_lock);
    if (g_reg)
        g_reg->erase(static_cast<unsigned long>(id));
    pthread_mutex_unlock(&g_reg_lock);
}

extern "C" int lcmd_thread_isalive(unsigned long id)
{
    if (pthread_equal((pthread_t)id, pthread_self()))
        return 1;
    pthread_mutex_lock(&g_reg_lock);
    int alive = reg_kind(id) != 0;
    pthread_mutex_unlock(&g_reg_lock);
    return alive;
}

extern "C" int lcmd_thread_cancel(unsigned long id)
{
    // A worker unregisters itself under this lock before it ends, so the id is live while we hold it.
    pthread_mutex_lock(&g_reg_lock);
    int asked = reg_kind(id) == LCMD_THREAD_WORKER && pthread_cancel((pthread_t)id) == 0;
    pthread_mutex_unlock(&g_reg_lock);
    return asked;
}

// ---- the worker ----

struct lcmd_start_thread_t {
    char *args;
    lua_State *L;
};

// Clean-up of a worker, on its normal end and on its cancellation alike: exactly once, and every
// resource is taken out of the record before it is freed; the record goes last.
static void lcmd_free_thread(void *arg)
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    auto *rec = static_cast<lcmd_start_thread_t *>(arg);
    char *args = rec->args;
    rec->args = nullptr;
    free(args);
    lua_State *L = rec->L;
    rec->L = nullptr;
    if (L)
        lua_close(L);
    free(rec);
    lcmd_thread_unregister(pthread_self());
}

static int push_text(lua_State *L)
{
    lua_pushstring(L, static_cast<const char *>(lua_touserdata(L, 1)));
    return 1;
}

// The worker's lcmd_runmsg with the message at index 1, raw read of the global as the host does.
static int call_runmsg(lua_State *L)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushliteral(L, "lcmd_runmsg");
    lua_rawget(L, -2);
    lua_remove(L, -2);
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
    // The exchange holds a descriptor and the reply's buffer: no cancellation until both are let go.
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    char *reply = nullptr;
    int rc = app_lcmd_runmsg("{\"subtype\":\"sys\",\"action\":\"get_conf_master_sync\"}", &reply, nullptr);
    int prep = LUA_OK;
    if (rc == 0 && reply)
        prep = prepare_runmsg(L, reply);
    free(reply);
    pthread_setcancelstate(old, nullptr);
    if (rc != 0 || !reply)
        return -1;
    return finish_runmsg(L, prep, __func__);
}

static void worker_body(lcmd_start_thread_t *rec)
{
    const char *dir = nullptr, *tmp = nullptr, *data = nullptr;
    lcmd_paths(&dir, &tmp, &data);
    if (dir)
        rec->L = lcmd_start_L(dir, 1);
    if (!rec->L) {
        vel_printf_format(DEBUG_FATAL, "run_thread", "failed load lua thread");
        return;
    }
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_testcancel();
    if (lcmd_boot(rec->L, tmp, data) != 0)
        return;
    thread_set_log(rec->L);
    thread_sync_conf(rec->L);
    finish_runmsg(rec->L, prepare_runmsg(rec->L, rec->args), "run_thread");
}

// The clean-up is registered the way glibc's C macros register it: a jump buffer that the cancellation
// reaches through glibc's own unwinder. The C++ form of pthread_cleanup_push is a destructor run by the
// C++ runtime's unwinder, and that aborts the process when the program carries a static copy of the
// unwinder beside the one glibc loads for cancellation.
extern "C" {
void __pthread_register_cancel(__pthread_unwind_buf_t *buf);
void __pthread_unregister_cancel(__pthread_unwind_buf_t *buf);
[[noreturn]] void __pthread_unwind_next(__pthread_unwind_buf_t *buf);
}

static void *run_thread(void *arg)
{
    // Assembly reads the bundle through descriptors and buffers: a cancellation asked meanwhile waits
    // until the state is in the record, where the clean-up finds it.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    // On the heap, so that its content is in memory, not in registers, when a cancellation jumps back.
    auto *rec = static_cast<lcmd_start_thread_t *>(calloc(1, sizeof(lcmd_start_thread_t)));
    if (!rec) {
        free(arg);
        vel_printf_format(DEBUG_FATAL, "run_thread", "failed load lua thread");
        lcmd_thread_unregister(pthread_self());
        return nullptr;
    }
    rec->args = static_cast<char *>(arg);
    __pthread_unwind_buf_t cancel_buf;
    if (__sigsetjmp_cancel(cancel_buf.__cancel_jmp_buf, 0)) {
        lcmd_free_thread(rec);
        __pthread_unwind_next(&cancel_buf);
    }
    __pthread_register_cancel(&cancel_buf);
    worker_body(rec);
    __pthread_unregister_cancel(&cancel_buf);
    lcmd_free_thread(rec);
    return nullptr;
}

extern "C" unsigned long lcmd_run_thread(char *args)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_t tid;
    // Registered before the worker can reach its clean-up, which unregisters it under the same lock.
    pthread_mutex_lock(&g_reg_lock);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int rc = pthread_create(&tid, nullptr, run_thread, args);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc == 0) {
        reg_put(static_cast<unsigned long>(tid), LCMD_THREAD_WORKER);
        pthread_detach(tid);
    }
    pthread_mutex_unlock(&g_reg_lock);
    if (rc != 0) {
        velnor_printf(DEBUG_ERROR, "call pthread_create failed");
        return 0;
    }
    return static_cast<unsigned long>(tid);
}
