// The engine's auxiliary library for native modules; see lcmd_aux.h for the rules it serves.
#include "lcmd_aux.h"

#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "app_dpi_common.h"

extern "C" const char *lcmd_checklstring(lua_State *L, int idx, size_t *len)
{
    // lua_isstring accepts numbers as well as strings, and lua_tolstring then turns the number
    // into a string in the stack slot itself; nothing here can raise.
    if (!lua_isstring(L, idx))
        return nullptr;
    return lua_tolstring(L, idx, len);
}

extern "C" const char *lcmd_checkbytes(lua_State *L, int idx, int *len)
{
    size_t n;
    const char *s = lcmd_checklstring(L, idx, &n);
    // Rejecting lengths above INT_MAX keeps the cast from wrapping: a string of 2^31 bytes would
    // otherwise become a negative int length.
    if (!s || n > INT_MAX)
        return nullptr;
    *len = static_cast<int>(n);
    return s;
}

extern "C" const char *lcmd_checktext(lua_State *L, int idx, size_t *len)
{
    size_t n;
    const char *s = lcmd_checklstring(L, idx, &n);
    // Lua keeps a NUL after every string's bytes, so strlen equals n exactly when no NUL is
    // embedded: "a\0b" has n 3 but strlen 1, and is refused.
    if (!s || strlen(s) != n)
        return nullptr;
    if (len)
        *len = n;
    return s;
}

extern "C" int lcmd_checkint32(lua_State *L, int idx, int *v)
{
    // Only the integer subtype passes, so 1.0 and "1" are refused rather than converted.
    if (!lua_isinteger(L, idx))
        return 0;
    lua_Integer i = lua_tointeger(L, idx);
    // On a 64-bit lua_Integer, 2147483648 fails here and 2147483647 passes.
    if (i < INT_MIN || i > INT_MAX)
        return 0;
    *v = static_cast<int>(i);
    return 1;
}

extern "C" const char *lcmd_opttext(lua_State *L, int idx, const char *def, size_t *len)
{
    if (lua_isnoneornil(L, idx)) {
        // An absent argument reports def's length, or 0 for a NULL def; a present non-nil argument
        // of the wrong kind returns NULL even when def is given.
        if (len)
            *len = def ? strlen(def) : 0;
        return def;
    }
    return lcmd_checktext(L, idx, len);
}

extern "C" int lcmd_optint32(lua_State *L, int idx, int def, int *v)
{
    if (lua_isnoneornil(L, idx)) {
        *v = def;
        return 1;
    }
    return lcmd_checkint32(L, idx, v);
}

extern "C" int lcmd_fail(const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vel_vprintf_format(DEBUG_ERROR, func, fmt, ap);
    va_end(ap);
    // Zero is the count of results, so a native function can return this value directly.
    return 0;
}

extern "C" int lcmd_pcall_release(lua_State *L, lua_CFunction convert, void *arg, int nresults, void (*release)(void *))
{
    lua_pushcfunction(L, convert);
    lua_pushlightuserdata(L, arg);
    int rc = lua_pcall(L, 1, nresults, 0);
    // release runs before the error is raised again because lua_error longjmps out of this frame;
    // the error object left by lua_pcall is what gets re-raised.
    if (release)
        release(arg);
    if (rc != LUA_OK)
        lua_error(L);
    return nresults;
}

namespace {

struct owned_buf_t {
    void *buf;
    size_t len;
};

int push_buf(lua_State *L)
{
    const auto *b = static_cast<const owned_buf_t *>(lua_touserdata(L, 1));
    lua_pushlstring(L, static_cast<const char *>(b->buf), b->len);
    return 1;
}

}  // namespace

extern "C" void lcmd_push_owned(lua_State *L, void *buf, size_t len)
{
    // b lives in this frame and is read only inside the protected call, which has returned before
    // free and before any lua_error.
    owned_buf_t b = {buf, len};
    lua_pushcfunction(L, push_buf);
    lua_pushlightuserdata(L, &b);
    int rc = lua_pcall(L, 1, 1, 0);
    free(buf);
    if (rc != LUA_OK)
        lua_error(L);
}

static int buffer_reserve_body(lua_State *L)
{
    luaL_Buffer *b = static_cast<luaL_Buffer *>(lua_touserdata(L, 1));
    size_t n = static_cast<size_t>(lua_tointeger(L, 2));
    // Clearing both arguments leaves only what luaL_buffinitsize pushes (the box, when n exceeds
    // LUAL_BUFFERSIZE); LUA_MULTRET then carries it onto the caller's stack.
    lua_settop(L, 0);
    luaL_buffinitsize(L, b, n);
    return lua_gettop(L);
}

extern "C" char *lcmd_buffer_reserve(lua_State *L, luaL_Buffer *b, size_t n)
{
    lua_pushcfunction(L, buffer_reserve_body);
    lua_pushlightuserdata(L, b);
    lua_pushinteger(L, static_cast<lua_Integer>(n));
    if (lua_pcall(L, 2, LUA_MULTRET, 0) != LUA_OK) {
        // Pops the error message, so a failed reservation leaves nothing pushed.
        lua_pop(L, 1);
        return nullptr;
    }
    return b->b;
}

extern "C" void lcmd_buffer_push(luaL_Buffer *b, size_t n) { luaL_pushresultsize(b, n); }

