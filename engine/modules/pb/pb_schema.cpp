/* The type database: a model of types that loads merge into by type (from the records of the descriptor
 * reader, pb_descriptor.cpp), and the blob the model is written to.
 *
 * Every builder works on a model copied out of the old blob, so a failure leaves the old blob as it was.
 * The model is where hostile descriptors are tamed: fields that could not be encoded sensibly are dropped,
 * a map entry that lacks its key or value is an ordinary message, a referenced type that is not loaded is a
 * placeholder. The blob the codec reads therefore holds only what the codec can handle. */
#include "pb_schema.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pb_descriptor.h"
#include "pb_wire.h"

namespace {

using namespace pb_build;

const uint32_t k_magic = 0x70624442; /* "pbDB" */
/* A blob never grows past this (offsets are 32-bit). */
const size_t k_max_blob = 1u << 30;

/* ---- the model ---- */

/* FNV-1a from a seeded basis: the hash of every name table, the model's and the blob's. */
uint32_t hash_name(const char *s, size_t len, uint32_t h)
{
    for (size_t i = 0; i < len; i++)
        h = (h ^ (uint8_t)s[i]) * 16777619u;
    return h;
}

uint32_t new_seed()
{
    uint32_t seed;
    if (getentropy(&seed, sizeof seed) != 0)
        seed = (uint32_t)(uintptr_t)&seed ^ (uint32_t)clock();
    return seed;
}

struct SeededHash {
    uint32_t seed;
    size_t operator()(const std::string &s) const { return hash_name(s.data(), s.size(), 2166136261u ^ seed); }
};

struct Model {
    std::vector<BType> types;
    std::unordered_map<std::string, uint32_t, SeededHash> index;
    explicit Model(uint32_t seed) : index(16, SeededHash{seed}) {}

    uint32_t find(const std::string &name) const
    {
        auto it = index.find(name);
        return it == index.end() ? PB_NONE : it->second;
    }
    /* The type of that name, added as a placeholder of kind when absent. */
    uint32_t upsert(const std::string &name, uint8_t kind)
    {
        uint32_t id = find(name);
        if (id != PB_NONE)
            return id;
        BType t;
        t.name = name;
        t.kind = kind;
        types.push_back(std::move(t));
        index.emplace(name, (uint32_t)(types.size() - 1));
        return (uint32_t)(types.size() - 1);
    }
};

bool is_packable(uint8_t ftype)
{
    return ftype != PB_TSTRING && ftype != PB_TBYTES && ftype != PB_TMESSAGE && ftype != PB_TGROUP;
}

bool is_map_key(uint8_t ftype)
{
    return ftype != PB_TDOUBLE && ftype != PB_TFLOAT && ftype != PB_TBYTES && ftype != PB_TMESSAGE &&
           ftype != PB_TGROUP && ftype != PB_TENUM;
}

/* ---- the model of an old blob ---- */

void import_blob(const pb_db *db, Model &m)
{
    if (!db)
        return;
    m.types.reserve(db->ntype);
    for (uint32_t i = 0; i < db->ntype; i++) {
        const pb_type *t = pb_db_type(db, i);
        BType bt;
        bt.name.assign(pb_db_str(db, t->name), t->name_len);
        bt.kind = t->kind == PB_KIND_ENUM ? PB_KIND_ENUM : PB_KIND_MESSAGE;
        bt.defined = t->defined;
        bt.proto3 = t->proto3;
        bt.map_entry = t->map_entry;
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
            bf.label = (f->flags & PB_F_REPEATED) ? 3 : 1;
            bf.packed = (f->flags & PB_F_PACKED) ? 1 : 0;
            bf.presence = (f->flags & PB_F_PRESENCE3) != 0;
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
        m.index.emplace(bt.name, i);
        m.types.push_back(std::move(bt));
    }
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
        if (m.find(full) != PB_NONE)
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
    uint32_t id = m.find(f.type_name);
    if (f.ftype == 0)
        f.ftype = (id != PB_NONE && m.types[id].kind == PB_KIND_ENUM) ? PB_TENUM : PB_TMESSAGE;
    m.upsert(f.type_name, f.ftype == PB_TENUM ? PB_KIND_ENUM : PB_KIND_MESSAGE);
}

void add_extension(Model &m, BExt &e)
{
    if (e.extendee.empty() || e.field.name.empty())
        return;
    std::string target = resolve(m, e.extendee, e.scope);
    link_field(m, e.field, e.scope);
    BType &t = m.types[m.upsert(target, PB_KIND_MESSAGE)];
    if (t.kind != PB_KIND_MESSAGE)
        return;
    e.field.oneof = -1;
    for (BField &f : t.fields) {
        if (f.number == e.field.number || f.name == e.field.name) {
            f = std::move(e.field);
            return;
        }
    }
    t.fields.push_back(std::move(e.field));
}

void merge(Model &m, FileDefs &defs)
{
    /* Every type first, so that fields find the ones defined later in the same set. */
    std::vector<uint32_t> ids;
    for (BType &t : defs.types) {
        uint32_t id = m.upsert(t.name, t.kind);
        m.types[id] = std::move(t);
        ids.push_back(id);
    }
    for (uint32_t id : ids) {
        /* Index each time: link_field may add placeholders and move the vector. */
        for (size_t k = 0; k < m.types[id].fields.size(); k++) {
            BField f = m.types[id].fields[k];
            link_field(m, f, m.types[id].name);
            m.types[id].fields[k] = std::move(f);
        }
    }
    for (BExt &e : defs.exts)
        add_extension(m, e);
}

/* ---- writing the blob ---- */

uint32_t type_hash(const pb_db *db, const char *s, size_t len) { return hash_name(s, len, 2166136261u ^ db->seed); }

uint32_t field_hash(const pb_db *db, uint32_t type, const char *s, size_t len)
{
    return hash_name(s, len, (2166136261u ^ db->seed) + type * 0x9e3779b1u);
}

uint32_t table_size(size_t n)
{
    uint32_t size = 8;
    while (size < n * 2)
        size *= 2;
    return size;
}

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
                uint32_t id = m.find(f.type_name);
                if (id == PB_NONE || (m.types[id].kind == PB_KIND_ENUM) != (f.ftype == PB_TENUM))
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
        if (f->label == 3)
            return false;
        if (f->number == 1)
            key = is_map_key(f->ftype);
        else if (f->number == 2)
            value = true;
    }
    return t.map_entry && key && value;
}

