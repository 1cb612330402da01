/* The type database: paged, copy-on-write versions (pb_schema.h), and the model of types that a change is
 * merged in before it is written (from the records of the descriptor reader, pb_descriptor.cpp).
 *
 * A change works on a model that holds only the types it touches, imported from the old version, and
 * writes them into the next version: new records appended, changed type records copied with their page.
 * Two things write a fresh, compact version from a model of every type instead: a type whose kind changes
 * (fields elsewhere that refer to it may no longer be usable), and dead records that outweigh live ones.
 *
 * The model is where hostile descriptors are tamed: fields that could not be encoded sensibly are dropped,
 * a map entry that lacks its key or value is an ordinary message, a referenced type that is not loaded is a
 * placeholder. A version therefore holds only what the codec can handle. */
#include "pb_schema.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pb_descriptor.h"
#include "pb_pages.h"
#include "pb_wire.h"

namespace {

using namespace pb_build;

/* A compaction is due when more field records are dead than this and than twice the live ones: it costs
 * what is live, so each dead record pays half a record's writing, and memory stays within three times the
 * live. */
const uint32_t k_compact_floor = 4096;

/* ---- hashes ---- */

/* FNV-1a from a seeded basis: the hash of every name table. */
uint32_t hash_name(const char *s, size_t len, uint32_t h)
{
    for (size_t i = 0; i < len; i++)
        h = (h ^ (uint8_t)s[i]) * 16777619u;
    return h;
}

uint32_t basis(uint32_t seed) { return 2166136261u ^ seed; }

uint32_t type_hash(uint32_t seed, const char *name, size_t len) { return hash_name(name, len, basis(seed)); }
uint32_t file_hash(uint32_t seed, const char *name, size_t len) { return hash_name(name, len, basis(seed) + 1); }
uint32_t field_hash(uint32_t seed, const char *name, size_t len) { return hash_name(name, len, basis(seed) + 2); }

/* The bytes of a file, eight at a time: seeded per process, so that a changed file cannot be made to pass
 * for the one loaded before (its size must match too). */
uint64_t content_hash(const uint8_t *p, size_t len)
{
    static const uint64_t seed = [] {
        uint64_t s;
        if (getentropy(&s, sizeof s) != 0)
            s = 0x9e3779b97f4a7c15ull ^ (uint64_t)(uintptr_t)&s ^ (uint64_t)clock();
        return s;
    }();
    uint64_t h = seed ^ (len * 0xff51afd7ed558ccdull);
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x9e3779b97f4a7c15ull;
        h ^= h >> 29;
    }
    uint64_t w = 0;
    memcpy(&w, p + i, len - i);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 32);
}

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

const char *type_name(const pb_db *db, uint32_t id, size_t *len)
{
    const pb_type *t = pb_db_type(db, id);
    *len = t->name_len;
    return pb_db_str(db, t->name);
}

/* Any type of that full name, placeholders too; PB_NONE when absent. */
uint32_t lookup_type(const pb_db *db, const char *name, size_t len)
{
    if (!db || !db->nthash)
        return PB_NONE;
    for (uint32_t i = type_hash(db->seed, name, len) & (db->nthash - 1);; i = (i + 1) & (db->nthash - 1)) {
        uint32_t id = slot_get(db->thash, i);
        if (!id)
            return PB_NONE;
        size_t n;
        const char *s = type_name(db, id - 1, &n);
        if (n == len && memcmp(s, name, len) == 0)
            return id - 1;
    }
}

uint32_t lookup_file(const pb_db *db, const char *name, size_t len)
{
    if (!db || !db->nfhash)
        return PB_NONE;
    for (uint32_t i = file_hash(db->seed, name, len) & (db->nfhash - 1);; i = (i + 1) & (db->nfhash - 1)) {
        uint32_t id = slot_get(db->fhash, i);
        if (!id)
            return PB_NONE;
        const pb_file *f = pb_db_file(db, id - 1);
        if (f->name_len == len && memcmp(pb_db_str(db, f->name), name, len) == 0)
            return id - 1;
    }
}

/* ---- writing records ---- */

