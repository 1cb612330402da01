/* The version store (pb_store.h) and the lookups of pb_schema.h, among them the per-field lookups that every
 * encode and decode makes. */
#include "pb_store.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace pb_build {

namespace {

/* ---- hashes ---- */

/* FNV-1a from a seeded basis: the hash of every name table. */
uint32_t hash_name(const char *s, size_t len, uint32_t h)
{
    for (size_t i = 0; i < len; i++)
        h = (h ^ (uint8_t)s[i]) * 16777619u;
    return h;
}

uint32_t basis(uint32_t seed) { return 2166136261u ^ seed; }

uint32_t file_hash(uint32_t seed, const char *name, size_t len) { return hash_name(name, len, basis(seed) + 1); }

const char *type_name(const pb_db *db, uint32_t id, size_t *len)
{
    const pb_type *t = pb_db_type(db, id);
    *len = t->name_len;
    return pb_db_str(db, t->name);
}

}  // namespace

uint32_t type_hash(uint32_t seed, const char *name, size_t len) { return hash_name(name, len, basis(seed)); }
uint32_t field_hash(uint32_t seed, const char *name, size_t len) { return hash_name(name, len, basis(seed) + 2); }

/* A seed per fresh version: random per process, then stepped, which is as good against made collisions and
 * costs no system call. */
uint32_t new_seed()
{
    static const uint32_t base = [] {
        uint32_t s;
        if (getentropy(&s, sizeof s) != 0)
            s = (uint32_t)(uintptr_t)&s ^ (uint32_t)clock();
        return s;
    }();
    static std::atomic<uint32_t> step{0};
    return base ^ (step.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b1u);
}

/* Any type of that full name, placeholders too; PB_NONE when absent. */
uint32_t lookup_type(const pb_db *db, const char *name, size_t len)
{
    if (!db || !db->nthash)
        return PB_NONE;
    return slot_find(db->thash, db->nthash, type_hash(db->seed, name, len), [&](uint32_t id) {
        size_t n;
        const char *s = type_name(db, id, &n);
        return n == len && memcmp(s, name, len) == 0;
    });
}

uint32_t lookup_file(const pb_db *db, const char *name, size_t len)
{
    if (!db || !db->nfhash)
        return PB_NONE;
    return slot_find(db->fhash, db->nfhash, file_hash(db->seed, name, len), [&](uint32_t id) {
        const pb_file *f = pb_db_file(db, id);
        return f->name_len == len && memcmp(pb_db_str(db, f->name), name, len) == 0;
    });
}

/* ---- writing records ---- */

uint32_t put_string(pb_db *db, const char *s, size_t len)
{
    void *mem;
    uint32_t off = run_new(db->alloc, db->strings, PB_STR_SHIFT, 1, len + 1, &mem);
    memcpy(mem, s, len);
    ((char *)mem)[len] = '\0';
    return off;
}

uint32_t put_string(pb_db *db, const std::string &s) { return put_string(db, s.data(), s.size()); }

/* A new type record, undefined and without fields, known to the name table. */
uint32_t add_type(pb_db *db, const std::string &name, uint8_t kind)
{
    if ((db->ntype + 1) * 2 > db->nthash) {
        uint32_t n = table_size(db->ntype + 1);
        slots_reset(db->alloc, db->thash, n);
        db->nthash = n;
        for (uint32_t id = 0; id < db->ntype; id++) {
            size_t len;
            const char *s = type_name(db, id, &len);
            slot_put(db->alloc, db->thash, n, type_hash(db->seed, s, len), id + 1);
        }
    }
    uint32_t id = db->ntype;
    pb_type *t = record_new<pb_type, PB_TYPE_SHIFT>(db->alloc, db->types, id);
    memset(t, 0, sizeof *t);
    t->name_len = (uint32_t)name.size();
    t->name = put_string(db, name);
    size_t dot = name.rfind('.');
    t->basename = dot == std::string::npos ? t->name : put_string(db, name.data() + dot + 1, name.size() - dot - 1);
    t->kind = kind;
    t->file = PB_NONE;
    db->ntype++;
    slot_put(db->alloc, db->thash, db->nthash, type_hash(db->seed, name.data(), name.size()), id + 1);
    return id;
}

