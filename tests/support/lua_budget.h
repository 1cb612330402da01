// A Lua allocator with a budget, so that a test can make a state run out of memory at a chosen point.
#pragma once

#include <lua5.3/lua.h>

#include <cstdint>
#include <cstdlib>

namespace vt {

struct LuaBudget {
    size_t used = 0;
    size_t limit = SIZE_MAX;  // a growth past it is refused
};

// lua_Alloc over realloc and free; ud is a LuaBudget.
inline void *budget_alloc(void *ud, void *ptr, size_t osize, size_t nsize)
{
    auto *b = static_cast<LuaBudget *>(ud);
    size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        free(ptr);
        b->used -= old;
        return nullptr;
    }
    if (nsize > old && b->used + (nsize - old) > b->limit)
        return nullptr;
    void *p = realloc(ptr, nsize);
    if (p)
        b->used = b->used - old + nsize;
    return p;
}

// Calls the function at stack index 1, `function(name) return pcall(module[name]) end`, with name and
// only extra bytes of room above what the state holds after a full collection. True when the call
// succeeded and gave a table; the stack is left holding the function alone.
inline bool call_with_room(lua_State *L, LuaBudget &b, const char *name, size_t extra)
{
    lua_gc(L, LUA_GCCOLLECT, 0);
    b.limit = b.used + extra;
    lua_pushvalue(L, 1);
    lua_pushstring(L, name);
    int rc = lua_pcall(L, 1, 2, 0);
    b.limit = SIZE_MAX;
    bool ok = rc == LUA_OK && lua_toboolean(L, -2) && lua_istable(L, -1);
    lua_settop(L, 1);
    return ok;
}

}  // namespace vt