uint32_t put_string(pb_db *db, const char *s, size_t len)
{
    void *mem;
    uint32_t off = run_new(db->strings, PB_STR_SHIFT, 1, len + 1, &mem);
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
        slots_reset(db->thash, n);
        db->nthash = n;
        for (uint32_t id = 0; id < db->ntype; id++) {
            size_t len;
            const char *s = type_name(db, id, &len);
            slot_put(db->thash, n, type_hash(db->seed, s, len), id + 1);
        }
    }
    uint32_t id = db->ntype;
    pb_type *t = record_new<pb_type, PB_TYPE_SHIFT>(db->types, id);
    memset(t, 0, sizeof *t);
    t->name_len = (uint32_t)name.size();
    t->name = put_string(db, name);
    size_t dot = name.rfind('.');
    t->basename = dot == std::string::npos ? t->name : put_string(db, name.data() + dot + 1, name.size() - dot - 1);
    t->kind = kind;
    t->file = PB_NONE;
    db->ntype++;
    slot_put(db->thash, db->nthash, type_hash(db->seed, name.data(), name.size()), id + 1);
    return id;
}

/* Records a file read with its size and hash, or updates the record of its name. */
uint32_t put_file(pb_db *db, const std::string &name, uint32_t size, uint64_t hash, bool stale)
{
    uint32_t id = lookup_file(db, name.data(), name.size());
    if (id != PB_NONE) {
        pb_file *f = record_write<pb_file, PB_FILE_SHIFT>(db->files, id);
        f->size = size;
        f->hash = hash;
        f->stale = stale;
        return id;
    }
    if ((db->nfile + 1) * 2 > db->nfhash) {
        uint32_t n = table_size(db->nfile + 1);
        slots_reset(db->fhash, n);
        db->nfhash = n;
        for (uint32_t i = 0; i < db->nfile; i++) {
            const pb_file *f = pb_db_file(db, i);
            slot_put(db->fhash, n, file_hash(db->seed, pb_db_str(db, f->name), f->name_len), i + 1);
        }
    }
    id = db->nfile;
    pb_file *f = record_new<pb_file, PB_FILE_SHIFT>(db->files, id);
    f->name_len = (uint32_t)name.size();
    f->name = put_string(db, name);
    f->size = size;
    f->hash = hash;
    f->stale = stale;
    db->nfile++;
    slot_put(db->fhash, db->nfhash, file_hash(db->seed, name.data(), name.size()), id + 1);
    return id;
}

void forget_files(pb_db *db)
{
    pages_release(db->files);
    pages_release(db->fhash);
    db->nfile = 0;
    db->nfhash = 0;
}