/* Records a file read with its size and hash, or updates the record of its name. */
uint32_t put_file(pb_db *db, const std::string &name, uint32_t size, uint64_t hash, bool stale)
{
    uint32_t id = lookup_file(db, name.data(), name.size());
    if (id != PB_NONE) {
        pb_file *f = record_write<pb_file, PB_FILE_SHIFT>(db->alloc, db->files, id);
        f->size = size;
        f->hash = hash;
        f->stale = stale;
        return id;
    }
    if ((db->nfile + 1) * 2 > db->nfhash) {
        uint32_t n = table_size(db->nfile + 1);
        slots_reset(db->alloc, db->fhash, n);
        db->nfhash = n;
        for (uint32_t i = 0; i < db->nfile; i++) {
            const pb_file *f = pb_db_file(db, i);
            slot_put(db->alloc, db->fhash, n, file_hash(db->seed, pb_db_str(db, f->name), f->name_len), i + 1);
        }
    }
    id = db->nfile;
    pb_file *f = record_new<pb_file, PB_FILE_SHIFT>(db->alloc, db->files, id);
    f->name_len = (uint32_t)name.size();
    f->name = put_string(db, name);
    f->size = size;
    f->hash = hash;
    f->stale = stale;
    db->nfile++;
    slot_put(db->alloc, db->fhash, db->nfhash, file_hash(db->seed, name.data(), name.size()), id + 1);
    return id;
}

void forget_files(pb_db *db)
{
    pages_release(db->alloc, db->files);
    pages_release(db->alloc, db->fhash);
    db->nfile = 0;
    db->nfhash = 0;
}

/* An empty version, the next after old (NULL: the first of its state), from its state's allocator. */
pb_db *db_new(const pb_alloc &alloc, uint32_t seed, const pb_db *old)
{
    APP_ASSERT(!old || pb_alloc_same(old->alloc, alloc)); /* one state's versions share pages */
    pb_db *db = (pb_db *)alloc.f(alloc.ud, nullptr, 0, sizeof(pb_db));
    if (!db)
        throw std::bad_alloc();
    memset(db, 0, sizeof *db);
    db->alloc = alloc;
    db->seed = seed;
    if (old) {
        db->gen = old->gen + 1;
        db->owner = old->owner;
    }
    return db;
}

/* The next version of old (the current one of its state: pb_db's single writer): its header, with a hold
 * on every page of old. */
pb_db *db_fork(const pb_db *old)
{
    pb_db *db = db_new(old->alloc, old->seed, old);
    *db = *old;
    db->gen = old->gen + 1;
    pb_pages *all[] = {&db->types, &db->fields, &db->oneofs, &db->files,
                       &db->thash, &db->fhash,  &db->index,  &db->strings};
    for (size_t i = 0; i < sizeof all / sizeof all[0]; i++) {
        APP_ASSERT(pages_tail_free(*all[i], old->gen));
        try {
            pages_fork(db->alloc, *all[i]);
        } catch (const std::bad_alloc &) {
            /* The tables not forked yet are still old's: forget them before releasing ours. */
            for (size_t k = i + 1; k < sizeof all / sizeof all[0]; k++)
                memset(all[k], 0, sizeof(pb_pages));
            pb_db_free(db);
            throw;
        }
    }
    return db;
}

}  // namespace pb_build

using namespace pb_build;

const char *pb_ftype_name(uint8_t ftype)
{
    static const char *const names[] = {"?",       "double",   "float",    "int64",  "uint64",  "int32", "fixed64",
                                        "fixed32", "bool",     "string",   "group",  "message", "bytes", "uint32",
                                        "enum",    "sfixed32", "sfixed64", "sint32", "sint64"};
    return ftype <= PB_TSINT64 ? names[ftype] : "?";
}

