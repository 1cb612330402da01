/* The version store of pb's type database, for the builder (pb_schema.cpp, pb_model.cpp): the name hashes,
 * the lookups of a version's types and files by name, the records a builder appends or writes, and the
 * making of an empty or forked version. Every function may throw std::bad_alloc and calls no Lua; only a
 * version being made is written (pb_db's single writer, pb_schema.h). */
#ifndef PB_STORE_H
#define PB_STORE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "pb_pages.h"
#include "pb_schema.h"

namespace pb_build {

/* The hashes of the name tables, from a version's seed: types, fields (a type's name table). */
uint32_t type_hash(uint32_t seed, const char *name, size_t len);
uint32_t field_hash(uint32_t seed, const char *name, size_t len);
/* A seed for a fresh version. */
uint32_t new_seed();

/* Any type of that full name, placeholders too; a file by name. PB_NONE when absent (db may be NULL). */
uint32_t lookup_type(const pb_db *db, const char *name, size_t len);
uint32_t lookup_file(const pb_db *db, const char *name, size_t len);

/* A string appended (NUL-terminated); its offset. */
uint32_t put_string(pb_db *db, const char *s, size_t len);
uint32_t put_string(pb_db *db, const std::string &s);
/* A new type record, undefined and without fields, known to the name table; its id. */
uint32_t add_type(pb_db *db, const std::string &name, uint8_t kind);
/* Records a file read with its size and hash, or updates the record of its name; its id. */
uint32_t put_file(pb_db *db, const std::string &name, uint32_t size, uint64_t hash, bool stale);
/* Drops every file record: each file is read again when it comes. */
void forget_files(pb_db *db);

/* An empty version, the next after old (NULL: the first of its state), from its state's allocator. */
pb_db *db_new(const pb_alloc &alloc, uint32_t seed, const pb_db *old);
/* The next version of old (the current one of its state): its header, with a hold on every page of old. */
pb_db *db_fork(const pb_db *old);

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

}  // namespace pb_build

#endif
