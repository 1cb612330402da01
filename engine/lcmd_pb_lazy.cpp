// The pb module's opener in the engine: loads the plugin libvelnor_pb.so (pb with libprotobuf linked in)
// once for the process, when a script first uses pb, and hands over to its opener. libprotobuf's start-up
// (registering its own descriptor.proto, the C++ streams) then costs only processes whose scripts use pb,
// never a CLI_client. The plugin is found as the gateway library is (app_dlopen_shipped). It
// calls back into the Lua API and the kit, which the program exports for it (lcmd_pb_exports.list).
//
// Without the plugin a state still builds: its pb module raises that error from every function.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#include "app_dpi_common.h"
#include "app_dpi_process.h"

namespace {

const char k_pb_plugin[] = "libvelnor_pb.so";

typedef int (*pb_open_fn)(lua_State *L);

// The plugin's opener, looked up once for the process (thread-safe static initialisation); NULL with
// the loader's reason in why when the plugin cannot be loaded.
pb_open_fn pb_opener(const char **why)
{
    static char reason[256];
    static const pb_open_fn open = [] {
        void *lib = app_dlopen_shipped(k_pb_plugin, RTLD_NOW | RTLD_LOCAL);
        void *fn = lib ? dlsym(lib, "lcmd_pb_open") : nullptr;
        if (!fn) {
            const char *err = dlerror();
            snprintf(reason, sizeof reason, "cannot load %s: %s", k_pb_plugin, err ? err : "no opener");
            vel_printf_format(DEBUG_ERROR, "luaopen_pb", "%s", reason);
        }
        return reinterpret_cast<pb_open_fn>(fn);
    }();
    *why = reason;
    return open;
}

int pb_unavailable(lua_State *L) { return luaL_error(L, "%s", lua_tostring(L, lua_upvalueindex(1))); }

// Fills the module table at index t with pb's functions, from the plugin or raising its loader's reason,
// and drops the metatable that deferred it.
void pb_fill(lua_State *L, int t)
{
    const char *why;
    pb_open_fn open = pb_opener(&why);
    if (open) {
        lua_pushcfunction(L, open);
        lua_call(L, 0, 1);
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            lua_pushvalue(L, -2);
            lua_insert(L, -2);
            lua_rawset(L, t);
        }
        lua_pop(L, 1);
    } else {
        static const char *const names[] = {"load", "loadfile", "encode", "decode", "clear",
                                            "type", "types",    "field",  "fields", "enum"};
        for (const char *name : names) {
            lua_pushstring(L, why);
            lua_pushcclosure(L, pb_unavailable, 1);
            lua_setfield(L, t, name);
        }
    }
    lua_pushnil(L);
    lua_setmetatable(L, t);
}

int pb_index(lua_State *L)
{
    lua_settop(L, 2);
    pb_fill(L, 1);
    lua_rawget(L, 1);
    return 1;
}

int pb_next(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 2);
    if (lua_next(L, 1))
        return 2;
    lua_pushnil(L);
    return 1;
}

int pb_pairs(lua_State *L)
{
    lua_settop(L, 1);
    pb_fill(L, 1);
    lua_pushcfunction(L, pb_next);
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

}  // namespace

// The module table stays empty until a script first reads a field or walks it: only then is the plugin
// loaded. Loading it with every state took half of an engine's start for bundles that never use pb.
extern "C" int luaopen_pb(lua_State *L)
{
    lua_createtable(L, 0, 10);
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, pb_index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, pb_pairs);
    lua_setfield(L, -2, "__pairs");
    lua_setmetatable(L, -2);
    return 1;
}
