/* The model of a change (pb_model.h): imported types, the merge of new definitions, and what the codec can
 * take of them. */
#include "pb_model.h"

#include <unordered_set>

#include "pb_wire.h"

namespace pb_build {

namespace {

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

bool is_packable(uint8_t ftype)
{
    return ftype != PB_TSTRING && ftype != PB_TBYTES && ftype != PB_TMESSAGE && ftype != PB_TGROUP;
}

bool is_map_key(uint8_t ftype)
{
    return ftype != PB_TDOUBLE && ftype != PB_TFLOAT && ftype != PB_TBYTES && ftype != PB_TMESSAGE &&
           ftype != PB_TGROUP && ftype != PB_TENUM;
}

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

}  // namespace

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

void import_all(const pb_db *db, Model &m)
{
    m.types.reserve(db->ntype);
    for (uint32_t id = 0; id < db->ntype; id++)
        m.add(import_type(db, id), PB_NONE);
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

}  // namespace pb_build
