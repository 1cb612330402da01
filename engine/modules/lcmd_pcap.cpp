/* pcap: live capture for the scripts over libpcap. A handle is a userdata holding one pcap_t, empty once
 * closed; the library's capture is closed by close or by collection.
 *
 * Unlike the engine's own modules this one follows the library-module habit: wrong argument types and a
 * closed handle raise the scripting library's argument errors. Nothing is logged. The frames hold plain C
 * storage only, so those errors leave nothing behind. */
#include <math.h>
#include <pcap/pcap.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#include "lcmd_aux.h"
#include "lcmd_modules.h"

#define LPCAP_METAT_NAME "wt.pcap"
#define LPCAP_DUMPER_METAT_NAME "wt.pcap_dumper"
#define LPCAP_DEFAULT_SNAPLEN 65535

typedef struct lpcap_udata_t {
    pcap_t *pcap;
} lpcap_udata_t;

/* A number truncated toward zero to 64 bits; values beyond the range saturate instead of being undefined. */
static int64_t lpcap_trunc64(lua_Number n)
{
    if (n != n)
        return 0;
    if (n >= 9223372036854775807.0)
        return INT64_MAX;
    if (n <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(n);
}

static lua_Number lpcap_tv2secs_aux(int64_t sec, int64_t usec)
{
    return static_cast<lua_Number>(sec) + static_cast<lua_Number>(usec) / 1000000.0;
}

/* The text in a 64-byte buffer: a longer one is cut to 63 bytes, and its length is what the buffer holds. */
static int lpcap_fit(int n) { return n < 0 ? 0 : (n > 63 ? 63 : n); }

/* Writes d as snprintf's "%f" into 64 bytes does (six decimals of the exact binary value, ties to even)
 * into buf. glibc's "%f" takes some microseconds for a packet time, most of a next call, so values of
 * packet-time size are done here in integers; others go to snprintf. Returns the length written. */
static int lpcap_format_secs(char *buf, double d)
{
    int e;
    double m = frexp(d, &e); /* d = m * 2^e, 0.5 <= |m| < 1 */
    if (!isfinite(d) || e > 63 || e < -10)
        return lpcap_fit(snprintf(buf, 64, "%f", d));
    const char *sign = signbit(d) ? "-" : "";
    uint64_t mant = static_cast<uint64_t>(ldexp(fabs(m), 53)); /* exact: d = mant / 2^shift */
    int shift = 53 - e;
    if (shift <= 0)
        return lpcap_fit(snprintf(buf, 64, "%s%llu.000000", sign, static_cast<unsigned long long>(mant << -shift)));
    uint64_t ip = mant >> shift;
    unsigned __int128 scaled = static_cast<unsigned __int128>(mant & ((1ULL << shift) - 1)) * 1000000u;
    uint64_t q = static_cast<uint64_t>(scaled >> shift);
    unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1),
                      half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1)))
        q++;
    if (q == 1000000) {
        ip++;
        q = 0;
    }
    return lpcap_fit(snprintf(buf, 64, "%s%llu.%06llu", sign, static_cast<unsigned long long>(ip),
                              static_cast<unsigned long long>(q)));
}

static pcap_t *checkpcap(lua_State *L)
{
    lpcap_udata_t *u = static_cast<lpcap_udata_t *>(luaL_checkudata(L, 1, LPCAP_METAT_NAME));
    luaL_argcheck(L, u->pcap != nullptr, 1, "pcap has been closed");
    return u->pcap;
}

/* The handle exists, empty, before the open, so that a failed open leaves only an empty handle. */
static lpcap_udata_t *pushpcapopen(lua_State *L)
{
    lpcap_udata_t *u = static_cast<lpcap_udata_t *>(lua_newuserdata(L, sizeof *u));
    u->pcap = nullptr;
    luaL_setmetatable(L, LPCAP_METAT_NAME);
    return u;
}

static int lpcap_open_live(lua_State *L)
{
    const char *device = luaL_optstring(L, 1, "any");
    int snaplen = static_cast<int>(luaL_optinteger(L, 2, 0));
    int promisc = lua_toboolean(L, 3);
    int timeout = static_cast<int>(luaL_optinteger(L, 4, 0));
    lpcap_udata_t *u = pushpcapopen(L);
    if (snaplen == 0)
        snaplen = LPCAP_DEFAULT_SNAPLEN;
    char errbuf[PCAP_ERRBUF_SIZE];
    errbuf[0] = '\0';
    u->pcap = pcap_open_live(device, snaplen, promisc, timeout, errbuf);
    if (!u->pcap) {
        lua_pushnil(L);
        lua_pushstring(L, errbuf);
        return 2;
    }
    return 1;
}

/* The same open under its second name: no immediate mode of its own. */
static int lpcap_open_live_immediate(lua_State *L) { return lpcap_open_live(L); }

