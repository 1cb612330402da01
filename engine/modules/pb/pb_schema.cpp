/* The builders of pb's type database (pb_schema.h): a change written into the next version.
 *
 * A change works on a model that holds only the types it touches, imported from the old version (pb_model.h),
 * and writes them into the next version: new records appended, changed type records copied with their page
 * (pb_store.h). Two things write a fresh, compact version from a model of every type instead: a type whose
 * kind changes (fields elsewhere that refer to it may no longer be usable), and dead records that outweigh
 * live ones. */
#include "pb_schema.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "pb_descriptor.h"
#include "pb_model.h"
#include "pb_pages.h"
#include "pb_store.h"

namespace {

using namespace pb_build;

/* A compaction is due when more field records are dead than this and than twice the live ones: it costs
 * what is live, so each dead record pays half a record's writing, and memory stays within three times the
 * live. */
const uint32_t k_compact_floor = 4096;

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
    t->sorted = run_new(db->alloc, db->index, PB_INDEX_SHIFT, 4, std::max(n, 1u), (void **)&sorted);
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
            t->dense = run_new(db->alloc, db->index, PB_INDEX_SHIFT, 4, t->dense_len, (void **)&dense);
            memset(dense, 0, t->dense_len * sizeof(uint32_t));
            for (uint32_t k = 0; k < n; k++)
                dense[fields[k]->number] = t->field + k + 1;
        }
    }
    uint32_t *names;
    t->nnames = table_size(n);
    t->names = run_new(db->alloc, db->index, PB_INDEX_SHIFT, 4, t->nnames, (void **)&names);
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
        pb_oneof *on = record_new<pb_oneof, PB_ONEOF_SHIFT>(db->alloc, db->oneofs, db->noneof);
        on->name_len = (uint32_t)o.size();
        on->name = put_string(db, o);
        db->noneof++;
    }
    t.field = db->nfield;
    t.nfield = (uint32_t)p.fields[i].size();
    for (const BField *f : p.fields[i]) {
        pb_field *o = record_new<pb_field, PB_FIELD_SHIFT>(db->alloc, db->fields, db->nfield);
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
    *record_write<pb_type, PB_TYPE_SHIFT>(db->alloc, db->types, id) = t;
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
    /* The files first: a file another one redefined may be one just read (both in one set) or, in a fresh
     * version, one carried over; marked before its record is put, it would be skipped when it comes again. */
    for (const FileRead &f : files)
        put_file(db, f.name, f.size, f.hash, f.stale);
    for (const std::string &name : m.stale) {
        uint32_t id = lookup_file(db, name.data(), name.size());
        if (id != PB_NONE)
            record_write<pb_file, PB_FILE_SHIFT>(db->alloc, db->files, id)->stale = 1;
    }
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
    DbOwner fresh{db_new(db->alloc, m.index.hash_function().seed, old)};
    write_model(fresh.db, m, true, carried_files(db, {}));
    return fresh.take();
}

/* The next version of old with change applied to a model (change(m) false: PB_BUILD_BAD): written over old
 * when it can be, else afresh; compacted when dead records outweigh live ones. */
template <class Change>
int rebuild(const pb_alloc &alloc, const pb_db *old, const std::vector<FileRead> &files, pb_db **out, Change change)
{
    *out = nullptr;
    APP_ASSERT(!old || pb_alloc_same(old->alloc, alloc)); /* one state's versions share pages */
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
        DbOwner fresh{db_new(alloc, m.index.hash_function().seed, old)};
        write_model(fresh.db, m, true, carried_files(old, files));
        *out = fresh.take();
        return PB_BUILD_OK;
    } catch (...) {
        return PB_BUILD_NOMEM;
    }
}

}  // namespace

int pb_db_load(pb_alloc alloc, const pb_db *old, const uint8_t *data, size_t len, pb_db **out, size_t *bad_pos)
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
    return rebuild(alloc, old, read, out, [&](Model &m) {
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
    int rc = rebuild(old->alloc, old, {}, out, [&](Model &m) {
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
