// The script host: builds every Lua state the same way, loads the bundle, calls the entry
// functions and carries the engine's messages to the main state.
#include "lcmd_core.h"

#include <lua5.3/lauxlib.h>
#include <lua5.3/lfs.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "app_dpi_build.h"
#include "app_dpi_common.h"
#include "app_dpi_process.h"
#include "lcmd_bundle.h"
#include "lcmd_client.h"
#include "lcmd_console.h"
#include "lcmd_thread_registry.h"

extern "C" int luaopen_bit32(lua_State *L);

static char *g_lcmd_path;
static char *g_tmp_path;
static char *g_data_path;
static lua_State *g_lcmd_L;
static pthread_t g_main_thread;
static std::atomic<int> g_loop{0};
// Set by the main thread before it creates the loop thread: from then on it never enters the state.
static std::atomic<int> g_handoff{0};
static std::atomic<int32_t> g_luav{0};

// The engine's own standard libraries: each one also a global, nothing preloaded.
static const luaL_Reg loadedlibs[] = {
    {"_G", luaopen_base},
    {LUA_LOADLIBNAME, luaopen_package},
    {LUA_COLIBNAME, luaopen_coroutine},
    {LUA_TABLIBNAME, luaopen_table},
    {LUA_IOLIBNAME, luaopen_io},
    {LUA_OSLIBNAME, luaopen_os},
    {LUA_STRLIBNAME, luaopen_string},
    {LUA_MATHLIBNAME, luaopen_math},
    {LUA_UTF8LIBNAME, luaopen_utf8},
    {LUA_DBLIBNAME, luaopen_debug},
    {"lfs", luaopen_lfs},
    {"bit32", luaopen_bit32},
    {nullptr, nullptr},
};

// The program's tables of modules (lcmd_set_modules); until it hands them over, states get none.
static const luaL_Reg g_no_modules[] = {{nullptr, nullptr}};
static const luaL_Reg *g_builtin_libs = g_no_modules;
static const luaL_Reg *g_native_modules = g_no_modules;

extern "C" void lcmd_set_modules(const luaL_Reg *libs, const luaL_Reg *natives)
{
    g_builtin_libs = libs ? libs : g_no_modules;
    g_native_modules = natives ? natives : g_no_modules;
}

// Opens each module of libs in its order with require semantics, also as a global when glb, and drops
// its table: the stack stays as it was however many modules a table lists.
static void require_all(lua_State *L, const luaL_Reg *libs, int glb)
{
    for (; libs->func; libs++) {
        luaL_requiref(L, libs->name, libs->func, glb);
        lua_pop(L, 1);
    }
}

extern "C" int lcmd_luaclib_builtin(lua_State *L)
{
    require_all(L, g_builtin_libs, 0);
    return 0;
}

extern "C" void lcmd_open_modules(lua_State *L) { require_all(L, g_native_modules, 0); }

extern "C" const char *lcmd_errtext(lua_State *L, int idx)
{
    int t = lua_type(L, idx);
    if (t == LUA_TSTRING || t == LUA_TNUMBER)
        return lua_tostring(L, idx);
    // No metamethod may run here: most callers are outside a protected call.
    idx = lua_absindex(L, idx);
    lua_pushfstring(L, "(error object is a %s value)", lua_typename(L, t));
    lua_replace(L, idx);
    return lua_tostring(L, idx);
}

extern "C" int lcmd_push_global(lua_State *L, const char *name)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushstring(L, name);
    int t = lua_rawget(L, -2);
    lua_remove(L, -2);
    return t;
}

static bool is_failure(lua_State *L, int idx) { return lua_isstring(L, idx) != 0; }

extern "C" void lcmd_rootpath(lua_State *L, const char *dirname)
{
    lua_pushstring(L, dirname);
    lua_setglobal(L, "rootpath");
}

