/* The model of types that a change of pb's type database is merged in before it is written (pb_schema.cpp):
 * descriptor records (pb_descriptor.h) of the types the change touches, imported from the version it
 * changes or new, with what the codec can take of them.
 *
 * The model is where hostile descriptors are tamed: fields that could not be encoded sensibly are dropped,
 * a map entry that lacks its key or value is an ordinary message, a referenced type that is not loaded is a
 * placeholder. A version therefore holds only what the codec can handle. Every function may throw
 * std::bad_alloc and calls no Lua. */
#ifndef PB_MODEL_H
#define PB_MODEL_H

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "pb_descriptor.h"
#include "pb_store.h"

namespace pb_build {

struct SeededHash {
    uint32_t seed;
    size_t operator()(const std::string &s) const { return type_hash(seed, s.data(), s.size()); }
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

/* Every type of db, into a model over no version (the writer leaves out what nothing needs). */
void import_all(const pb_db *db, Model &m);
/* Merges what a descriptor set defines into the model: types defined again, fields linked to the types they
 * refer to (placeholders for those not loaded), extensions added to their messages. */
void merge(Model &m, FileDefs &defs);

/* The fields of a type that the codec can handle, in declaration order. */
std::vector<const BField *> usable_fields(const Model &m, const BType &t);
/* Whether a type with these usable fields is a map entry the codec can take (PB_KIND_MAP's rule). */
bool valid_map_entry(const BType &t, const std::vector<const BField *> &fields);
/* Whether a field is a member of one of its type's oneofs. */
bool in_oneof(const BType &t, const BField &f);
/* A field's flags (PB_F_*), given the kind of the type it refers to. */
uint8_t field_flags(const BType &t, const BField &f, uint8_t target_kind);

}  // namespace pb_build

#endif
