// c.sys: facts about the machine, its processes and users and the engine itself, and a few system
// actions. The network functions (rows 13 to 20) are in lcmd_sys_net.cpp.
#include <dlfcn.h>
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <pthread.h>
#include <pwd.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "app_dpi_build.h"
#include "app_dpi_common.h"
#include "app_dpi_process.h"
#include "lcmd_aux.h"
#include "lcmd_client.h"
#include "lcmd_core.h"
#include "lcmd_modules.h"
#include "lcmd_sys_net.h"

static int lsys_setlog(lua_State *L)
{
    const char *level = luaL_checkstring(L, 1);
    const char *file = lua_isstring(L, 2) ? lua_tostring(L, 2) : nullptr;
    // lua_isstring also accepts a number, so a numeric second argument reaches vel_printf_prio as
    // its text; any other value passes null.
    vel_printf_prio(level, file);
    return 0;
}

static int lsys_showpluginname(lua_State *L)
{
    lua_pushstring(L, DPI_WATCH_APPNAME);
    return 1;
}

static int lsys_showluav(lua_State *L)
{
    int32_t v = lcmd_luav();  // the header's 4 bytes in file order
    // The result is always a 4-byte string holding the integer's bytes as they sit in memory, not
    // a decimal text.
    lua_pushlstring(L, reinterpret_cast<const char *>(&v), sizeof(v));
    return 1;
}

static int lsys_showendian(lua_State *L)
{
    const unsigned int one = 1;
    // The first byte in memory of the integer 1 is nonzero only when the low-order byte is stored
    // first.
    lua_pushstring(L, *reinterpret_cast<const unsigned char *>(&one) ? "little" : "big");
    return 1;
}

static int lsys_showsysinfo(lua_State *L)
{
    struct utsname u;
    int ok = uname(&u) == 0;
    // When uname fails the script still gets a table, just an empty one, so callers must test for
    // the keys rather than for nil.
    lua_createtable(L, 0, ok ? 5 : 0);
    if (ok) {
        lcmd_setfield_string(L, "sysname", u.sysname);
        lcmd_setfield_string(L, "nodename", u.nodename);
        lcmd_setfield_string(L, "release", u.release);
        lcmd_setfield_string(L, "version", u.version);
        lcmd_setfield_string(L, "machine", u.machine);
    }
    return 1;
}

static int lsys_iscrosscompile(lua_State *L)
{
    lua_pushboolean(L, 0);
    return 1;
}

static int lsys_sync(lua_State *)
{
    sync();
    return 0;
}

static int lsys_reboot(lua_State *L)
{
    // Nothing is synced first: a caller that needs its data on disk calls sync before.
    lua_pushboolean(L, reboot(RB_AUTOBOOT) == 0);
    return 1;
}

static int lsys_pidof(lua_State *L)
{
    // With no arguments the function returns nothing at all; a lookup that yields zero or a
    // negative pid returns nil.
    int top = lua_gettop(L);
    if (top == 0)
        return 0;
    const char *name = luaL_checkstring(L, 1);
    const char *keyword = top >= 2 ? luaL_checkstring(L, 2) : nullptr;
    int pid = get_process_id(name, keyword);
    if (pid <= 0)
        lua_pushnil(L);
    else
        lua_pushinteger(L, pid);
    return 1;
}

// ---- getpw ----

struct pw_lookup_t {
    // Backing store for the strings that the fields of pw point into, so it must outlive every
    // read of pw.
    char *buf;
    struct passwd pw;
    // Set by the reentrant lookup to &pw on a match, or to null when there is no entry or the
    // lookup failed.
    struct passwd *found;
};