extern "C" void lcmd_buffer_drop(lua_State *L, luaL_Buffer *b)
{
    // Building an empty result frees the box; the empty string it pushes is then popped.
    luaL_pushresultsize(b, 0);
    lua_pop(L, 1);
}

extern "C" void lcmd_setfield_string(lua_State *L, const char *key, const char *value)
{
    lua_pushstring(L, value);
    lua_setfield(L, -2, key);
}

extern "C" void lcmd_setfield_lstring(lua_State *L, const char *key, const char *value, size_t len)
{
    lua_pushlstring(L, value, len);
    lua_setfield(L, -2, key);
}

extern "C" void lcmd_setfield_integer(lua_State *L, const char *key, lua_Integer value)
{
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

extern "C" void lcmd_setfield_boolean(lua_State *L, const char *key, int value)
{
    lua_pushboolean(L, value);
    lua_setfield(L, -2, key);
}

extern "C" void lcmd_setfield_cfunction(lua_State *L, const char *key, lua_CFunction fn)
{
    lua_pushcfunction(L, fn);
    lua_setfield(L, -2, key);
}

extern "C" void lcmd_class_define(lua_State *L, const char *tname, const luaL_Reg *methods, lua_CFunction gc)
{
    // A second definition under the same name finds the existing metatable, pops it and keeps its
    // first methods and __gc.
    if (!luaL_newmetatable(L, tname)) {
        lua_pop(L, 1);
        return;
    }
    if (methods) {
        lua_newtable(L);
        luaL_setfuncs(L, methods, 0);
        lua_setfield(L, -2, "__index");
    }
    if (gc)
        lcmd_setfield_cfunction(L, "__gc", gc);
    lua_pop(L, 1);
}

extern "C" void *lcmd_class_new(lua_State *L, const char *tname, size_t size)
{
    void *p = lua_newuserdata(L, size);
    memset(p, 0, size);
    luaL_setmetatable(L, tname);
    return p;
}

extern "C" void *lcmd_class_test(lua_State *L, int idx, const char *tname) { return luaL_testudata(L, idx, tname); }

// Wraps field name of the table at the top of the stack, when it has one.
static void wrap_field(lua_State *L, const char *name, lua_CFunction fn)
{
    // lua_getfield pushes even a nil; a non-nil original is consumed as the closure's upvalue 1,
    // and the callers' lua_settop removes any leftover.
    if (lua_getfield(L, -1, name) != LUA_TNIL) {
        lua_pushcclosure(L, fn, 1);
        lua_setfield(L, -2, name);
    }
}

extern "C" void lcmd_wrap_method(lua_State *L, const char *tname, const char *method, lua_CFunction fn)
{
    int top = lua_gettop(L);
    // The __index lookup runs only after the metatable is found to be a table.
    if (luaL_getmetatable(L, tname) == LUA_TTABLE && lua_getfield(L, -1, "__index") == LUA_TTABLE)
        wrap_field(L, method, fn);
    lua_settop(L, top);
}

extern "C" void lcmd_wrap_function(lua_State *L, const char *module, const char *name, lua_CFunction fn)
{
    int top = lua_gettop(L);
    if (lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE) == LUA_TTABLE && lua_getfield(L, -1, module) == LUA_TTABLE)
        wrap_field(L, name, fn);
    lua_settop(L, top);
}

extern "C" int lcmd_call_original(lua_State *L)
{
    int n = lua_gettop(L);
    // lua_tocfunction gives NULL for a Lua function, which is then called through lua_call below.
    lua_CFunction original = lua_tocfunction(L, lua_upvalueindex(1));
    // A C function reads its upvalues through the running frame: only one without any may run in ours.
    if (original && !lua_getupvalue(L, lua_upvalueindex(1), 1))
        return original(L);
    // Drops the upvalue pushed by the test above, restoring the n arguments before the original is
    // inserted under them.
    lua_settop(L, n);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, n, LUA_MULTRET);
    return lua_gettop(L);
}

extern "C" int lcmd_call_method(lua_State *L, int idx, const char *name, int nres)
{
    // Made absolute because the pushes below would shift a relative index.
    idx = lua_absindex(L, idx);
    if (luaL_getmetafield(L, idx, "__index") == LUA_TNIL)
        return 0;
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return 0;
    }
    lua_pushstring(L, name);
    // A raw get, so a metatable on the methods table itself is never consulted.
    lua_rawget(L, -2);
    lua_remove(L, -2);
    lua_pushvalue(L, idx);
    if (lua_pcall(L, 1, nres, 0) != LUA_OK) {
        lua_pop(L, 1);
        return 0;
    }
    return 1;
}

// Set on a worker thread while its state is in its record and its clean-up has not begun.
static thread_local int t_rawwait_allowed;

extern "C" void lcmd_rawwait_allow(int allowed) { t_rawwait_allowed = allowed; }

extern "C" int lcmd_rawwait_begin(void)
{
    // -1 means nothing was changed, and lcmd_rawwait_end then leaves the cancel state as it is;
    // otherwise the previous state, normally disabled on a worker, is handed back for restoring.
    int old = -1;
    if (t_rawwait_allowed)
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    return old;
}

extern "C" void lcmd_rawwait_end(int old_state)
{
    if (old_state >= 0)
        pthread_setcancelstate(old_state, nullptr);
}
