/* The type database of pb: messages, enums and their fields, read from the bytes of a FileDescriptorSet
 * by a small reader of descriptor.proto's messages of our own (pb_descriptor.h).
 *
 * A database (pb_db) is a small header over paged arrays (pb_pages.h) of plain records addressed by 32-bit
 * ids and offsets. A version is never changed once made: a load or a clear makes the next version, which shares
 * every page it does not write with the one it came from (pages are reference counted and copied before a
 * write). A load therefore costs what it adds, not what is already loaded, and a call still holding the
 * old version (a hook that loads) goes on safely with it. Records that a change leaves behind are counted;
 * when they outweigh the live ones the next change writes a fresh, compact version.
 *
 * Every named file a load reads is remembered with the hash of its bytes: a file loaded again unchanged is
 * skipped without being read. A clear forgets them all.
 *
 * Its memory, the header included, comes from the allocator of the Lua state whose database it is
 * (pb_alloc), so that a limit the state's allocator keeps applies to it too.
 *
 * The builders call no Lua function and let no exception out: they return a header that the caller owns
 * (pb_db_free, or pb_db_move to keep the version elsewhere and pb_db_release there), or why not. */
#ifndef PB_SCHEMA_H
#define PB_SCHEMA_H

#include <stddef.h>
#include <stdint.h>

#include <lua5.3/lua.h>

#include "app_assert.h"
#include "pb_kinds.h"

/* The allocator of a Lua state (lua_getallocf), called directly: what it gives is outside the count of
 * Lua's collector (whoever installs a version reports it, pb_db_own_bytes). Every version of a state's
 * database has the allocator of that state, since they share pages and whichever drops a page last frees
 * it; a state's allocator is not changed while it holds a database (nothing calls lua_setallocf). */
typedef struct {
    lua_Alloc f;
    void *ud;
} pb_alloc;

static inline int pb_alloc_same(pb_alloc a, pb_alloc b) { return a.f == b.f && a.ud == b.ud; }

typedef struct {
    uint32_t name; /* offset of the full name ".pkg.Name" in the strings */
    uint32_t name_len;
    uint32_t basename; /* offset of the part after the last dot */
    uint32_t field;    /* first field (declaration order); fields of a type have consecutive ids */
    uint32_t nfield;
    uint32_t oneof; /* first oneof name */
    uint32_t noneof;
    uint32_t sorted; /* index run: nfield field ids sorted by number (stable) */
    uint32_t dense;  /* index run: dense_len slots, number -> field id + 1; 0 when absent */
    uint32_t dense_len;
    uint32_t names; /* index run: a slot table (pb_pages.h) of nnames slots, field name -> field id + 1 */
    uint32_t nnames;
    uint32_t file; /* the file record that defined it, or PB_NONE */
    uint8_t kind;
    uint8_t defined; /* 0: a placeholder for a type that fields refer to but nothing defined */
    uint8_t cleared; /* a placeholder that pb.clear left (else one not loaded yet): fields of it are left out */
    uint8_t proto3;
    uint8_t map_entry; /* marked as a map entry in its schema (kind says whether it is a valid one) */
} pb_type;

typedef struct {
    uint32_t id; /* its own */
    uint32_t name;
    uint32_t name_len;
    int32_t number;
    uint32_t type;  /* the message or enum it holds, or PB_NONE */
    uint32_t deflt; /* offset of the schema's default text, or PB_NONE */
    uint32_t deflt_len;
    uint32_t owner;       /* the type it belongs to */
    uint32_t oneof;       /* global oneof id, or PB_NONE */
    uint16_t oneof_index; /* 1-based within its type, 0 for none */
    uint8_t ftype;
    uint8_t flags;
} pb_field;

typedef struct {
    uint32_t name;
    uint32_t name_len;
} pb_oneof;

/* A file a load read: by name, with the size and hash of its FileDescriptorProto. */
typedef struct {
    uint32_t name;
    uint32_t name_len;
    uint32_t size;
    uint32_t stale; /* a later load redefined one of its types: read it again when it comes */
    uint64_t hash;
} pb_file;