static int push_pw(lua_State *L)
{
    const auto *p = static_cast<const pw_lookup_t *>(lua_touserdata(L, 1));
    // The empty table, rather than nil, is the answer for an unknown user or a failed lookup.
    lua_createtable(L, 0, p->found ? 7 : 0);
    if (p->found) {
        lcmd_setfield_string(L, "pw_name", p->pw.pw_name);
        lcmd_setfield_string(L, "pw_passwd", p->pw.pw_passwd);
        lcmd_setfield_integer(L, "pw_uid", static_cast<lua_Integer>(p->pw.pw_uid));
        lcmd_setfield_integer(L, "pw_gid", static_cast<lua_Integer>(p->pw.pw_gid));
        lcmd_setfield_string(L, "pw_gecos", p->pw.pw_gecos);
        lcmd_setfield_string(L, "pw_dir", p->pw.pw_dir);
        lcmd_setfield_string(L, "pw_shell", p->pw.pw_shell);
    }
    return 1;
}

// Only buf is heap memory; pw and found live in the caller's stack struct.
static void free_pw(void *arg) { free(static_cast<pw_lookup_t *>(arg)->buf); }

static int lsys_getpw(lua_State *L)
{
    int type = lua_type(L, 1);
    if (lua_gettop(L) != 1 || (type != LUA_TNUMBER && type != LUA_TSTRING))
        return 0;
    // Only an integer value is looked up as a uid; a float such as 1.5 falls through to the name
    // lookup as the text "1.5".
    int by_uid = lua_isinteger(L, 1);
    // The value is cut to 32 bits first, so -1 becomes uid 4294967295.
    uid_t uid = by_uid ? static_cast<uid_t>(static_cast<uint32_t>(lua_tointeger(L, 1))) : 0;
    const char *name = by_uid ? nullptr : lua_tostring(L, 1);
    // sysconf returns -1 when the system sets no limit, so a fixed size is used instead.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size == -1)
        size = 16384;
    pw_lookup_t p = {nullptr, {}, nullptr};
    p.buf = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
    if (p.buf) {
        if (by_uid)
            getpwuid_r(uid, &p.pw, p.buf, static_cast<size_t>(size), &p.found);
        else
            getpwnam_r(name, &p.pw, p.buf, static_cast<size_t>(size), &p.found);
    }
    // A failed allocation returns nothing, which differs from the empty table of a missing user.
    if (!p.buf)
        return 0;
    // push_pw builds the table under protection and free_pw releases buf whether or not that
    // succeeds.
    return lcmd_pcall_release(L, push_pw, &p, 1, free_pw);
}

static int lsys_getuserhz(lua_State *L)
{
    long hz = sysconf(_SC_CLK_TCK);
    // Falls back to 100 ticks per second when sysconf fails or reports a nonpositive value.
    lua_pushnumber(L, hz > 0 ? static_cast<lua_Number>(hz) : 100.0);
    return 1;
}

static int lsys_bkdrhashmod(lua_State *L)
{
    size_t len;
    const char *text;
    if (lua_gettop(L) != 2 || !(text = lcmd_checklstring(L, 1, &len)) || !lua_isinteger(L, 2))
        return 0;
    uint32_t mod = static_cast<uint32_t>(lua_tointeger(L, 2));
    if (mod == 0)
        return 0;  // no bucket among 0 buckets
    // The hash starts from the length rather than zero and wraps modulo 2^32; for "ab" with 10
    // buckets: h=2, then 2*131+97=359, then 359*131+98=47127, and 47127%10+1 gives bucket 8.
    uint32_t h = static_cast<uint32_t>(len);
    for (size_t i = 0; i < len; i++)
        h = h * 131u + static_cast<unsigned char>(text[i]);
    // The added one makes the result run from 1 to mod, matching Lua's 1-based indices.
    lua_pushinteger(L, static_cast<lua_Integer>(h % mod) + 1);
    return 1;
}

static int lsys_getluasignature(lua_State *L)
{
    lua_pushliteral(L, LUA_SIGNATURE);
    return 1;
}

struct mapped_path_t {
    const char *path;
    const char *mapped_path;
};