/* Everything the writer needs, decided before a byte is written. */
struct Plan {
    std::vector<uint32_t> keep;  /* model ids of the types written, in order */
    std::vector<uint32_t> newid; /* model id -> blob id */
    std::vector<std::vector<const BField *>> fields;
    std::vector<uint8_t> kind;
    size_t nfield = 0, noneof = 0, nindex = 0, strings = 0;
};

Plan plan(const Model &m)
{
    Plan p;
    size_t n = m.types.size();
    std::vector<bool> used(n, false);
    p.fields.resize(n);
    for (size_t i = 0; i < n; i++) {
        if (!m.types[i].defined)
            continue;
        used[i] = true;
        p.fields[i] = usable_fields(m, m.types[i]);
        for (const BField *f : p.fields[i]) {
            uint32_t target = f->type_name.empty() ? PB_NONE : m.find(f->type_name);
            if (target != PB_NONE)
                used[target] = true;
        }
    }
    p.newid.assign(n, PB_NONE);
    p.kind.assign(n, PB_KIND_MESSAGE);
    for (size_t i = 0; i < n; i++) {
        if (!used[i])
            continue;
        const BType &t = m.types[i];
        p.newid[i] = (uint32_t)p.keep.size();
        p.keep.push_back((uint32_t)i);
        p.kind[i] = t.kind == PB_KIND_ENUM            ? PB_KIND_ENUM
                    : valid_map_entry(t, p.fields[i]) ? PB_KIND_MAP
                                                      : PB_KIND_MESSAGE;
        p.nfield += p.fields[i].size();
        p.noneof += t.oneofs.size();
        p.strings += t.name.size() + 1;
        for (const std::string &o : t.oneofs)
            p.strings += o.size() + 1;
        for (const BField *f : p.fields[i])
            p.strings += f->name.size() + 1 + (f->has_default ? f->deflt.size() + 1 : 0);
    }
    return p;
}

/* Fills the index area of one type: field ids sorted by number, and a dense table when numbers are small. */
void write_index(pb_db *db, pb_type *t, uint32_t *index, uint32_t &used)
{
    const pb_field *fields = pb_db_field(db, t->field);
    t->sorted = used;
    uint32_t *sorted = index + used;
    for (uint32_t k = 0; k < t->nfield; k++)
        sorted[k] = t->field + k;
    std::stable_sort(sorted, sorted + t->nfield,
                     [&](uint32_t a, uint32_t b) { return fields[a - t->field].number < fields[b - t->field].number; });
    used += t->nfield;
    t->dense = 0;
    t->dense_len = 0;
    if (t->kind == PB_KIND_ENUM || t->nfield == 0)
        return;
    int32_t max = fields[sorted[t->nfield - 1] - t->field].number;
    if ((uint32_t)max > 2 * t->nfield + 16)
        return;
    t->dense = used;
    t->dense_len = (uint32_t)max + 1;
    uint32_t *dense = index + used;
    memset(dense, 0, t->dense_len * sizeof(uint32_t));
    for (uint32_t k = 0; k < t->nfield; k++)
        dense[fields[k].number] = t->field + k + 1;
    used += t->dense_len;
}

