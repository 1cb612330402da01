/* c.regex: the text of the first capture group of a POSIX extended regular expression.
 *
 * match(string, pattern) gives group 1 of the leftmost-longest match, or nil when there is no match, when
 * the group is empty or took no part, or when the pattern is unusable (logged at level error). The
 * compiled expression is released before anything is pushed, so no Lua error can leak it. */
#include <regex.h>
#include <stddef.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#include "app_dpi_common.h"
#include "lcmd_modules.h"

#define TARGET_INDEX 1
#define NMATCH_COUNT (TARGET_INDEX + 1)
#define LREGEX_ERRBUF 256

static int lregex_match(lua_State *L)
{
    if (lua_gettop(L) != 2)
        return 0;
    const char *subject = luaL_checkstring(L, 1);
    const char *pattern = luaL_checkstring(L, 2);

    regex_t re;
    char errbuf[LREGEX_ERRBUF];
    int rc = regcomp(&re, pattern, REG_EXTENDED);
    if (rc != 0) {
        regerror(rc, &re, errbuf, sizeof errbuf);
        velnor_printf(DEBUG_ERROR, "regcomp (%s) failed: %s", pattern, errbuf);
        lua_pushnil(L);
        return 1;
    }
    if (re.re_nsub == 0) {
        regfree(&re);
        velnor_printf(DEBUG_ERROR, "regcomp (%s) failed: re_nsub is 0", pattern);
        lua_pushnil(L);
        return 1;
    }
    regmatch_t m[NMATCH_COUNT];
    rc = regexec(&re, subject, NMATCH_COUNT, m, 0);
    if (rc != 0 && rc != REG_NOMATCH)
        regerror(rc, &re, errbuf, sizeof errbuf);
    regfree(&re);

    if (rc == REG_NOMATCH) {
        lua_pushnil(L);
    } else if (rc != 0) {
        velnor_printf(DEBUG_ERROR, "regexec (%s) failed: %s", subject, errbuf);
        lua_pushnil(L);
    } else if (m[TARGET_INDEX].rm_so < 0 || m[TARGET_INDEX].rm_eo <= m[TARGET_INDEX].rm_so) {
        lua_pushnil(L); /* the group took no part, or matched nothing */
    } else {
        lua_pushlstring(L, subject + m[TARGET_INDEX].rm_so,
                        static_cast<size_t>(m[TARGET_INDEX].rm_eo - m[TARGET_INDEX].rm_so));
    }
    return 1;
}

static const luaL_Reg lcmd_regex[] = {
    {"match", lregex_match},
    {nullptr, nullptr},
};

extern "C" int luaopen_regex(lua_State *L)
{
    luaL_newlib(L, lcmd_regex);
    return 1;
}
