// The module c.thread. A worker's life: host/lcmd_worker_life.cpp; the thread registry: host/lcmd_thread_registry.cpp.
//
// Worker threads for the scripts and one process-wide queue of texts addressed by thread id.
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
#include "lcmd_thread_registry.h"
#include "lcmd_worker_life.h"

// Every message is on two lists: the sequence of the whole queue in sending order (what msgshow lists)
// and the list of its receiver id, so that a receive takes its id's oldest message without passing those
// of other ids. The record and its text are one heap block.
struct cthread_msg_t {
    struct list_head node;  // in the whole queue, oldest first
    unsigned long pthid;
    char *msg;                 // the text, behind the record in the same block
    struct list_head id_node;  // in its receiver's box, oldest first
    size_t len;
};

// A receiver id with messages queued. A box that empties is freed, and the table of ids shrinks as ids
// go, so the memory follows what is queued however many ids come and go.
struct cthread_box_t {
    struct list_head chain;  // in its bucket of the id table
    struct list_head msgs;
    unsigned long pthid;
};

enum { CTHREAD_IDS_MIN_BITS = 6 };

static pthread_mutex_t g_cthread_mutex;
static struct list_head g_cthread_msg_head;
static std::atomic<uint32_t> g_cthread_run_cnt{0};
static pthread_once_t g_cthread_init_done = PTHREAD_ONCE_INIT;

// Guarded by g_cthread_mutex, like the queue: the id table (a hash of chains of boxes; its smallest
// bucket array is this static one), the count of queued messages and the bytes of their texts.
static struct list_head g_ids_first[1 << CTHREAD_IDS_MIN_BITS];
static struct list_head *g_ids = g_ids_first;
static unsigned g_ids_bits = CTHREAD_IDS_MIN_BITS;
static size_t g_ids_cnt, g_msg_cnt, g_msg_bytes;

// Queued messages per slot of ids, changed under the mutex and read without it: a receive whose slot
// holds none returns at once, so receivers that poll an empty id leave the lock to the others. A message
// sent before the receive began (by happens-before, as through the mutex or another message) is counted
// there already.
enum { CTHREAD_HINT_BITS = 12 };
static std::atomic<uint32_t> g_hint[1 << CTHREAD_HINT_BITS];