struct Writer {
    pb_db *db;
    char *strings;
    uint32_t str_used = 0;

    uint32_t put(const std::string &s)
    {
        uint32_t off = str_used;
        memcpy(strings + off, s.data(), s.size());
        strings[off + s.size()] = '\0';
        str_used += (uint32_t)s.size() + 1;
        return off;
    }
};

bool in_oneof(const BType &t, const BField &f)
{
    return f.label != 3 && f.oneof >= 0 && (size_t)f.oneof < t.oneofs.size() && f.oneof < 0xffff;
}

uint8_t field_flags(const BType &t, const BField &f, uint8_t target_kind)
{
    if (f.label == 3) {
        if (f.ftype == PB_TMESSAGE && target_kind == PB_KIND_MAP)
            return PB_F_REPEATED | PB_F_MAP;
        if (is_packable(f.ftype) && (f.packed == 1 || (f.packed == -1 && t.proto3)))
            return PB_F_REPEATED | PB_F_PACKED;
        return PB_F_REPEATED;
    }
    if (f.presence)
        return PB_F_PRESENCE3;
    if (t.proto3 && f.ftype != PB_TMESSAGE && !in_oneof(t, f))
        return PB_F_IMPLICIT;
    return 0;
}

void write_fields(Writer &w, const Model &m, const Plan &p, uint32_t mid, pb_type *t, uint32_t &fid)
{
    const BType &bt = m.types[mid];
    pb_field *out = (pb_field *)((char *)w.db + w.db->fields);
    t->field = fid;
    t->nfield = (uint32_t)p.fields[mid].size();
    for (const BField *f : p.fields[mid]) {
        pb_field *o = &out[fid++];
        memset(o, 0, sizeof *o);
        o->name_len = (uint32_t)f->name.size();
        o->name = w.put(f->name);
        o->number = f->number;
        o->owner = p.newid[mid];
        o->type = PB_NONE;
        o->deflt = PB_NONE;
        o->oneof = PB_NONE;
        if (bt.kind == PB_KIND_ENUM)
            continue;
        o->ftype = f->ftype;
        uint32_t target = f->type_name.empty() ? PB_NONE : m.find(f->type_name);
        if (target != PB_NONE)
            o->type = p.newid[target];
        if (f->has_default) {
            o->deflt_len = (uint32_t)f->deflt.size();
            o->deflt = w.put(f->deflt);
        }
        o->flags = field_flags(bt, *f, target == PB_NONE ? (uint8_t)PB_KIND_MESSAGE : p.kind[target]);
        if (in_oneof(bt, *f)) {
            o->oneof = t->oneof + (uint32_t)f->oneof;
            o->oneof_index = (uint16_t)(f->oneof + 1);
        }
    }
}

void write_hashes(pb_db *db)
{
    uint32_t *thash = (uint32_t *)((char *)db + db->thash);
    for (uint32_t i = 0; i < db->ntype; i++) {
        const pb_type *t = pb_db_type(db, i);
        if (!t->defined)
            continue;
        uint32_t h = type_hash(db, pb_db_str(db, t->name), t->name_len) & (db->nthash - 1);
        while (thash[h])
            h = (h + 1) & (db->nthash - 1);
        thash[h] = i + 1;
    }
    uint32_t *fhash = (uint32_t *)((char *)db + db->fhash);
    for (uint32_t i = 0; i < db->nfield; i++) {
        const pb_field *f = pb_db_field(db, i);
        uint32_t h = field_hash(db, f->owner, pb_db_str(db, f->name), f->name_len) & (db->nfhash - 1);
        while (fhash[h])
            h = (h + 1) & (db->nfhash - 1);
        fhash[h] = i + 1;
    }
}

size_t align4(size_t n) { return (n + 3) & ~(size_t)3; }

