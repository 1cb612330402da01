// The modules of every Lua state, in the form of Lua's linit.c: the library modules pre-loaded by name,
// then the native modules, each table in its fixed order. The program hands both to the script host at
// start; adding a module is a row here.
#include "lcmd_linit.h"

#include <lua5.3/lauxlib.h>

#include "lcmd_bindings.h"
#include "lcmd_core.h"
#include "lcmd_luasocket.h"
#include "lcmd_modules.h"

extern "C" {
int luaopen_cjson(lua_State *L);
int luaopen_mime_core(lua_State *L);
}

// Library modules: required by name, never globals; LuaSocket's two with our changes (lcmd_luasocket.h).
static const luaL_Reg g_builtin_libs[] = {
    {"cjson", luaopen_cjson},
    {"pcap", luaopen_pcap},
    {"socket.core", lcmd_luaopen_socket_core},
    {"socket.unix", lcmd_luaopen_socket_unix},
    {"mime.core", luaopen_mime_core},
    {"pb", luaopen_pb},
    {nullptr, nullptr},
};

// Native modules, in registration order.
static const luaL_Reg g_lcmd_modules[] = {
    {"c.kernel", luaopen_kernel}, {"c.regex", luaopen_regex}, {"c.sys", luaopen_sys},
    {"c.thread", luaopen_thread}, {"c.time", luaopen_time},   {"c.file", luaopen_file},
    {"c.crypto", luaopen_crypto}, {"c.ssl", luaopen_ssl},     {"c.capi", luaopen_capi},
    {"c.mnf", luaopen_mnf},       {"c.arch", luaopen_arch},   {"c.socket", luaopen_socket},
    {nullptr, nullptr},
};

// The worker states' raw waits of LuaSocket come from the modules floor, which the host cannot link.
extern "C" void lcmd_register_modules(void)
{
    lcmd_set_modules(g_builtin_libs, g_lcmd_modules);
    lcmd_set_worker_waits(lcmd_luasocket_rawwaits);
}