// Holds only the null sentinel, so get_mapped_path returns its input unchanged and
// show_mapped_paths returns an empty table.
static const mapped_path_t g_mapped_paths[] = {
    {nullptr, nullptr},
};

static int lsys_getmappedpath(lua_State *L)
{
    size_t len;
    const char *path = luaL_checklstring(L, 1, &len);
    for (const mapped_path_t *m = g_mapped_paths; m->path; m++) {
        // Comparing lengths before bytes lets an argument with embedded zero bytes match only an
        // entry of exactly that length.
        if (strlen(m->path) == len && memcmp(m->path, path, len) == 0) {
            lua_pushstring(L, m->mapped_path);
            return 1;
        }
    }
    lua_pushlstring(L, path, len);
    return 1;
}

static int lsys_showmappedpaths(lua_State *L)
{
    lua_newtable(L);
    for (const mapped_path_t *m = g_mapped_paths; m->path; m++)
        lcmd_setfield_string(L, m->path, m->mapped_path);
    return 1;
}

// ---- malloc_trim, looked up once in the running program ----

typedef int (*malloc_trim_fn)(size_t);
// Null until the one-time lookup runs, and stays null if the symbol is not found, so later calls
// simply do nothing.
static malloc_trim_fn MALLOC_TRIM;
static pthread_once_t g_malloc_trim_once = PTHREAD_ONCE_INIT;

static void lookup_malloc_trim(void)
{
    // A null path opens the running program itself, and closing that handle unloads nothing, so
    // the looked-up address stays usable.
    void *h = dlopen(nullptr, RTLD_NOW | RTLD_GLOBAL);
    void *fn = h ? dlsym(h, "malloc_trim") : nullptr;
    if (h)
        dlclose(h);
    MALLOC_TRIM = reinterpret_cast<malloc_trim_fn>(fn);
    vel_printf_format(DEBUG_WARN, "lsys_malloc_trim", "get malloc_trim(%p)", fn);
}

static int lsys_malloc_trim(lua_State *)
{
    // pthread_once runs the lookup once even when several threads call this at the same time.
    pthread_once(&g_malloc_trim_once, lookup_malloc_trim);
    if (MALLOC_TRIM) {
        velnor_printf(DEBUG_INFO, "trim memory");
        MALLOC_TRIM(0);
    }
    return 0;
}

// ---- tmem: native blocks held by the script ----

#define TMEM_CLASS "c.sys.tmem"

struct tmem_udata_t {
    void *buf;
};

static int tmem_malloc(lua_State *L)
{
    if (lua_gettop(L) != 1 || !lua_isinteger(L, 1))
        return lcmd_fail(__func__, "wrong format");
    // The integer is cut to 32 bits and then read as signed: 5 stays 5, but 3000000000 turns
    // negative and no block is allocated.
    int size = static_cast<int>(static_cast<uint32_t>(lua_tointeger(L, 1)));
    // The handle first: a memory error while it is made leaves no block behind.
    auto *u = static_cast<tmem_udata_t *>(lcmd_class_new(L, TMEM_CLASS, sizeof(tmem_udata_t)));
    if (!u)
        return lcmd_fail(__func__, "tmem lua_newuserdata failed");
    // A zero size still gets one byte, so a null buf means only a failed or refused allocation.
    u->buf = size >= 0 ? calloc(1, size > 0 ? static_cast<size_t>(size) : 1) : nullptr;
    if (!u->buf)
        velnor_printf(DEBUG_ERROR, "tmem malloc(%d) failed", size);
    // The handle is returned even when the block could not be allocated; freeing it later does
    // nothing.
    return 1;
}

static int tmem_free(lua_State *L)
{
    if (lua_gettop(L) != 1)
        return 0;
    // Only our own handles: another userdata's memory is never ours to free.
    auto *u = static_cast<tmem_udata_t *>(lcmd_class_test(L, 1, TMEM_CLASS));
    if (u && u->buf) {
        void *buf = u->buf;
        // Clearing the pointer before freeing makes a second tmem_free on the same handle do
        // nothing.
        u->buf = nullptr;
        free(buf);
    }
    return 0;
}