extern "C" char *lcmd_read_file(const char *dirname, int *buflen, const char **name)
{
    char path[4096];
    struct stat st;
    *name = DPI_LUABIN_NAME;
    snprintf(path, sizeof(path), "%s/%s", dirname, DPI_LUABIN_NAME);
    if (stat(path, &st) < 0) {
        *name = DPI_LUASRC_NAME;
        snprintf(path, sizeof(path), "%s/%s", dirname, DPI_LUASRC_NAME);
        if (stat(path, &st) < 0)
            return nullptr;
    }
    // Once init.bin exists there is no fall-back, even when it cannot be read.
    size_t size = 0;
    char *buf = app_read_file(path, INT32_MAX, &size);
    if (!buf)
        return nullptr;
    *buflen = (int)size;
    return buf;
}

extern "C" int lcmd_load_file(lua_State *L, const char *dirname)
{
    int len = 0;
    const char *name = nullptr;
    char *content = lcmd_read_file(dirname, &len, &name);
    if (!content)
        return -1;
    lcmd_rootpath(L, dirname);

    char *chunk = content;
    size_t chunk_len = static_cast<size_t>(len);
    lcmd_file_hdr_t hdr;
    char *decoded = nullptr;
    if (lcmd_bundle_test(reinterpret_cast<const unsigned char *>(content), static_cast<size_t>(len), &hdr)) {
        int newlen = 0;
        decoded = lcmd_zcat_buf(&hdr, reinterpret_cast<const unsigned char *>(content) + LCMD_HDR_LEN,
                                len - LCMD_HDR_LEN, &newlen);
        if (!decoded) {
            free(content);
            return -1;
        }
        int32_t v;
        memcpy(&v, hdr.version, sizeof(v));
        g_luav.store(v);
        chunk = decoded;
        chunk_len = static_cast<size_t>(newlen);
    }

    int rc = luaL_loadbuffer(L, chunk, chunk_len, name);
    free(decoded);
    free(content);
    if (rc == LUA_OK)
        rc = lua_pcall(L, 0, LUA_MULTRET, 0);
    if (rc != LUA_OK) {
        velnor_printf(DEBUG_FATAL, "luaL_dofile %s failed :%s", name, lcmd_errtext(L, -1));
        lua_pop(L, 1);
        return -1;
    }
    return 0;
}

// Runs inside a protected call, so a memory error while opening a library cannot abort. Argument 1 is
// the caller's prepare function or nil.
static int lcmd_assemble(lua_State *L)
{
    lua_CFunction prepare = lua_tocfunction(L, 1);
    lua_settop(L, 0);
    require_all(L, loadedlibs, 1);
    lcmd_luaclib_builtin(L);
    lcmd_enum_init(L);
    lcmd_open_modules(L);
    if (prepare) {
        lua_pushcfunction(L, prepare);
        lua_call(L, 0, 0);
    }
    return 0;
}

// Collector pacing of every state. Objects with a finalizer (every socket a script accepts) are freed
// only in the cycle after the one that finds them dead, so under the stock pause of 200 each cycle leaves
// as much garbage as the heap held at its start and the heap grows without end under steady requests.
// A shorter pause and a faster step keep it flat at a few times what the scripts really hold.
enum { LCMD_GC_PAUSE = 150, LCMD_GC_STEPMUL = 400 };

extern "C" void lcmd_gc_pacing(lua_State *L)
{
    lua_gc(L, LUA_GCSETPAUSE, LCMD_GC_PAUSE);
    lua_gc(L, LUA_GCSETSTEPMUL, LCMD_GC_STEPMUL);
}

