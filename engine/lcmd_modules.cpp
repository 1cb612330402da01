// The native modules in registration order, one row each, in the form of Lua's linit.c. Adding a module
// is a source file with its opener, a row here and its declaration in lcmd_modules.h.
#include "lcmd_modules.h"

#include <lua5.3/lauxlib.h>

static const luaL_Reg g_lcmd_modules[] = {
    {"c.kernel", luaopen_kernel}, {"c.regex", luaopen_regex}, {"c.sys", luaopen_sys},
    {"c.thread", luaopen_thread}, {"c.time", luaopen_time},   {"c.file", luaopen_file},
    {"c.crypto", luaopen_crypto}, {"c.ssl", luaopen_ssl},     {"c.capi", luaopen_capi},
    {"c.mnf", luaopen_mnf},       {"c.arch", luaopen_arch},   {"c.socket", luaopen_socket},
    {nullptr, nullptr},
};

// The six modules of the system unit are the table's first rows.
extern "C" int lcmd_sys_init(lua_State *L)
{
    for (const luaL_Reg *m = g_lcmd_modules; m < g_lcmd_modules + 6; m++)
        luaL_requiref(L, m->name, m->func, 0);
    return 0;
}

extern "C" void lcmd_open_modules(lua_State *L)
{
    for (const luaL_Reg *m = g_lcmd_modules; m->func; m++)
        luaL_requiref(L, m->name, m->func, 0);
}
