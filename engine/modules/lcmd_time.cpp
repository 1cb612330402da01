/* c.time: monotonic and wall-clock time as pairs of integers.
 *
 * get_uptime([name]) reads CLOCK_MONOTONIC_RAW unless it is given exactly one of the names below; it never
 * fails: when the clock cannot be read it falls back to /proc/uptime, and then to 0 and 0. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#include "lcmd_modules.h"

static const struct {
    const char *name;
    clockid_t clock;
} ltime_clocks[] = {
    {"BOOTTIME", CLOCK_BOOTTIME},
    {"MONOTONIC_RAW", CLOCK_MONOTONIC_RAW},
    {"MONOTONIC", CLOCK_MONOTONIC},
};

static clockid_t ltime_clock_of(lua_State *L)
{
    if (lua_gettop(L) == 1 && lua_isstring(L, 1)) {
        size_t len;
        const char *name = lua_tolstring(L, 1, &len);
        for (const auto &c : ltime_clocks)
            if (strlen(c.name) == len && memcmp(c.name, name, len) == 0)
                return c.clock;
    }
    return CLOCK_MONOTONIC_RAW;
}

/* Seconds since boot from the first number of /proc/uptime; 0 and 0 when it cannot be read. */
static void ltime_proc_uptime(struct timespec *ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
    FILE *fp = fopen("/proc/uptime", "re");
    if (!fp)
        return;
    char line[128];
    if (fgets(line, sizeof line, fp)) {
        double t = strtod(line, nullptr);
        if (t > 0 && t < 1e15) {
            ts->tv_sec = static_cast<time_t>(t);
            ts->tv_nsec = static_cast<long>(1000000000.0 * (t - static_cast<double>(ts->tv_sec)));
        }
    }
    fclose(fp);
}

static int ltime_get_uptime(lua_State *L)
{
    struct timespec ts;
    if (clock_gettime(ltime_clock_of(L), &ts) != 0)
        ltime_proc_uptime(&ts);
    lua_pushinteger(L, static_cast<lua_Integer>(ts.tv_sec));
    lua_pushinteger(L, static_cast<lua_Integer>(ts.tv_nsec));
    return 2;
}

static int ltime_gettimeofday(lua_State *L)
{
    struct timeval tv = {0, 0};
    gettimeofday(&tv, nullptr);
    lua_pushinteger(L, static_cast<lua_Integer>(tv.tv_sec));
    lua_pushinteger(L, static_cast<lua_Integer>(tv.tv_usec));
    return 2;
}

static const luaL_Reg lcmd_time[] = {
    {"get_uptime", ltime_get_uptime},
    {"gettimeofday", ltime_gettimeofday},
    {nullptr, nullptr},
};

extern "C" int luaopen_time(lua_State *L)
{
    luaL_newlib(L, lcmd_time);
    return 1;
}