// ---- lcmd_client ----

struct client_call_t {
    int rc;
    // Heap strings filled by lcmd_client; released by free_client after the results are pushed.
    char *result;
    char *err;
};

static int push_client(lua_State *L)
{
    const auto *c = static_cast<const client_call_t *>(lua_touserdata(L, 1));
    // A zero rc yields (result, nil) and any other rc yields (nil, error text), with defaults when
    // the strings are null.
    if (c->rc == 0) {
        lua_pushstring(L, c->result ? c->result : "");
        lua_pushnil(L);
    } else {
        lua_pushnil(L);
        lua_pushstring(L, c->err ? c->err : "call failed");
    }
    return 2;
}

static void free_client(void *arg)
{
    auto *c = static_cast<client_call_t *>(arg);
    free(c->result);
    free(c->err);
}

static int lsys_lcmd_client(lua_State *L)
{
    int top = lua_gettop(L);
    if (top < 2 || !lua_isstring(L, 1) || !lua_isstring(L, 2))
        return 0;
    char *words[3];
    int n = 0;
    words[n++] = const_cast<char *>(lua_tostring(L, 2));
    // Words are taken in order and stop at the first argument past the second that is not a string
    // or number, so at most three are sent.
    if (top > 2 && lua_isstring(L, 3)) {
        words[n++] = const_cast<char *>(lua_tostring(L, 3));
        if (top > 3 && lua_isstring(L, 4))
            words[n++] = const_cast<char *>(lua_tostring(L, 4));
    }
    const char *tmppath = lua_tostring(L, 1);
    client_call_t c = {0, nullptr, nullptr};
    c.rc = lcmd_client(tmppath, n, words, &c.result, &c.err);
    return lcmd_pcall_release(L, push_client, &c, 2, free_client);
}

static const luaL_Reg lcmd_sys[] = {
    {"set_log", lsys_setlog},
    {"show_plugin_name", lsys_showpluginname},
    {"show_luav", lsys_showluav},
    {"show_endian", lsys_showendian},
    {"show_sysinfo", lsys_showsysinfo},
    {"is_crosscompile", lsys_iscrosscompile},
    {"sync", lsys_sync},
    {"reboot", lsys_reboot},
    {"pidof", lsys_pidof},
    {"getpw", lsys_getpw},
    {"get_user_hz", lsys_getuserhz},
    {"bkdr_hash_mod", lsys_bkdrhashmod},
    {"get_route", lsys_getroute},
    {"getifaddrs", lsys_getifaddrs},
    {"get_ipmask", lsys_getipmask},
    {"get_mac", lsys_getmac},
    {"get_ifindex", lsys_getifindex},
    {"shorten_ipv6", lsys_shortenipv6},
    {"hexaddr2str", lsys_hexaddr2str},
    {"get_lan_brifname", lsys_getlanbrifname},
    {"get_lua_signature", lsys_getluasignature},
    {"get_mapped_path", lsys_getmappedpath},
    {"show_mapped_paths", lsys_showmappedpaths},
    {"malloc_trim", lsys_malloc_trim},
    {"tmem_malloc", tmem_malloc},
    {"tmem_free", tmem_free},
    {"lcmd_client", lsys_lcmd_client},
    {nullptr, nullptr},
};

extern "C" int luaopen_sys(lua_State *L)
{
    luaL_checkversion(L);
    // The tmem class is defined while the module opens, before any script can call tmem_malloc.
    lcmd_class_define(L, TMEM_CLASS, nullptr, nullptr);
    // The size hint leaves out the null sentinel row, 27 functions in all.
    lua_createtable(L, 0, sizeof(lcmd_sys) / sizeof(lcmd_sys[0]) - 1);
    luaL_setfuncs(L, lcmd_sys, 0);
    return 1;
}
