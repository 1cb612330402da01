// The registry of the engine's threads. The module: modules/lcmd_thread.cpp; a worker's life: lcmd_worker_life.cpp.
//
// One lock guards the map and the worker slots' states: a worker unregisters itself under it before it ends
// and before its slot is freed, so an id found here and its slot are live while the lock is held.
#include "lcmd_thread_registry.h"

#include <new>
#include <unordered_map>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define REG_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define REG_TSAN 1
#endif
#endif

namespace {

struct reg_entry_t {
    int kind;
    lcmd_thread_slot_t *worker;  // a worker's slot; NULL for the host's own threads
};

pthread_mutex_t g_reg_lock = PTHREAD_MUTEX_INITIALIZER;

// A worker cancelled inside a blocking call that ThreadSanitizer intercepts leaves the interceptor by
// glibc's unwinding, past the interceptor's exit: the sanitizer then ignores every lock call of that
// thread's clean-up. The registry's lock tells it the order itself, so that the clean-up's unregistration
// stays ordered with the cancels and look-ups of other threads.
void reg_lock()
{
    pthread_mutex_lock(&g_reg_lock);
#ifdef REG_TSAN
    __tsan_acquire(&g_reg_lock);
#endif
}

void reg_unlock()
{
#ifdef REG_TSAN
    __tsan_release(&g_reg_lock);
#endif
    pthread_mutex_unlock(&g_reg_lock);
}
// Allocated once and never freed: threads may still unregister while the process exits.
std::unordered_map<unsigned long, reg_entry_t> *g_reg;

// Runs under g_reg_lock. A failed insertion leaves the thread unregistered: it runs all the same, and
// c.thread then treats its id as one it does not know.
void reg_put(unsigned long id, int kind, lcmd_thread_slot_t *worker)
{
    try {
        if (!g_reg)
            g_reg = new std::unordered_map<unsigned long, reg_entry_t>();
        (*g_reg)[id] = reg_entry_t{.kind = kind, .worker = worker};
    } catch (const std::bad_alloc &) {
    }
}

const reg_entry_t *reg_find(unsigned long id)
{
    if (!g_reg)
        return nullptr;
    auto it = g_reg->find(id);
    return it == g_reg->end() ? nullptr : &it->second;
}

}  // namespace

extern "C" void lcmd_thread_register(pthread_t id, int kind)
{
    reg_lock();
    reg_put(static_cast<unsigned long>(id), kind, nullptr);
    reg_unlock();
}

extern "C" void lcmd_thread_unregister(pthread_t id)
{
    reg_lock();
    if (g_reg)
        g_reg->erase(static_cast<unsigned long>(id));
    reg_unlock();
}

extern "C" int lcmd_thread_start_worker(pthread_t *id, void *(*run)(void *), void *arg, lcmd_thread_slot_t *slot)
{
    // Held across the creation: the worker's clean-up unregisters it under the same lock.
    reg_lock();
    int rc = pthread_create(id, nullptr, run, arg);
    if (rc == 0)
        reg_put(static_cast<unsigned long>(*id), LCMD_THREAD_WORKER, slot);
    reg_unlock();
    return rc;
}

extern "C" lua_State *lcmd_thread_swapstate(lcmd_thread_slot_t *slot, lua_State *L)
{
    reg_lock();
    lua_State *old = slot->L;
    slot->L = L;
    reg_unlock();
    return old;
}

extern "C" int lcmd_thread_isalive(unsigned long id)
{
    if (pthread_equal((pthread_t)id, pthread_self()))
        return 1;
    reg_lock();
    int alive = reg_find(id) != nullptr;
    reg_unlock();
    return alive;
}

extern "C" int lcmd_thread_cancel(unsigned long id)
{
    // The cancellation is made pending before the flag is set: a worker that sees the flag finds it there.
    reg_lock();
    const reg_entry_t *e = reg_find(id);
    int asked = e && e->kind == LCMD_THREAD_WORKER && pthread_cancel((pthread_t)id) == 0;
    if (asked) {
        lcmd_thread_slot_t *w = e->worker;
        __atomic_store_n(&w->cancel, 1, __ATOMIC_RELEASE);
        if (w->L && w->hook)
            lua_sethook(w->L, w->hook, LUA_MASKCOUNT, 1);
    }
    reg_unlock();
    return asked;
}