static int lpcap_close(lua_State *L)
{
    lpcap_udata_t *u = static_cast<lpcap_udata_t *>(luaL_checkudata(L, 1, LPCAP_METAT_NAME));
    if (u->pcap) {
        pcap_close(u->pcap);
        u->pcap = nullptr;
    }
    return 0;
}

static int lpcap_set_filter(lua_State *L)
{
    pcap_t *p = checkpcap(L);
    const char *expr = luaL_checkstring(L, 2);
    int optimize = !lua_toboolean(L, 3);
    struct bpf_program prog;
    memset(&prog, 0, sizeof prog);
    if (pcap_compile(p, &prog, expr, optimize, PCAP_NETMASK_UNKNOWN) < 0) {
        lua_pushnil(L);
        lua_pushstring(L, "pcap_compile failed");
        return 2;
    }
    int rc = pcap_setfilter(p, &prog);
    pcap_freecode(&prog);
    if (rc < 0) {
        lua_pushnil(L);
        lua_pushstring(L, "pcap_setfilter failed");
        return 2;
    }
    lua_pushvalue(L, 1);
    return 1;
}

static int lpcap_getfd(lua_State *L)
{
    int fd = pcap_get_selectable_fd(checkpcap(L));
    if (fd < 0) {
        lua_pushnil(L);
        lua_pushstring(L, "not selectable");
        return 2;
    }
    lua_pushnumber(L, static_cast<lua_Number>(fd));
    return 1;
}

/* Copies the packet into Lua before the library's next call can reuse its buffer. */
static int pushpkt(lua_State *L, const struct pcap_pkthdr *hdr, const u_char *data)
{
    char ts[64];
    lua_pushlstring(L, reinterpret_cast<const char *>(data), hdr->caplen);
    lua_pushlstring(L, ts,
                    static_cast<size_t>(lpcap_format_secs(ts, lpcap_tv2secs_aux(hdr->ts.tv_sec, hdr->ts.tv_usec))));
    lua_pushinteger(L, hdr->len);
    return 3;
}

static int lpcap_next(lua_State *L)
{
    pcap_t *p = checkpcap(L);
    struct pcap_pkthdr *hdr = nullptr;
    const u_char *data = nullptr;
    const char *why;
    /* The wait inside holds nothing of ours: the handle belongs to the state, which a cancelled worker
     * closes. */
    int cs = lcmd_rawwait_begin();
    int rc = pcap_next_ex(p, &hdr, &data);
    lcmd_rawwait_end(cs);
    switch (rc) {
    case 1: return pushpkt(L, hdr, data);
    case 0: why = "timeout"; break;
    case PCAP_ERROR_BREAK: why = "closed"; break;
    case PCAP_ERROR: why = "pcap_next_ex error"; break;
    default: return luaL_error(L, "unreachable");
    }
    lua_pushnil(L);
    lua_pushstring(L, why);
    return 2;
}

static int lpcap_tv2secs(lua_State *L)
{
    int64_t sec = lpcap_trunc64(luaL_checknumber(L, 1));
    int64_t usec = lpcap_trunc64(luaL_checknumber(L, 2));
    lua_pushnumber(L, lpcap_tv2secs_aux(sec, usec));
    return 1;
}

/* Rounds the microseconds up only for a remainder above one half, and carries nothing into the seconds. */
static int lpcap_secs2tv(lua_State *L)
{
    lua_Number ip, usecs = 0;
    lua_Number frac = modf(luaL_checknumber(L, 1), &ip);
    lua_Number rem = modf(frac * 1000000.0, &usecs);
    int64_t usec = lpcap_trunc64(usecs);
    if (rem > 0.5)
        usec++;
    lua_pushnumber(L, static_cast<lua_Number>(lpcap_trunc64(ip)));
    lua_pushnumber(L, static_cast<lua_Number>(usec));
    return 2;
}

static const luaL_Reg lpcap_methods[] = {
    {"__gc", lpcap_close},  {"close", lpcap_close}, {"set_filter", lpcap_set_filter},
    {"getfd", lpcap_getfd}, {"next", lpcap_next},   {nullptr, nullptr},
};

static const luaL_Reg lpcap_module[] = {
    {"open_live", lpcap_open_live},
    {"open_live_immediate", lpcap_open_live_immediate},
    {"tv2secs", lpcap_tv2secs},
    {"secs2tv", lpcap_secs2tv},
    {nullptr, nullptr},
};

/* A metatable that is its own __index, so that its functions are also the handle's methods. */
static void lpcap_metatable(lua_State *L, const char *name, const luaL_Reg *fns)
{
    luaL_newmetatable(L, name);
    if (fns)
        luaL_setfuncs(L, fns, 0);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
}

extern "C" int luaopen_pcap(lua_State *L)
{
    lpcap_metatable(L, LPCAP_METAT_NAME, lpcap_methods);
    lpcap_metatable(L, LPCAP_DUMPER_METAT_NAME, nullptr);
    luaL_newlib(L, lpcap_module);
    lua_pushstring(L, "libpcap depends on os lib");
    lua_setfield(L, -2, "_LIB_VERSION");
    return 1;
}