/* Writes the model as a blob: NULL when no type is left; throws bad_alloc when memory runs out. */
pb_db *write_blob(const Model &m)
{
    Plan p = plan(m);
    if (p.keep.empty())
        return nullptr;
    size_t nindex = 0;
    for (uint32_t mid : p.keep)
        nindex += p.fields[mid].size() * 3 + 17;
    size_t nthash = table_size(p.keep.size()), nfhash = table_size(p.nfield);
    size_t off = align4(sizeof(pb_db));
    size_t types = off;
    off += sizeof(pb_type) * p.keep.size();
    size_t fields = off;
    off += sizeof(pb_field) * p.nfield;
    size_t oneofs = off;
    off += sizeof(pb_oneof) * p.noneof;
    size_t thash = off;
    off += 4 * nthash;
    size_t fhash = off;
    off += 4 * nfhash;
    size_t index = off;
    off += 4 * nindex;
    size_t strings = off;
    off += align4(p.strings);
    if (off > k_max_blob)
        throw std::bad_alloc();
    pb_db *db = (pb_db *)calloc(1, off);
    if (!db)
        throw std::bad_alloc();
    *db = pb_db{k_magic,
                m.index.hash_function().seed,
                (uint32_t)off,
                (uint32_t)p.keep.size(),
                (uint32_t)p.nfield,
                (uint32_t)p.noneof,
                (uint32_t)types,
                (uint32_t)fields,
                (uint32_t)oneofs,
                (uint32_t)thash,
                (uint32_t)nthash,
                (uint32_t)fhash,
                (uint32_t)nfhash,
                (uint32_t)index,
                (uint32_t)strings};
    Writer w{db, (char *)db + strings};
    uint32_t fid = 0, oid = 0, used = 0;
    uint32_t *idx = (uint32_t *)((char *)db + index);
    for (uint32_t mid : p.keep) {
        const BType &bt = m.types[mid];
        pb_type *t = (pb_type *)((char *)db + types) + p.newid[mid];
        t->name_len = (uint32_t)bt.name.size();
        t->name = w.put(bt.name);
        size_t dot = bt.name.rfind('.');
        t->basename = t->name + (uint32_t)(dot == std::string::npos ? 0 : dot + 1);
        t->kind = p.kind[mid];
        t->defined = bt.defined;
        t->proto3 = bt.proto3;
        t->map_entry = bt.map_entry;
        t->oneof = oid;
        t->noneof = (uint32_t)bt.oneofs.size();
        for (const std::string &o : bt.oneofs) {
            pb_oneof *on = (pb_oneof *)((char *)db + oneofs) + oid++;
            on->name_len = (uint32_t)o.size();
            on->name = w.put(o);
        }
        write_fields(w, m, p, mid, t, fid);
        write_index(db, t, idx, used);
    }
    write_hashes(db);
    return db;
}

template <class Change>
int rebuild(const pb_db *old, pb_db **out, Change change)
{
    *out = nullptr;
    try {
        Model m(new_seed());
        import_blob(old, m);
        if (!change(m))
            return PB_BUILD_BAD;
        *out = write_blob(m);
        return PB_BUILD_OK;
    } catch (const std::bad_alloc &) {
        return PB_BUILD_NOMEM;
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
    if (!db || len == 0)
        return PB_NONE;
    bool dotted = name[0] == '.';
    uint32_t h = hash_name(name + dotted, len - dotted, type_hash(db, ".", 1));
    const uint32_t *thash = (const uint32_t *)((const char *)db + db->thash);
    for (uint32_t i = h & (db->nthash - 1);; i = (i + 1) & (db->nthash - 1)) {
        if (!thash[i])
            return PB_NONE;
        const pb_type *t = pb_db_type(db, thash[i] - 1);
        const char *tn = pb_db_str(db, t->name);
        if (t->name_len == len + !dotted && memcmp(tn + 1, name + dotted, len - dotted) == 0)
            return thash[i] - 1;
    }
}

const pb_field *pb_find_field(const pb_db *db, const pb_type *t, const char *name, size_t len)
{
    uint32_t owner = (uint32_t)(t - pb_db_type(db, 0));
    const uint32_t *fhash = (const uint32_t *)((const char *)db + db->fhash);
    for (uint32_t i = field_hash(db, owner, name, len) & (db->nfhash - 1);; i = (i + 1) & (db->nfhash - 1)) {
        if (!fhash[i])
            return nullptr;
        const pb_field *f = pb_db_field(db, fhash[i] - 1);
        if (f->owner == owner && f->name_len == len && memcmp(pb_db_str(db, f->name), name, len) == 0)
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
    return rebuild(old, out, [&](Model &m) {
        FileDefs defs;
        if (!read_descriptor_set(data, len, defs, bad_pos))
            return false;
        merge(m, defs);
        return true;
    });
}

int pb_db_remove(const pb_db *old, uint32_t type, uint32_t field, pb_db **out)
{
    return rebuild(old, out, [&](Model &m) {
        if (type >= m.types.size())
            return true;
        BType &t = m.types[type];
        if (field == PB_NONE) {
            t.defined = false;
            t.fields.clear();
            t.oneofs.clear();
        } else if (field >= pb_db_type(old, type)->field) {
            size_t k = field - pb_db_type(old, type)->field;
            if (k < t.fields.size())
                t.fields.erase(t.fields.begin() + (long)k);
        }
        return true;
    });
}