/* A paged array. Each page is preceded by its header (reference count, size); a run (strings, index words)
 * that is longer than a page gets a page of its own. The page table and the pages come from the allocator of
 * the version that holds them (pb_db's alloc). */
typedef struct {
    char **page;
    uint32_t npage, cap; /* pages in the table, room in it */
    uint32_t tail;       /* runs: units used in the last page */
    uint32_t tail_cap;   /* runs: units the last page holds */
} pb_pages;

/* log2 of the records (or units) per page. */
enum {
    PB_TYPE_SHIFT = 6,
    PB_FIELD_SHIFT = 7,
    PB_ONEOF_SHIFT = 8,
    PB_FILE_SHIFT = 6,
    PB_SLOT_SHIFT = 10,  /* hash slots */
    PB_INDEX_SHIFT = 11, /* index words */
    PB_STR_SHIFT = 13,   /* string bytes */
};

/* A version. Ids are below their counts (ntype, nfield, noneof, nfile), and every id or offset a record
 * holds names a record or string of the same version (or is PB_NONE where the field says so): the accessors
 * below take them without a look, and check them in checking builds.
 *
 * Single writer. A version is written only while a builder makes it, and only the builder's fork of the
 * state's current version (or a fresh one) is written: a returned version is only read. The fork's new
 * records go to the free tail of the last pages it shares with its parent, which the parent and older
 * versions never read; that tail is free only while no other child of the parent is in use, so only a
 * state's current version is ever forked (checked at the fork: the pages of a version made current are
 * marked with its gen, pb_db_made_current).
 *
 * Confinement. The pages' reference counts are plain integers: the versions that share pages are those of
 * one Lua state, which only that state's pb makes, forks and releases, on the one thread that runs the
 * state at a time (the main state passes once from the main thread to the loop thread, when that starts).
 * Checking builds record the state in owner and assert it where a version is forked or released. */
typedef struct {
    uint32_t seed; /* of the name hashes: random per compact version, so that no schema can be made to collide */
    uint32_t gen;  /* one more than the version it was made from (0 for the first) */
    uint32_t ntype, nfield, noneof, nfile;
    uint32_t nthash, nfhash; /* slots of the type and file name tables (powers of two, 0 when empty) */
    uint32_t dead;           /* field records no type holds any more */
    pb_pages types, fields, oneofs, files;
    pb_pages thash, fhash; /* type names, file names: slots of id + 1 */
    pb_pages index;        /* uint32 words */
    pb_pages strings;      /* every string NUL-terminated */
    pb_alloc alloc;        /* its state's: the header, page tables and pages come from it */
    const void *owner;     /* checking builds: the Lua state whose version it is (lcmd_pb.cpp) */
} pb_db;

#define PB_PAGE_ITEM(pages, shift, type, id) ((type *)(pages).page[(id) >> (shift)] + ((id) & ((1u << (shift)) - 1)))

static inline const pb_type *pb_db_type(const pb_db *db, uint32_t id)
{
    APP_ASSERT(id < db->ntype);
    return PB_PAGE_ITEM(db->types, PB_TYPE_SHIFT, const pb_type, id);
}
static inline const pb_field *pb_db_field(const pb_db *db, uint32_t id)
{
    APP_ASSERT(id < db->nfield);
    return PB_PAGE_ITEM(db->fields, PB_FIELD_SHIFT, const pb_field, id);
}
static inline const pb_oneof *pb_db_oneof(const pb_db *db, uint32_t id)
{
    APP_ASSERT(id < db->noneof);
    return PB_PAGE_ITEM(db->oneofs, PB_ONEOF_SHIFT, const pb_oneof, id);
}
static inline const pb_file *pb_db_file(const pb_db *db, uint32_t id)
{
    APP_ASSERT(id < db->nfile);
    return PB_PAGE_ITEM(db->files, PB_FILE_SHIFT, const pb_file, id);
}
static inline const char *pb_db_str(const pb_db *db, uint32_t off)
{
    APP_ASSERT((off >> PB_STR_SHIFT) < db->strings.npage);
    return PB_PAGE_ITEM(db->strings, PB_STR_SHIFT, const char, off);
}
/* The words of an index run from its start on (a run is contiguous). */
static inline const uint32_t *pb_db_index(const pb_db *db, uint32_t off)
{
    APP_ASSERT((off >> PB_INDEX_SHIFT) < db->index.npage);
    return PB_PAGE_ITEM(db->index, PB_INDEX_SHIFT, const uint32_t, off);
}
static inline uint32_t pb_field_id(const pb_db *db, const pb_field *f)
{
    (void)db;
    return f->id;
}

