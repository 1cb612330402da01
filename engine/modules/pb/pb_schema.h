/* The type database of pb: messages, enums and their fields, read from the bytes of a FileDescriptorSet
 * by a small reader of descriptor.proto's messages of our own.
 *
 * A database is one immutable block of plain records (a "blob") addressed by 32-bit offsets and indices,
 * so that it can live in a Lua userdata, be shared by the calls that use it and need no destructor.
 * Loading or clearing never changes a blob: it builds a new one from the old one and the change.
 *
 * The builders call no Lua function and let no exception out: they return a malloc'd blob that the
 * caller owns (and frees), or why not. */
#ifndef PB_SCHEMA_H
#define PB_SCHEMA_H

#include <stddef.h>
#include <stdint.h>

/* Field types, numbered as descriptor.proto's FieldDescriptorProto.Type. Enum values are fields of
 * their enum with type 0. */
enum pb_ftype {
    PB_TDOUBLE = 1,
    PB_TFLOAT = 2,
    PB_TINT64 = 3,
    PB_TUINT64 = 4,
    PB_TINT32 = 5,
    PB_TFIXED64 = 6,
    PB_TFIXED32 = 7,
    PB_TBOOL = 8,
    PB_TSTRING = 9,
    PB_TGROUP = 10,
    PB_TMESSAGE = 11,
    PB_TBYTES = 12,
    PB_TUINT32 = 13,
    PB_TENUM = 14,
    PB_TSFIXED32 = 15,
    PB_TSFIXED64 = 16,
    PB_TSINT32 = 17,
    PB_TSINT64 = 18,
};

enum pb_kind { PB_KIND_MESSAGE = 0, PB_KIND_ENUM = 1, PB_KIND_MAP = 2 };

/* Field flags. */
enum {
    PB_F_REPEATED = 1,
    PB_F_PACKED = 2,     /* repeated scalar written packed */
    PB_F_MAP = 4,        /* repeated field of a map entry type */
    PB_F_IMPLICIT = 8,   /* proto3 scalar without presence: its zero value is not written */
    PB_F_PRESENCE3 = 16, /* proto3 `optional`: never defaulted */
};

#define PB_NONE 0xffffffffu

typedef struct {
    uint32_t name; /* offset of the full name ".pkg.Name" in the string pool */
    uint32_t name_len;
    uint32_t basename; /* offset of the part after the last dot */
    uint32_t field;    /* first field (declaration order) */
    uint32_t nfield;
    uint32_t oneof; /* first oneof name */
    uint32_t noneof;
    uint32_t sorted; /* index area: nfield field ids sorted by number (stable) */
    uint32_t dense;  /* index area: dense_len slots, number -> field id + 1; 0 when absent */
    uint32_t dense_len;
    uint8_t kind;
    uint8_t defined; /* 0: a placeholder for a type that fields refer to but nothing defined */
    uint8_t proto3;
    uint8_t map_entry; /* marked as a map entry in its schema (kind says whether it is a valid one) */
} pb_type;

typedef struct {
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

typedef struct {
    uint32_t magic;
    uint32_t seed; /* of the name hashes: random per blob, so that no schema can be made to collide */
    uint32_t size; /* of the whole blob */
    uint32_t ntype, nfield, noneof;
    uint32_t types, fields, oneofs; /* offsets of the record arrays */
    uint32_t thash, nthash;         /* type names: nthash slots of type id + 1 (a power of two) */
    uint32_t fhash, nfhash;         /* (type, field name): nfhash slots of field id + 1 */
    uint32_t index;                 /* the index area (uint32 values) */
    uint32_t strings;               /* the string pool, every string NUL-terminated */
} pb_db;

static inline const pb_type *pb_db_type(const pb_db *db, uint32_t id)
{
    return (const pb_type *)((const char *)db + db->types) + id;
}
static inline const pb_field *pb_db_field(const pb_db *db, uint32_t id)
{
    return (const pb_field *)((const char *)db + db->fields) + id;
}
static inline const pb_oneof *pb_db_oneof(const pb_db *db, uint32_t id)
{
    return (const pb_oneof *)((const char *)db + db->oneofs) + id;
}
static inline const char *pb_db_str(const pb_db *db, uint32_t off) { return (const char *)db + db->strings + off; }
static inline const uint32_t *pb_db_index(const pb_db *db, uint32_t off)
{
    return (const uint32_t *)((const char *)db + db->index) + off;
}
static inline uint32_t pb_field_id(const pb_db *db, const pb_field *f) { return (uint32_t)(f - pb_db_field(db, 0)); }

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
enum { PB_BUILD_OK = 0, PB_BUILD_BAD = -1, PB_BUILD_NOMEM = -2 };

/* Loads a serialized FileDescriptorSet into a copy of old (NULL: empty). PB_BUILD_OK with *out (malloc'd,
 * the caller frees it); PB_BUILD_BAD with *bad_pos, the 0-based offset where the bytes could not be read;
 * PB_BUILD_NOMEM. */
int pb_db_load(const pb_db *old, const uint8_t *data, size_t len, pb_db **out, size_t *bad_pos);
/* A copy of old without the type (field PB_NONE) or without that one field of it. *out is NULL when no
 * type is left. PB_BUILD_OK or PB_BUILD_NOMEM. */
int pb_db_remove(const pb_db *old, uint32_t type, uint32_t field, pb_db **out);

#endif