uint32_t pb_find_type(const pb_db *db, const char *name, size_t len)
{
    if (!db || len == 0 || !db->nthash)
        return PB_NONE;
    bool dotted = name[0] == '.';
    uint32_t h = hash_name(name + dotted, len - dotted, type_hash(db->seed, ".", 1));
    uint32_t id = slot_find(db->thash, db->nthash, h, [&](uint32_t k) {
        const pb_type *t = pb_db_type(db, k);
        return t->name_len == len + !dotted && memcmp(pb_db_str(db, t->name) + 1, name + dotted, len - dotted) == 0;
    });
    return id != PB_NONE && pb_db_type(db, id)->defined ? id : PB_NONE;
}

const pb_field *pb_find_field(const pb_db *db, const pb_type *t, const char *name, size_t len)
{
    const uint32_t *names = pb_db_index(db, t->names);
    for (uint32_t i = field_hash(db->seed, name, len) & (t->nnames - 1);; i = (i + 1) & (t->nnames - 1)) {
        if (!names[i])
            return nullptr;
        const pb_field *f = pb_db_field(db, names[i] - 1);
        if (f->name_len == len && memcmp(pb_db_str(db, f->name), name, len) == 0)
            return f;
    }
}

const pb_field *pb_find_number(const pb_db *db, const pb_type *t, int64_t number)
{
    if (t->dense_len) {
        if (number < 0 || (uint64_t)number >= t->dense_len)
            return nullptr;
        uint32_t id = pb_db_index(db, t->dense)[number];
        return id ? pb_db_field(db, id - 1) : nullptr;
    }
    /* The last of equal numbers: an enum value with aliases is known by its last declared name, as in
     * lua-protobuf. */
    const uint32_t *sorted = pb_db_index(db, t->sorted);
    uint32_t lo = 0, hi = t->nfield;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (pb_db_field(db, sorted[mid])->number <= number)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo > 0 && pb_db_field(db, sorted[lo - 1])->number == number)
        return pb_db_field(db, sorted[lo - 1]);
    return nullptr;
}

size_t pb_db_own_bytes(const pb_db *db)
{
    const pb_pages *all[] = {&db->types, &db->fields, &db->oneofs, &db->files,
                             &db->thash, &db->fhash,  &db->index,  &db->strings};
    size_t n = 0;
    for (const pb_pages *pp : all) {
        n += pp->cap * sizeof(char *);
        for (uint32_t i = 0; i < pp->npage; i++)
            if (page_refs(pp->page[i]) == 1)
                n += page_bytes(pp->page[i]);
    }
    return n;
}

void pb_db_made_current(const pb_db *db)
{
    if (!db)
        return;
    const pb_pages *all[] = {&db->types, &db->fields, &db->oneofs, &db->files,
                             &db->thash, &db->fhash,  &db->index,  &db->strings};
    for (const pb_pages *pp : all)
        pages_mark_current(*pp, db->gen);
}

/* from is left empty, with the allocator that pb_db_free frees it with. */
void pb_db_move(pb_db *to, pb_db *from)
{
    *to = *from;
    memset(from, 0, sizeof *from);
    from->alloc = to->alloc;
}

void pb_db_release(pb_db *db)
{
    if (!db)
        return;
    pb_pages *all[] = {&db->types, &db->fields, &db->oneofs, &db->files,
                       &db->thash, &db->fhash,  &db->index,  &db->strings};
    for (pb_pages *pp : all)
        pages_release(db->alloc, *pp);
    pb_alloc alloc = db->alloc;
    memset(db, 0, sizeof *db);
    db->alloc = alloc;
}

void pb_db_free(pb_db *db)
{
    if (!db)
        return;
    pb_db_release(db);
    db->alloc.f(db->alloc.ud, db, sizeof *db, 0);
}
