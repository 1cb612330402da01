// A bare Lua state with the standard libraries and the given library modules opened (each left in
// package.loaded), for tests of what the linked archives do without the engine.
#pragma once

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>

#include <initializer_list>
#include <utility>

namespace vt {

inline lua_State *bare_lua(std::initializer_list<std::pair<const char *, lua_CFunction>> modules)
{
    lua_State *L = luaL_newstate();
    if (!L)
        return nullptr;
    luaL_openlibs(L);
    for (const auto &m : modules)
        luaL_requiref(L, m.first, m.second, 0);
    lua_settop(L, 0);
    return L;
}

}  // namespace vt