// The heap policy of the process, set once at start by the roles that run scripts. Blocks below 32 MiB
// (glibc's ceiling for that threshold) come from the heap, so that a large result (a ciphertext, an
// inflated file) made and dropped once per call can land on pages an earlier one left: a fresh mapping
// costs a fault and a kernel zero-fill per 4 KiB, more than an AES or inflate pass over them. A heap's
// free top goes back once 4 MiB are free there: results of a MiB or so keep their pages, larger batches
// land on fresh ones. The threshold is process-wide and also rules the per-thread heaps (arenas) of
// workers, whose free tops malloc_trim never shrinks; a worker's end trims the rest (lcmd_worker_life.cpp).
//
// glibc gives a thread that allocates while the others' heaps are busy a heap of its own, up to eight per
// processor, and never removes one: a burst of 60 small workers at once left 60 heaps, each keeping its
// free top (some 1 MB) for good. Two heaps per processor leave a few MB after such a burst, and leave one
// worker per processor a heap of its own beside the main thread, the loop thread and whatever else
// allocates: at one per processor, workers that allocate ran up to twice as slow (bench/thread).
enum { LCMD_MMAP_THRESHOLD = 32 << 20, LCMD_TRIM_THRESHOLD = 4 << 20 };

extern "C" void lcmd_heap_policy(void)
{
    long procs = sysconf(_SC_NPROCESSORS_ONLN);
    mallopt(M_MMAP_THRESHOLD, LCMD_MMAP_THRESHOLD);
    mallopt(M_TRIM_THRESHOLD, LCMD_TRIM_THRESHOLD);
    mallopt(M_ARENA_MAX, procs > 0 ? 2 * static_cast<int>(procs) : 2);
}

extern "C" lua_State *lcmd_start_L(const char *dirname, int isclient)
{
    return lcmd_start_L_prepared(dirname, isclient, nullptr);
}

extern "C" lua_State *lcmd_start_L_prepared(const char *dirname, int isclient, lua_CFunction prepare)
{
    lua_State *L = luaL_newstate();
    if (!L)
        return nullptr;
    lcmd_gc_pacing(L);
    // No module looks at the client flag.
    static_cast<void>(isclient);
    lua_pushcfunction(L, lcmd_assemble);
    if (prepare)
        lua_pushcfunction(L, prepare);
    else
        lua_pushnil(L);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        velnor_printf(DEBUG_FATAL, "assemble lua state failed :%s", lcmd_errtext(L, -1));
        lua_close(L);
        return nullptr;
    }
    int top = lua_gettop(L);
    if (lcmd_load_file(L, dirname) == 0 && lcmd_push_global(L, "lcmd_init") == LUA_TFUNCTION &&
        lcmd_push_global(L, "lcmd_runmsg") == LUA_TFUNCTION) {
        lua_settop(L, top);
        return L;
    }
    lua_close(L);
    return nullptr;
}

extern "C" int lcmd_boot(lua_State *L, const char *tmppath, const char *datapath)
{
    int top = lua_gettop(L);
    lcmd_push_global(L, "lcmd_boot");
    lua_pushstring(L, tmppath);
    if (datapath)
        lua_pushstring(L, datapath);
    else
        lua_pushnil(L);
    int rc = 0;
    if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
        velnor_printf(DEBUG_FATAL, "lcmd_boot failed :%s", lcmd_errtext(L, -1));
        rc = -1;
    }
    lua_settop(L, top);
    return rc;
}

static char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

extern "C" int app_lcmd_init(const char *dirname, const char *tmppath, const char *datapath, const char *config,
                             int argc, const char **initmsg)
{
    // Recorded before the bundle's chunk runs: a worker it starts reads them at once.
    free(g_lcmd_path);
    free(g_tmp_path);
    free(g_data_path);
    g_lcmd_path = dup_or_null(dirname);
    g_tmp_path = dup_or_null(tmppath);
    g_data_path = dup_or_null(datapath);
    g_main_thread = pthread_self();
    lcmd_thread_register(g_main_thread, LCMD_THREAD_MAIN);

    lua_State *L = lcmd_start_L(dirname, 0);
    if (!L) {
        velnor_printf(DEBUG_FATAL, "failed init lua state");
        return -1;
    }
    int top = lua_gettop(L);
    if (lcmd_boot(L, tmppath, datapath) == 0) {
        lcmd_push_global(L, "lcmd_init");
        lua_pushstring(L, config);
        for (int i = 0; i < argc; i++)
            lua_pushstring(L, initmsg[i]);
        if (lua_pcall(L, argc + 1, 1, 0) != LUA_OK) {
            velnor_printf(DEBUG_FATAL, "pcall %s failed :%s", "lcmd_init", lcmd_errtext(L, -1));
        } else if (is_failure(L, -1)) {
            velnor_printf(DEBUG_FATAL, "%s return failed :%s", "lcmd_init", lua_tostring(L, -1));
        } else {
            lua_settop(L, top);
            g_lcmd_L = L;
            return 0;
        }
    }
    lua_close(L);
    return -1;
}