static void cthread_init(void)
{
    INIT_LIST_HEAD(&g_cthread_msg_head);
    for (struct list_head &b : g_ids_first)
        INIT_LIST_HEAD(&b);
    pthread_mutex_init(&g_cthread_mutex, nullptr);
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

// ---- the queue ----
//
// Every allocation and release happens outside g_cthread_mutex too: under it, only list and table links
// change.

static size_t id_hash(unsigned long pthid, unsigned bits)
{
    // Thread ids are aligned addresses: the multiply carries every bit of the id into the top ones.
    return static_cast<size_t>((static_cast<uint64_t>(pthid) * 0x9e3779b97f4a7c15ull) >> (64 - bits));
}

static std::atomic<uint32_t> &hint_of(unsigned long pthid) { return g_hint[id_hash(pthid, CTHREAD_HINT_BITS)]; }

static cthread_box_t *box_find(unsigned long pthid)
{
    struct list_head *bucket = &g_ids[id_hash(pthid, g_ids_bits)];
    cthread_box_t *box;
    list_for_each_entry(box, bucket, chain)
    {
        if (box->pthid == pthid)
            return box;
    }
    return nullptr;
}

// The bucket count, in bits, that the table should have for its ids: it doubles once the ids outnumber
// the buckets and halves once they fill less than an eighth of them.
static unsigned ids_want_bits(void)
{
    size_t buckets = static_cast<size_t>(1) << g_ids_bits;
    if (g_ids_cnt > buckets)
        return g_ids_bits + 1;
    if (g_ids_bits > CTHREAD_IDS_MIN_BITS && g_ids_cnt < buckets / 8)
        return g_ids_bits - 1;
    return g_ids_bits;
}

// Moves every entry of from to the end of to, leaving from empty.
static void list_move_all(struct list_head *from, struct list_head *to)
{
    if (list_empty(from))
        return;
    struct list_head *first = from->next, *last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
    INIT_LIST_HEAD(from);
}

// Called without the lock after a change that asked for another size: the new buckets are allocated here,
// and the boxes move under the lock if the table still wants that size. When the memory is not there the
// table keeps its size, with longer chains, until a later change tries again.
static void ids_resize(unsigned bits)
{
    size_t n = static_cast<size_t>(1) << bits;
    auto *fresh = bits == CTHREAD_IDS_MIN_BITS ? g_ids_first
                                               : static_cast<struct list_head *>(malloc(n * sizeof(struct list_head)));
    if (!fresh)
        return;
    struct list_head *old = nullptr;
    pthread_mutex_lock(&g_cthread_mutex);
    if (g_ids_bits != bits && ids_want_bits() == bits) {
        for (size_t i = 0; i < n; i++)
            INIT_LIST_HEAD(&fresh[i]);
        size_t was = static_cast<size_t>(1) << g_ids_bits;
        for (size_t i = 0; i < was; i++) {
            while (!list_empty(&g_ids[i])) {
                cthread_box_t *box = list_entry(g_ids[i].next, cthread_box_t, chain);
                list_del(&box->chain);
                list_add_tail(&box->chain, &fresh[id_hash(box->pthid, bits)]);
            }
        }
        old = g_ids;
        g_ids = fresh;
        g_ids_bits = bits;
        fresh = nullptr;
    }
    pthread_mutex_unlock(&g_cthread_mutex);
    if (fresh != g_ids_first)
        free(fresh);
    if (old != g_ids_first)
        free(old);
}

// The box for a new receiver id comes from the sending thread's spare, made before the lock is taken;
// a receive that empties a box keeps it as its thread's spare when that has none.
struct spare_box_t {
    cthread_box_t *box = nullptr;
    ~spare_box_t() { free(box); }
};
static thread_local spare_box_t t_spare;

// Appends m to the queue and to its receiver's box; false when the id has no box and none can be made.
static bool msg_queue(cthread_msg_t *m)
{
    pthread_mutex_lock(&g_cthread_mutex);
    cthread_box_t *box = box_find(m->pthid);
    if (!box && t_spare.box) {
        box = t_spare.box;
        t_spare.box = nullptr;
        box->pthid = m->pthid;
        INIT_LIST_HEAD(&box->msgs);
        list_add_tail(&box->chain, &g_ids[id_hash(m->pthid, g_ids_bits)]);
        g_ids_cnt++;
    }
    if (box) {
        list_add_tail(&m->node, &g_cthread_msg_head);
        list_add_tail(&m->id_node, &box->msgs);
        g_msg_cnt++;
        g_msg_bytes += m->len + 1;
        std::atomic<uint32_t> &h = hint_of(m->pthid);
        h.store(h.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    unsigned bits = g_ids_bits, want = ids_want_bits();
    pthread_mutex_unlock(&g_cthread_mutex);
    if (want != bits)
        ids_resize(want);
    return box != nullptr;
}

// Unlinks the oldest message for pthid (NULL when there is none); a box left empty leaves the table.
static cthread_msg_t *msg_take(unsigned long pthid)
{
    if (hint_of(pthid).load(std::memory_order_acquire) == 0)
        return nullptr;
    cthread_msg_t *m = nullptr;
    cthread_box_t *gone = nullptr;
    pthread_mutex_lock(&g_cthread_mutex);
    cthread_box_t *box = box_find(pthid);
    if (box) {
        m = list_entry(box->msgs.next, cthread_msg_t, id_node);
        list_del(&m->id_node);
        list_del(&m->node);
        g_msg_cnt--;
        g_msg_bytes -= m->len + 1;
        std::atomic<uint32_t> &h = hint_of(pthid);
        h.store(h.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        if (list_empty(&box->msgs)) {
            list_del(&box->chain);
            g_ids_cnt--;
            gone = box;
        }
    }
    unsigned bits = g_ids_bits, want = ids_want_bits();
    pthread_mutex_unlock(&g_cthread_mutex);
    if (gone && !t_spare.box)
        t_spare.box = gone;
    else
        free(gone);
    if (want != bits)
        ids_resize(want);
    return m;
}

static int lthread_msgsend(lua_State *L)
{
    if (lua_gettop(L) != 2 || !lua_isinteger(L, 1) || !lua_isstring(L, 2)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    unsigned long pthid = static_cast<unsigned long>(lua_tointeger(L, 1));
    const char *text = lua_tostring(L, 2);
    size_t len = strlen(text);  // the text ends at its first NUL
    auto *m = static_cast<cthread_msg_t *>(malloc(sizeof(cthread_msg_t) + len + 1));
    if (!t_spare.box)
        t_spare.box = static_cast<cthread_box_t *>(malloc(sizeof(cthread_box_t)));
    bool queued = false;
    if (m) {
        m->pthid = pthid;
        m->msg = reinterpret_cast<char *>(m + 1);
        memcpy(m->msg, text, len + 1);
        m->len = len;
        queued = msg_queue(m);
        if (!queued)
            free(m);
    }
    lua_pushboolean(L, queued);
    return 1;
}

static int push_text(lua_State *L)
{
    const auto *m = static_cast<const cthread_msg_t *>(lua_touserdata(L, 1));
    lua_pushlstring(L, m->msg, m->len);
    return 1;
}

static int lthread_msgrecv(lua_State *L)
{
    if (lua_gettop(L) != 1 || !lua_isinteger(L, 1))
        return 0;
    cthread_msg_t *m = msg_take(static_cast<unsigned long>(lua_tointeger(L, 1)));
    if (!m) {
        lua_pushnil(L);
        return 1;
    }
    // A short text is copied out and its record freed before the push, which may raise; a long one is
    // pushed in a protected call that frees the record whatever happens.
    char text[256];
    if (m->len >= sizeof(text))
        return lcmd_pcall_release(L, push_text, m, 1, free);
    size_t len = m->len;
    memcpy(text, m->msg, len);
    free(m);
    lua_pushlstring(L, text, len);
    return 1;
}

// A copy of the queue: the rows, then their texts, in one block.
struct msg_copy_t {
    size_t n;
    struct row_t {
        unsigned long pthid;
        const char *msg;
        size_t len;
    } rows[];
};

// The copy is allocated outside the lock, with room for what the counts say plus a quarter, and filled
// under it; a queue that grew past that room meanwhile is measured again.
static msg_copy_t *copy_queue(void)
{
    msg_copy_t *c = nullptr;
    size_t room_rows = 0, room_bytes = 0;
    for (;;) {
        pthread_mutex_lock(&g_cthread_mutex);
        if (c && g_msg_cnt <= room_rows && g_msg_bytes <= room_bytes)
            break;
        room_rows = g_msg_cnt + g_msg_cnt / 4;
        room_bytes = g_msg_bytes + g_msg_bytes / 4;
        pthread_mutex_unlock(&g_cthread_mutex);
        free(c);
        c = static_cast<msg_copy_t *>(malloc(sizeof(msg_copy_t) + room_rows * sizeof(msg_copy_t::row_t) + room_bytes));
        if (!c)
            return nullptr;
    }
    char *text = reinterpret_cast<char *>(c->rows + room_rows);
    c->n = 0;
    cthread_msg_t *m;
    list_for_each_entry(m, &g_cthread_msg_head, node)
    {
        memcpy(text, m->msg, m->len + 1);
        c->rows[c->n++] = {m->pthid, text, m->len};
        text += m->len + 1;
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
        lcmd_setfield_lstring(L, "msg", c->rows[i].msg, c->rows[i].len);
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
    // The messages, the boxes and a grown bucket array leave under the lock and are freed after it.
    struct list_head msgs, boxes, *old = nullptr;
    INIT_LIST_HEAD(&msgs);
    INIT_LIST_HEAD(&boxes);
    pthread_mutex_lock(&g_cthread_mutex);
    list_move_all(&g_cthread_msg_head, &msgs);
    size_t buckets = static_cast<size_t>(1) << g_ids_bits;
    for (size_t i = 0; i < buckets; i++)
        list_move_all(&g_ids[i], &boxes);
    if (g_ids != g_ids_first) {
        old = g_ids;
        g_ids = g_ids_first;
        g_ids_bits = CTHREAD_IDS_MIN_BITS;
        for (struct list_head &b : g_ids_first)
            INIT_LIST_HEAD(&b);
    }
    g_ids_cnt = g_msg_cnt = g_msg_bytes = 0;
    for (std::atomic<uint32_t> &h : g_hint)
        h.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_cthread_mutex);
    cthread_msg_t *m, *mn;
    list_for_each_entry_safe(m, mn, &msgs, node)
    {
        list_del(&m->node);
        free(m);
    }
    cthread_box_t *box, *bn;
    list_for_each_entry_safe(box, bn, &boxes, chain)
    {
        list_del(&box->chain);
        free(box);
    }
    free(old);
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
