/* c.kernel: the entry points of the in-kernel engine. This build has no kernel engine, so every call
 * answers with an empty result: send, call and set_engine do nothing, get_engine gives an empty table and
 * read gives the number of zero bytes it was asked for. */
#include <stdint.h>
#include <stdlib.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#include "lcmd_aux.h"
#include "lcmd_modules.h"

static int lkernel_send(lua_State *) { return 0; }

static int lkernel_call(lua_State *) { return 0; }

static int lkernel_set_engine(lua_State *) { return 0; }

static int lkernel_get_engine(lua_State *L)
{
    lua_newtable(L);
    return 1;
}

/* read(handle, size, flags): size zero bytes. A size that is negative, not finite or beyond the signed
 * 32-bit range gives nothing, as does a wrong argument count. */
static int lkernel_read(lua_State *L)
{
    if (lua_gettop(L) != 3)
        return 0;
    lua_Number n = luaL_checknumber(L, 2);
    if (!(n > -1.0 && n < 2147483648.0)) /* also false for NaN */
        return 0;
    int32_t size = static_cast<int32_t>(n); /* truncated toward zero; -0.5 gives 0 */
    if (size == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    void *buf = calloc(static_cast<size_t>(size), 1);
    if (!buf)
        return 0;
    lcmd_push_owned(L, buf, static_cast<size_t>(size));
    return 1;
}

static const luaL_Reg lcmd_kernel[] = {
    {"send", lkernel_send},
    {"call", lkernel_call},
    {"read", lkernel_read},
    {"set_engine", lkernel_set_engine},
    {"get_engine", lkernel_get_engine},
    {nullptr, nullptr},
};

extern "C" int luaopen_kernel(lua_State *L)
{
    luaL_newlib(L, lcmd_kernel);
    return 1;
}