/* The wire type a field's type is written with (a packed run aside). */
static inline uint32_t pb_native_wiretype(uint8_t ftype)
{
    switch (ftype) {
    case PB_TDOUBLE:
    case PB_TFIXED64:
    case PB_TSFIXED64: return 1;
    case PB_TFLOAT:
    case PB_TFIXED32:
    case PB_TSFIXED32: return 5;
    case PB_TSTRING:
    case PB_TBYTES:
    case PB_TMESSAGE: return 2;
    default: return 0;
    }
}

static inline int pb_is_unsigned(uint8_t ftype)
{
    return ftype == PB_TUINT64 || ftype == PB_TFIXED64 || ftype == PB_TUINT32 || ftype == PB_TFIXED32;
}

static inline int pb_is_64bit(uint8_t ftype)
{
    return ftype == PB_TINT64 || ftype == PB_TUINT64 || ftype == PB_TSINT64 || ftype == PB_TFIXED64 ||
           ftype == PB_TSFIXED64;
}

/* The name of a field type as descriptor.proto spells it ("int32", "message", ...). */
const char *pb_ftype_name(uint8_t ftype);

/* A defined type by name, with or without the leading dot; PB_NONE when absent (db may be NULL). */
uint32_t pb_find_type(const pb_db *db, const char *name, size_t len);
/* A field (or enum value) of a type by name, or NULL. */
const pb_field *pb_find_field(const pb_db *db, const pb_type *t, const char *name, size_t len);
/* A field (or the last enum value declared) with this number, or NULL. */
const pb_field *pb_find_number(const pb_db *db, const pb_type *t, int64_t number);

/* Results of the builders. */
enum { PB_BUILD_SAME = 1, PB_BUILD_OK = 0, PB_BUILD_BAD = -1, PB_BUILD_NOMEM = -2 };

/* Loads a serialized FileDescriptorSet over old (NULL: empty), a version of the state whose allocator is
 * alloc. PB_BUILD_OK with *out, the next version; PB_BUILD_SAME when every file in it is loaded already,
 * unchanged (old stays as it is); PB_BUILD_BAD with *bad_pos, the 0-based offset where the bytes could not
 * be read; PB_BUILD_NOMEM when alloc refused (or the builder's own memory ran out): nothing changed. */
int pb_db_load(pb_alloc alloc, const pb_db *old, const uint8_t *data, size_t len, pb_db **out, size_t *bad_pos);
/* The next version without the type (field PB_NONE) or without that one field of it. *out is NULL when no
 * type is left. PB_BUILD_OK or PB_BUILD_NOMEM. */
int pb_db_remove(const pb_db *old, uint32_t type, uint32_t field, pb_db **out);

/* The bytes of the pages only db holds: what it added to the version it came from, while that one lives.
 * Lua's collector does not see them; the caller reports them to it. */
size_t pb_db_own_bytes(const pb_db *db);
/* db is its state's current version now (installed where the next load or clear finds it): checking builds
 * mark its pages, so that a fork of an older version that shares them is caught (single writer, above). */
void pb_db_made_current(const pb_db *db);
/* Moves the version from the header the builder returned into to (a userdata's memory): from is left
 * empty, for pb_db_free. */
void pb_db_move(pb_db *to, pb_db *from);
/* Drops db's hold on its pages and empties it, keeping its allocator (db itself is not freed: a version
 * kept in a userdata). */
void pb_db_release(pb_db *db);
/* pb_db_release, then frees db (NULL is fine). */
void pb_db_free(pb_db *db);

#endif