/* An empty version, the next after old (NULL: the first of its state). */
pb_db *db_new(uint32_t seed, const pb_db *old)
{
    pb_db *db = (pb_db *)calloc(1, sizeof(pb_db));
    if (!db)
        throw std::bad_alloc();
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
    pb_db *db = db_new(old->seed, old);
    *db = *old;
    db->gen = old->gen + 1;
    pb_pages *all[] = {&db->types, &db->fields, &db->oneofs, &db->files,
                       &db->thash, &db->fhash,  &db->index,  &db->strings};
    for (size_t i = 0; i < sizeof all / sizeof all[0]; i++) {
        APP_ASSERT(pages_tail_free(*all[i], old->gen));
        try {
            pages_fork(*all[i]);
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

/* Frees a version when an exception passes. */
struct DbOwner {
    pb_db *db;
    ~DbOwner() { pb_db_free(db); }
    pb_db *take()
    {
        pb_db *d = db;
        db = nullptr;
        return d;
    }
};

/* ---- the model ---- */

struct SeededHash {
    uint32_t seed;
    size_t operator()(const std::string &s) const { return hash_name(s.data(), s.size(), basis(seed)); }
};

/* The types a change touches, each imported from the version it changes (db, NULL for none) or new. */
struct Model {
    const pb_db *db;
    std::vector<BType> types;
    std::vector<uint32_t> dbid; /* its id in db, or PB_NONE */
    std::unordered_map<std::string, uint32_t, SeededHash> index;
    std::vector<std::string> stale; /* files whose types were defined again by another file */

    Model(const pb_db *d, uint32_t seed) : db(d), index(16, SeededHash{seed}) {}

    uint32_t find(const std::string &name) const
    {
        auto it = index.find(name);
        return it == index.end() ? PB_NONE : it->second;
    }
    uint32_t in_db(const std::string &name) const { return lookup_type(db, name.data(), name.size()); }
    bool known(const std::string &name) const { return find(name) != PB_NONE || in_db(name) != PB_NONE; }
    /* Enum or message (a map entry is a message here); PB_NONE when unknown. */
    uint32_t kind(const std::string &name) const
    {
        uint32_t i = find(name);
        if (i != PB_NONE)
            return types[i].kind;
        uint32_t id = in_db(name);
        if (id == PB_NONE)
            return PB_NONE;
        return pb_db_type(db, id)->kind == PB_KIND_ENUM ? PB_KIND_ENUM : PB_KIND_MESSAGE;
    }
    uint32_t add(BType &&t, uint32_t id)
    {
        types.push_back(std::move(t));
        dbid.push_back(id);
        index.emplace(types.back().name, (uint32_t)(types.size() - 1));
        return (uint32_t)(types.size() - 1);
    }
    /* The type of that name in the model: imported from db, or a new placeholder of kind. */
    uint32_t touch(const std::string &name, uint8_t kind);
    /* A placeholder of kind when no type of that name is known. */
    void ensure(const std::string &name, uint8_t kind)
    {
        if (!known(name))
            touch(name, kind);
    }
};

BType import_type(const pb_db *db, uint32_t id)
{
    const pb_type *t = pb_db_type(db, id);
    BType bt;
    bt.name.assign(pb_db_str(db, t->name), t->name_len);
    bt.kind = t->kind == PB_KIND_ENUM ? PB_KIND_ENUM : PB_KIND_MESSAGE;
    bt.defined = t->defined;
    bt.cleared = t->cleared;
    bt.proto3 = t->proto3;
    bt.map_entry = t->map_entry;
    if (t->file < db->nfile) {
        const pb_file *f = pb_db_file(db, t->file);
        bt.file.assign(pb_db_str(db, f->name), f->name_len);
    }
    for (uint32_t o = 0; o < t->noneof; o++) {
        const pb_oneof *on = pb_db_oneof(db, t->oneof + o);
        bt.oneofs.emplace_back(pb_db_str(db, on->name), on->name_len);
    }
    for (uint32_t k = 0; k < t->nfield; k++) {
        const pb_field *f = pb_db_field(db, t->field + k);
        BField bf;
        bf.name.assign(pb_db_str(db, f->name), f->name_len);
        bf.number = f->number;
        bf.ftype = f->ftype;
        bf.label = (f->flags & PB_F_REPEATED) ? LABEL_REPEATED : LABEL_OPTIONAL;
        bf.packed = (f->flags & PB_F_PACKED) ? PACKED_TRUE : PACKED_FALSE;
        bf.presence = (f->flags & PB_F_PRESENCE3) != 0;
        bf.ext = (f->flags & PB_F_EXTENSION) != 0;
        bf.oneof = f->oneof_index ? f->oneof_index - 1 : -1;
        if (f->type != PB_NONE) {
            const pb_type *ft = pb_db_type(db, f->type);
            bf.type_name.assign(pb_db_str(db, ft->name), ft->name_len);
        }
        if (f->deflt != PB_NONE) {
            bf.has_default = true;
            bf.deflt.assign(pb_db_str(db, f->deflt), f->deflt_len);
        }
        bt.fields.push_back(std::move(bf));
    }
    return bt;
}

uint32_t Model::touch(const std::string &name, uint8_t kind)
{
    uint32_t i = find(name);
    if (i != PB_NONE)
        return i;
    uint32_t id = in_db(name);
    if (id != PB_NONE)
        return add(import_type(db, id), id);
    BType t;
    t.name = name;
    t.kind = kind;
    return add(std::move(t), PB_NONE);
}

/* Every type of db, into a model over no version (the writer leaves out what nothing needs). */
void import_all(const pb_db *db, Model &m)
{
    m.types.reserve(db->ntype);
    for (uint32_t id = 0; id < db->ntype; id++)
        m.add(import_type(db, id), PB_NONE);
}

bool is_packable(uint8_t ftype)
{
    return ftype != PB_TSTRING && ftype != PB_TBYTES && ftype != PB_TMESSAGE && ftype != PB_TGROUP;
}

bool is_map_key(uint8_t ftype)
{
    return ftype != PB_TDOUBLE && ftype != PB_TFLOAT && ftype != PB_TBYTES && ftype != PB_TMESSAGE &&
           ftype != PB_TGROUP && ftype != PB_TENUM;
}

/* ---- merging definitions into the model ---- */

/* A type name as a field writes it, resolved in scope (the full name of the type holding the field): a
 * full name as it stands, a relative one searched from the innermost scope outwards. */
std::string resolve(const Model &m, const std::string &name, const std::string &scope)
{
    if (!name.empty() && name[0] == '.')
        return name;
    std::string s = scope;
    for (;;) {
        std::string full = join_name(s, name);
        if (m.known(full))
            return full;
        size_t dot = s.rfind('.');
        if (dot == std::string::npos || s.empty())
            return "." + name;
        s.resize(dot);
    }
}

/* Resolves the type a field refers to and settles its type from the referred kind when the schema left
 * it out; a placeholder stands for a type that is not loaded. */
void link_field(Model &m, BField &f, const std::string &scope)
{
    if (f.type_name.empty())
        return;
    if (f.ftype != 0 && f.ftype != PB_TMESSAGE && f.ftype != PB_TENUM && f.ftype != PB_TGROUP) {
        f.type_name.clear();
        return;
    }
    f.type_name = resolve(m, f.type_name, scope);
    if (f.ftype == 0)
        f.ftype = m.kind(f.type_name) == PB_KIND_ENUM ? PB_TENUM : PB_TMESSAGE;
    m.ensure(f.type_name, f.ftype == PB_TENUM ? PB_KIND_ENUM : PB_KIND_MESSAGE);
}

/* Adds the field to t, in place of one of the same number or name. */
void attach(BType &t, BField &&field)
{
    for (BField &f : t.fields) {
        if (f.number == field.number || f.name == field.name) {
            f = std::move(field);
            return;
        }
    }
    t.fields.push_back(std::move(field));
}

void add_extension(Model &m, BExt &e)
{
    if (e.extendee.empty() || e.field.name.empty())
        return;
    std::string target = resolve(m, e.extendee, e.scope);
    link_field(m, e.field, e.scope);
    BType &t = m.types[m.touch(target, PB_KIND_MESSAGE)];
    if (t.kind != PB_KIND_MESSAGE)
        return;
    e.field.oneof = -1;
    attach(t, std::move(e.field));
}

/* A type defined again: the new definition, with the extensions the old one had (an `extend` loaded
 * before its message, or the message loaded again) unless the new one has a field of their number or name. */
void redefine(Model &m, uint32_t i, BType &&t)
{
    BType &old = m.types[i];
    if (old.defined && !old.file.empty() && old.file != t.file)
        m.stale.push_back(old.file);
    std::vector<BField> exts;
    for (BField &f : old.fields)
        if (f.ext)
            exts.push_back(std::move(f));
    old = std::move(t);
    for (BField &f : exts) {
        bool clash = false;
        for (const BField &g : old.fields)
            clash = clash || g.number == f.number || g.name == f.name;
        if (!clash)
            old.fields.push_back(std::move(f));
    }
}

void merge(Model &m, FileDefs &defs)
{
    /* Every type first, so that fields find the ones defined later in the same set. */
    std::vector<uint32_t> ids;
    ids.reserve(defs.types.size());
    m.types.reserve(m.types.size() + defs.types.size());
    m.dbid.reserve(m.types.size() + defs.types.size());
    m.index.reserve(m.types.size() + defs.types.size());
    for (BType &t : defs.types) {
        uint32_t i = m.touch(t.name, t.kind);
        redefine(m, i, std::move(t));
        ids.push_back(i);
    }
    for (uint32_t i : ids) {
        /* Index each time: link_field may add placeholders and move the vector. */
        for (size_t k = 0; k < m.types[i].fields.size(); k++) {
            BField f = m.types[i].fields[k];
            link_field(m, f, m.types[i].name);
            m.types[i].fields[k] = std::move(f);
        }
    }
    for (BExt &e : defs.exts)
        add_extension(m, e);
}

/* ---- writing the model ---- */

/* The fields of a type that the codec can handle, in declaration order. */
std::vector<const BField *> usable_fields(const Model &m, const BType &t)
{
    std::vector<const BField *> out;
    std::unordered_set<std::string> names;
    std::unordered_set<int32_t> numbers;
    for (const BField &f : t.fields) {
        if (f.name.empty() || !names.insert(f.name).second)
            continue;
        if (t.kind == PB_KIND_MESSAGE) {
            if (f.number < 1 || (uint32_t)f.number > PB_MAX_NUMBER || numbers.count(f.number))
                continue;
            if (f.ftype < PB_TDOUBLE || f.ftype > PB_TSINT64 || f.ftype == PB_TGROUP)
                continue;
            if (f.ftype == PB_TMESSAGE || f.ftype == PB_TENUM) {
                uint32_t kind = m.kind(f.type_name);
                if (kind == PB_NONE || (kind == PB_KIND_ENUM) != (f.ftype == PB_TENUM))
                    continue;
            }
            numbers.insert(f.number);
        }
        out.push_back(&f);
    }
    return out;
}

bool valid_map_entry(const BType &t, const std::vector<const BField *> &fields)
{
    bool key = false, value = false;
    if (fields.size() != 2)
        return false;
    for (const BField *f : fields) {
        if (f->label == LABEL_REPEATED)
            return false;
        if (f->number == PB_MAP_KEY)
            key = is_map_key(f->ftype);
        else if (f->number == PB_MAP_VALUE)
            value = true;
    }
    return t.map_entry && key && value;
}

bool in_oneof(const BType &t, const BField &f)
{
    return f.label != LABEL_REPEATED && f.oneof >= 0 && (size_t)f.oneof < t.oneofs.size() && f.oneof < 0xffff;
}

uint8_t field_flags(const BType &t, const BField &f, uint8_t target_kind)
{
    uint8_t ext = f.ext ? PB_F_EXTENSION : 0;
    if (f.label == LABEL_REPEATED) {
        if (f.ftype == PB_TMESSAGE && target_kind == PB_KIND_MAP)
            return PB_F_REPEATED | PB_F_MAP | ext;
        if (is_packable(f.ftype) && (f.packed == PACKED_TRUE || (f.packed == PACKED_UNSET && t.proto3)))
            return PB_F_REPEATED | PB_F_PACKED | ext;
        return PB_F_REPEATED | ext;
    }
    if (f.presence)
        return PB_F_PRESENCE3 | ext;
    if (t.proto3 && f.ftype != PB_TMESSAGE && !in_oneof(t, f))
        return PB_F_IMPLICIT | ext;
    return ext;
}

/* What the writer decided about each model type before writing any. */
struct Plan {
    std::vector<std::vector<const BField *>> fields;
    std::vector<uint8_t> kind;
    std::vector<bool> keep;
};

/* The index runs of a type with fields [first, first + n): ids sorted by number, a dense table when the
 * numbers are small, the name table. */
void write_index(pb_db *db, pb_type *t, const std::vector<const BField *> &fields)
{
    uint32_t n = (uint32_t)fields.size();
    uint32_t *sorted;
    t->sorted = run_new(db->index, PB_INDEX_SHIFT, 4, std::max(n, 1u), (void **)&sorted);
    for (uint32_t k = 0; k < n; k++)
        sorted[k] = t->field + k;
    std::stable_sort(sorted, sorted + n, [&](uint32_t a, uint32_t b) {
        return fields[a - t->field]->number < fields[b - t->field]->number;
    });
    t->dense = 0;
    t->dense_len = 0;
    if (t->kind != PB_KIND_ENUM && n) {
        int32_t max = fields[sorted[n - 1] - t->field]->number;
        /* A table at most about twice the fields, so that sparse numbers cost nothing. */
        if ((uint32_t)max <= 2 * n + 16) {
            uint32_t *dense;
            t->dense_len = (uint32_t)max + 1;
            t->dense = run_new(db->index, PB_INDEX_SHIFT, 4, t->dense_len, (void **)&dense);
            memset(dense, 0, t->dense_len * sizeof(uint32_t));
            for (uint32_t k = 0; k < n; k++)
                dense[fields[k]->number] = t->field + k + 1;
        }
    }
    uint32_t *names;
    t->nnames = table_size(n);
    t->names = run_new(db->index, PB_INDEX_SHIFT, 4, t->nnames, (void **)&names);
    memset(names, 0, t->nnames * sizeof(uint32_t));
    for (uint32_t k = 0; k < n; k++) {
        const std::string &s = fields[k]->name;
        uint32_t i = field_hash(db->seed, s.data(), s.size()) & (t->nnames - 1), probes = 0;
        while (names[i]) {
            APP_ASSERT(++probes < t->nnames); /* never full */
            i = (i + 1) & (t->nnames - 1);
        }
        names[i] = t->field + k + 1;
    }
}

/* The id in db of the type a field refers to. */
uint32_t target_id(const Model &m, const pb_db *db, const std::string &name)
{
    uint32_t i = m.find(name);
    return i != PB_NONE ? m.dbid[i] : lookup_type(db, name.data(), name.size());
}

uint8_t target_kind(const Model &m, const Plan &p, const pb_db *db, const std::string &name)
{
    uint32_t i = m.find(name);
    if (i != PB_NONE)
        return p.kind[i];
    return pb_db_type(db, lookup_type(db, name.data(), name.size()))->kind;
}

void write_type(pb_db *db, const Model &m, const Plan &p, uint32_t i)
{
    const BType &bt = m.types[i];
    uint32_t id = m.dbid[i];
    pb_type t = *pb_db_type(db, id);
    db->dead += t.nfield;
    t.kind = p.kind[i];
    t.defined = bt.defined;
    t.cleared = bt.cleared;
    t.proto3 = bt.proto3;
    t.map_entry = bt.map_entry;
    t.file = bt.file.empty() ? PB_NONE : lookup_file(db, bt.file.data(), bt.file.size());
    t.oneof = db->noneof;
    t.noneof = (uint32_t)bt.oneofs.size();
    for (const std::string &o : bt.oneofs) {
        pb_oneof *on = record_new<pb_oneof, PB_ONEOF_SHIFT>(db->oneofs, db->noneof);
        on->name_len = (uint32_t)o.size();
        on->name = put_string(db, o);
        db->noneof++;
    }
    t.field = db->nfield;
    t.nfield = (uint32_t)p.fields[i].size();
    for (const BField *f : p.fields[i]) {
        pb_field *o = record_new<pb_field, PB_FIELD_SHIFT>(db->fields, db->nfield);
        memset(o, 0, sizeof *o);
        o->id = db->nfield++;
        o->name_len = (uint32_t)f->name.size();
        o->name = put_string(db, f->name);
        o->number = f->number;
        o->owner = id;
        o->type = PB_NONE;
        o->deflt = PB_NONE;
        o->oneof = PB_NONE;
        if (bt.kind == PB_KIND_ENUM)
            continue;
        o->ftype = f->ftype;
        uint8_t kind = PB_KIND_MESSAGE;
        if (!f->type_name.empty()) {
            o->type = target_id(m, db, f->type_name);
            kind = target_kind(m, p, db, f->type_name);
        }
        if (f->has_default) {
            o->deflt_len = (uint32_t)f->deflt.size();
            o->deflt = put_string(db, f->deflt);
        }
        o->flags = field_flags(bt, *f, kind);
        if (in_oneof(bt, *f)) {
            o->oneof = t.oneof + (uint32_t)f->oneof;
            o->oneof_index = (uint16_t)(f->oneof + 1);
        }
    }
    write_index(db, &t, p.fields[i]);
    *record_write<pb_type, PB_TYPE_SHIFT>(db->types, id) = t;
}

/* Files read by a load. */
struct FileRead {
    std::string name;
    uint32_t size;
    uint64_t hash;
    bool stale; /* named twice in its set: read again the next time */
};

/* Writes the model into db: every type of it (fresh: the ones defined, holding fields or referred to).
 * False, with db unchanged, when a type of db would change its kind: then only a fresh version will do. */
bool write_model(pb_db *db, Model &m, bool fresh, const std::vector<FileRead> &files)
{
    size_t n = m.types.size();
    Plan p;
    p.fields.resize(n);
    p.kind.assign(n, PB_KIND_MESSAGE);
    p.keep.assign(n, !fresh);
    for (size_t i = 0; i < n; i++) {
        p.fields[i] = usable_fields(m, m.types[i]);
        if (m.types[i].defined || !p.fields[i].empty())
            p.keep[i] = true;
        for (const BField *f : p.fields[i]) {
            uint32_t target = f->type_name.empty() ? PB_NONE : m.find(f->type_name);
            if (target != PB_NONE)
                p.keep[target] = true;
        }
    }
    for (size_t i = 0; i < n; i++) {
        const BType &t = m.types[i];
        p.kind[i] = t.kind == PB_KIND_ENUM            ? PB_KIND_ENUM
                    : valid_map_entry(t, p.fields[i]) ? PB_KIND_MAP
                                                      : PB_KIND_MESSAGE;
        if (m.dbid[i] != PB_NONE && pb_db_type(db, m.dbid[i])->kind != p.kind[i])
            return false;
    }
    for (const std::string &name : m.stale) {
        uint32_t id = lookup_file(db, name.data(), name.size());
        if (id != PB_NONE)
            record_write<pb_file, PB_FILE_SHIFT>(db->files, id)->stale = 1;
    }
    for (const FileRead &f : files)
        put_file(db, f.name, f.size, f.hash, f.stale);
    for (size_t i = 0; i < n; i++)
        if (p.keep[i] && m.dbid[i] == PB_NONE)
            m.dbid[i] = add_type(db, m.types[i].name, m.types[i].kind);
    for (size_t i = 0; i < n; i++)
        if (p.keep[i])
            write_type(db, m, p, (uint32_t)i);
    return true;
}

/* The files of old a fresh version carries over, then those just read. */
std::vector<FileRead> carried_files(const pb_db *old, const std::vector<FileRead> &read)
{
    std::vector<FileRead> out;
    for (uint32_t i = 0; old && i < old->nfile; i++) {
        const pb_file *f = pb_db_file(old, i);
        if (!f->stale)
            out.push_back(FileRead{std::string(pb_db_str(old, f->name), f->name_len), f->size, f->hash, false});
    }
    out.insert(out.end(), read.begin(), read.end());
    return out;
}

/* A version that holds no dead records: every type of db (the next version after old) written afresh. */
pb_db *compact(const pb_db *db, const pb_db *old)
{
    Model m(nullptr, new_seed());
    import_all(db, m);
    DbOwner fresh{db_new(m.index.hash_function().seed, old)};
    write_model(fresh.db, m, true, carried_files(db, {}));
    return fresh.take();
}

/* The next version of old with change applied to a model (change(m) false: PB_BUILD_BAD): written over old
 * when it can be, else afresh; compacted when dead records outweigh live ones. */
template <class Change>
int rebuild(const pb_db *old, const std::vector<FileRead> &files, pb_db **out, Change change)
{
    *out = nullptr;
    try {
        if (old) {
            Model m(old, old->seed);
            if (!change(m))
                return PB_BUILD_BAD;
            DbOwner next{db_fork(old)};
            if (write_model(next.db, m, false, files)) {
                if (next.db->dead > k_compact_floor && next.db->dead > 2 * (next.db->nfield - next.db->dead))
                    *out = compact(next.db, old);
                else
                    *out = next.take();
                return PB_BUILD_OK;
            }
        }
        Model m(nullptr, new_seed());
        if (old)
            import_all(old, m);
        if (!change(m))
            return PB_BUILD_BAD;
        DbOwner fresh{db_new(m.index.hash_function().seed, old)};
        write_model(fresh.db, m, true, carried_files(old, files));
        *out = fresh.take();
        return PB_BUILD_OK;
    } catch (...) {
        return PB_BUILD_NOMEM;
    }
}

}  // namespace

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
    for (uint32_t i = h & (db->nthash - 1);; i = (i + 1) & (db->nthash - 1)) {
        uint32_t id = slot_get(db->thash, i);
        if (!id)
            return PB_NONE;
        const pb_type *t = pb_db_type(db, id - 1);
        const char *tn = pb_db_str(db, t->name);
        if (t->name_len == len + !dotted && memcmp(tn + 1, name + dotted, len - dotted) == 0)
            return t->defined ? id - 1 : PB_NONE;
    }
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

int pb_db_load(const pb_db *old, const uint8_t *data, size_t len, pb_db **out, size_t *bad_pos)
{
    *bad_pos = 0;
    *out = nullptr;
    std::vector<FileBytes> files;
    std::vector<FileRead> read;
    try {
        if (!split_descriptor_set(data, len, files, bad_pos))
            return PB_BUILD_BAD;
        /* A file loaded before, unchanged, is not read again (unless the set names it twice: then each is
         * read, in order, as the first time). */
        std::unordered_map<std::string, int> count;
        for (const FileBytes &f : files)
            count[f.name]++;
        std::vector<FileBytes> todo;
        for (FileBytes &f : files) {
            uint64_t hash = content_hash(f.data, f.len);
            if (!f.name.empty()) {
                uint32_t id = lookup_file(old, f.name.data(), f.name.size());
                const pb_file *rec = id == PB_NONE ? nullptr : pb_db_file(old, id);
                bool once = count[f.name] == 1;
                if (once && rec && !rec->stale && rec->size == f.len && rec->hash == hash)
                    continue;
                read.push_back(FileRead{f.name, (uint32_t)std::min(f.len, (size_t)UINT32_MAX), hash, !once});
            }
            todo.push_back(std::move(f));
        }
        if (todo.empty() && old)
            return PB_BUILD_SAME;
        files = std::move(todo);
    } catch (...) {
        return PB_BUILD_NOMEM;
    }
    return rebuild(old, read, out, [&](Model &m) {
        FileDefs defs;
        for (const FileBytes &f : files)
            if (!read_file_defs(data, f, defs, bad_pos))
                return false;
        merge(m, defs);
        return true;
    });
}

int pb_db_remove(const pb_db *old, uint32_t type, uint32_t field, pb_db **out)
{
    if (!old || type >= old->ntype) {
        *out = nullptr;
        return PB_BUILD_SAME;
    }
    std::string name(pb_db_str(old, pb_db_type(old, type)->name), pb_db_type(old, type)->name_len);
    int rc = rebuild(old, {}, out, [&](Model &m) {
        BType &t = m.types[m.touch(name, PB_KIND_MESSAGE)];
        if (field == PB_NONE) {
            t.defined = false;
            t.cleared = true;
            t.fields.clear();
            t.oneofs.clear();
        } else if (field >= pb_db_type(old, type)->field) {
            size_t k = field - pb_db_type(old, type)->field;
            if (k < t.fields.size())
                t.fields.erase(t.fields.begin() + (long)k);
        }
        return true;
    });
    /* A file that defined what is gone must be read again when it comes. */
    if (rc == PB_BUILD_OK)
        forget_files(*out);
    return rc;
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

void pb_db_release(pb_db *db)
{
    if (!db)
        return;
    pb_pages *all[] = {&db->types, &db->fields, &db->oneofs, &db->files,
                       &db->thash, &db->fhash,  &db->index,  &db->strings};
    for (pb_pages *pp : all)
        pages_release(*pp);
    memset(db, 0, sizeof *db);
}

void pb_db_free(pb_db *db)
{
    pb_db_release(db);
    free(db);
}
