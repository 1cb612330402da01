// c.thread: worker threads for the scripts and one process-wide queue of texts addressed by thread id.
// The queue's mutex guards list walks and changes only: no Lua API call runs while it is held, so a
// memory error or a finaliser can never leave it locked.
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "app_list.h"
#include "lcmd_aux.h"
#include "lcmd_modules.h"
#include "lcmd_worker.h"

struct cthread_msg_t {
    struct list_head node;
    unsigned long pthid;
    char *msg;
};

static pthread_mutex_t g_cthread_mutex;
static struct list_head g_cthread_msg_head;
static std::atomic<uint32_t> g_cthread_run_cnt{0};
static pthread_once_t g_cthread_init_done = PTHREAD_ONCE_INIT;

static void cthread_init(void)
{
    INIT_LIST_HEAD(&g_cthread_msg_head);
    pthread_mutex_init(&g_cthread_mutex, nullptr);
}

static void msg_free(cthread_msg_t *m)
{
    free(m->msg);
    free(m);
}

static int lthread_run(lua_State *L)
{
    int top = lua_gettop(L);
    unsigned long id = 0;
    if (top > 0 && lua_isstring(L, top)) {
        char *copy = strdup(lua_tostring(L, top));
        if (copy) {
            id = lcmd_run_thread(copy);
            if (!id)
                free(copy);
        }
    }
    g_cthread_run_cnt.fetch_add(1);
    lua_pushinteger(L, static_cast<lua_Integer>(id));
    return 1;
}

static int lthread_showrunallcnt(lua_State *L)
{
    lua_pushinteger(L, static_cast<lua_Integer>(g_cthread_run_cnt.load()));
    return 1;
}

static int lthread_gettid(lua_State *L)
{
    lua_pushinteger(L, static_cast<lua_Integer>(syscall(SYS_gettid)));
    return 1;
}

static int lthread_self(lua_State *L)
{
    lua_pushinteger(L, static_cast<lua_Integer>(pthread_self()));
    return 1;
}

// The id is the last argument; with none, the check names argument 1 as missing.
static unsigned long check_id(lua_State *L)
{
    int top = lua_gettop(L);
    return static_cast<unsigned long>(luaL_checkinteger(L, top > 0 ? top : 1));
}

static int lthread_cancel(lua_State *L)
{
    lcmd_thread_cancel(check_id(L));
    return 0;
}

static int lthread_isalive(lua_State *L)
{
    lua_pushboolean(L, lcmd_thread_isalive(check_id(L)));
    return 1;
}

static int lthread_msgsend(lua_State *L)
{
    if (lua_gettop(L) != 2 || !lua_isinteger(L, 1) || !lua_isstring(L, 2)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    unsigned long pthid = static_cast<unsigned long>(lua_tointeger(L, 1));
    const char *text = lua_tostring(L, 2);
    auto *m = static_cast<cthread_msg_t *>(calloc(1, sizeof(cthread_msg_t)));
    char *copy = m ? strdup(text) : nullptr;
    if (!copy) {
        free(m);
        lua_pushboolean(L, 0);
        return 1;
    }
    m->pthid = pthid;
    m->msg = copy;
    pthread_mutex_lock(&g_cthread_mutex);
    list_add_tail(&m->node, &g_cthread_msg_head);
    pthread_mutex_unlock(&g_cthread_mutex);
    lua_pushboolean(L, 1);
    return 1;
}

static int lthread_msgrecv(lua_State *L)
{
    if (lua_gettop(L) != 1 || !lua_isinteger(L, 1))
        return 0;
    unsigned long pthid = static_cast<unsigned long>(lua_tointeger(L, 1));
    cthread_msg_t *m, *found = nullptr;
    pthread_mutex_lock(&g_cthread_mutex);
    list_for_each_entry(m, &g_cthread_msg_head, node)
    {
        if (m->pthid == pthid) {
            list_del(&m->node);
            found = m;
            break;
        }
    }
    pthread_mutex_unlock(&g_cthread_mutex);
    if (!found) {
        lua_pushnil(L);
        return 1;
    }
    char *text = found->msg;
    free(found);
    lcmd_push_owned(L, text, strlen(text));
    return 1;
}

// A copy of the queue taken under the mutex: the rows, then their texts, in one block.
struct msg_copy_t {
    size_t n;
    struct row_t {
        unsigned long pthid;
        const char *msg;
    } rows[];
};

static msg_copy_t *copy_queue(void)
{
    cthread_msg_t *m;
    size_t n = 0, bytes = 0;
    pthread_mutex_lock(&g_cthread_mutex);
    list_for_each_entry(m, &g_cthread_msg_head, node)
    {
        n++;
        bytes += strlen(m->msg) + 1;
    }
    auto *c = static_cast<msg_copy_t *>(malloc(sizeof(msg_copy_t) + n * sizeof(msg_copy_t::row_t) + bytes));
    if (c) {
        char *text = reinterpret_cast<char *>(c->rows + n);
        c->n = 0;
        list_for_each_entry(m, &g_cthread_msg_head, node)
        {
            size_t len = strlen(m->msg) + 1;
            memcpy(text, m->msg, len);
            c->rows[c->n].pthid = m->pthid;
            c->rows[c->n].msg = text;
            c->n++;
            text += len;
        }
    }
    pthread_mutex_unlock(&g_cthread_mutex);
    return c;
}

static int push_rows(lua_State *L)
{
    const auto *c = static_cast<const msg_copy_t *>(lua_touserdata(L, 1));
    lua_createtable(L, c ? static_cast<int>(c->n) : 0, 0);
    for (size_t i = 0; c && i < c->n; i++) {
        lua_createtable(L, 0, 2);
        lcmd_setfield_integer(L, "pthid", static_cast<lua_Integer>(c->rows[i].pthid));
        lcmd_setfield_string(L, "msg", c->rows[i].msg);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
    }
    return 1;
}

static int lthread_msgshow(lua_State *L)
{
    // A copy that cannot be made shows an empty queue.
    return lcmd_pcall_release(L, push_rows, copy_queue(), 1, free);
}

static int lthread_msgflush(lua_State *)
{
    struct list_head gone;
    INIT_LIST_HEAD(&gone);
    pthread_mutex_lock(&g_cthread_mutex);
    if (!list_empty(&g_cthread_msg_head)) {
        // The whole queue moves to a local head; its records are freed after the unlock.
        gone.next = g_cthread_msg_head.next;
        gone.prev = g_cthread_msg_head.prev;
        gone.next->prev = &gone;
        gone.prev->next = &gone;
        INIT_LIST_HEAD(&g_cthread_msg_head);
    }
    pthread_mutex_unlock(&g_cthread_mutex);
    cthread_msg_t *m, *n;
    list_for_each_entry_safe(m, n, &gone, node)
    {
        list_del(&m->node);
        msg_free(m);
    }
    return 0;
}

static const luaL_Reg lcmd_thread[] = {
    {"run", lthread_run},         {"show_run_allcnt", lthread_showrunallcnt},
    {"gettid", lthread_gettid},   {"self", lthread_self},
    {"cancel", lthread_cancel},   {"isalive", lthread_isalive},
    {"msgsend", lthread_msgsend}, {"msgrecv", lthread_msgrecv},
    {"msgshow", lthread_msgshow}, {"msgflush", lthread_msgflush},
    {nullptr, nullptr},
};

extern "C" int luaopen_thread(lua_State *L)
{
    pthread_once(&g_cthread_init_done, cthread_init);
    luaL_newlib(L, lcmd_thread);
    return 1;
}
