// A Lua allocator with a budget, so that a test can make a state run out of memory at a chosen point.
#pragma once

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

}  // namespace vt