extern "C" int app_lcmd_runmsg(const char *msg, char **resultmsg, char **errmsg)
{
    if (g_loop.load() || (g_handoff.load() && pthread_equal(pthread_self(), g_main_thread))) {
        char *argv[1] = {const_cast<char *>(msg)};
        if (client_runmsg(g_lcmd_path, g_tmp_path, 1, argv, resultmsg, errmsg) != 0) {
            velnor_printf(DEBUG_ERROR, "pcall runmsg failed");
            return -1;
        }
        return 0;
    }
    // Direct mode: only the thread that built the main state may enter it.
    lua_State *L = g_lcmd_L;
    if (!L || !pthread_equal(pthread_self(), g_main_thread))
        return -2;
    int top = lua_gettop(L);
    int rc = 0;
    lcmd_push_global(L, "lcmd_runmsg");
    lua_pushstring(L, msg);
    if (lua_pcall(L, 1, 2, 0) != LUA_OK) {
        velnor_printf(DEBUG_FATAL, "pcall runmsg failed :%s", lcmd_errtext(L, -1));
        rc = -1;
    } else if (is_failure(L, -1)) {
        velnor_printf(DEBUG_FATAL, "runmsg return failed :%s", lua_tostring(L, -1));
        rc = -1;
    }
    lua_settop(L, top);
    return rc;
}

extern "C" void app_lcmd_interactive(void)
{
    // Only the main thread, before the loop thread exists, may enter the main state.
    if (g_lcmd_L && !g_loop.load() && pthread_equal(pthread_self(), g_main_thread))
        lcmd_iractive(g_lcmd_L);
}

extern "C" void app_lcmd_loop_handoff(void) { g_handoff.store(1); }

extern "C" void *app_lcmd_loop(void *)
{
    // The console's interrupt belongs to the main thread.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    lcmd_thread_register(pthread_self(), LCMD_THREAD_LOOP);
    lua_State *L = g_lcmd_L;
    lcmd_push_global(L, "lcmd_errhandle");
    lcmd_push_global(L, "lcmd_loop");
    g_loop.store(1);
    if (lua_pcall(L, 0, 0, -2) != LUA_OK)
        velnor_printf(DEBUG_FATAL, "pcall %s failed :%s", "lcmd_loop", lcmd_errtext(L, -1));
    velnor_printf(DEBUG_FATAL, "exit main loop");
    g_lcmd_L = nullptr;
    lua_close(L);
    lcmd_thread_unregister(pthread_self());
    return nullptr;
}

extern "C" int app_lcmd_unittest(const char *dirname, int argc, char **argv)
{
    lua_State *L = lcmd_start_L(dirname, 1);
    if (!L)
        return 0;
    lcmd_push_global(L, "lcmd_unittest");
    for (int i = 0; i < argc; i++)
        lua_pushstring(L, argv[i]);
    if (lua_pcall(L, argc, 0, 0) != LUA_OK)
        velnor_printf(DEBUG_FATAL, "pcall %s failed :%s", "lcmd_unittest", lcmd_errtext(L, -1));
    lua_close(L);
    return 0;
}

extern "C" int lcmd_luav(void) { return g_luav.load(); }

extern "C" void lcmd_paths(const char **dirname, const char **tmppath, const char **datapath)
{
    *dirname = g_lcmd_path;
    *tmppath = g_tmp_path;
    *datapath = g_data_path;
}
