/* The wire codec of pb: Lua tables to protobuf bytes and back, driven by a type database (pb_schema.h),
 * with lua-protobuf's conversions (enums by name or number, 64-bit values as integers or "#" strings,
 * default values, hooks).
 *
 * Every function here may raise a Lua error. None holds a C resource across a call that can raise: the
 * bytes being encoded live in a pb_encoder, a userdata that the caller keeps on the Lua stack, so an error
 * leaves it to the collector. */
#ifndef PB_CODEC_H
#define PB_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include <lua5.3/lua.h>

#include "pb_schema.h"
#include "pb_wire.h"

enum { PB_INT64_NUMBER = 0, PB_INT64_STRING = 1, PB_INT64_HEX = 2 };
enum { PB_DEFAULTS_AUTO = 0, PB_DEFAULTS_NONE = 1, PB_DEFAULTS_COPY = 2, PB_DEFAULTS_METATABLE = 3 };

/* The options of one Lua state's pb module (pb.option). */
typedef struct {
    uint8_t enum_as_value;
    uint8_t int64_mode;
    uint8_t default_mode;
    uint8_t decode_hooks;
    uint8_t encode_hooks;
    uint8_t encode_defaults;
    uint8_t default_array;
    uint8_t default_message;
    uint8_t encode_order;
} pb_opts;

/* The module's context, one per Lua state, made on first use: its options, and a generation that changes
 * whenever the defaults tables a database caches would come out differently. Its user value is a table of
 * the slots below. */
typedef struct {
    pb_opts opt;
    uint32_t gen;
} pb_ctx;

enum {
    PB_CTX_STATE = 1,    /* the current pb.State, or nil */
    PB_CTX_DEFAULTS = 2, /* type name -> defaults table set by pb.defaults */
    PB_CTX_HOOKS = 3,    /* type name -> decode hook */
    PB_CTX_ENCHOOKS = 4, /* type name -> encode hook */
    PB_CTX_ENCODER = 5,  /* a spare pb_encoder */
    PB_CTX_MAPMT = 6,    /* metatable of decoded maps ("*map") */
    PB_CTX_ARRAYMT = 7,  /* metatable of decoded arrays ("*array") */
    PB_CTX_SLOTS = 7
};

#define PB_ENCODER_CLASS "pb.encoder"

/* Pushes the context of this Lua state (made on first use) and returns it. */
pb_ctx *pb_push_context(lua_State *L);
/* Pushes the context's table of slots and returns its stack index. */
int pb_push_slots(lua_State *L);
/* Sub-messages nested deeper than this inside the message of a call are refused by encode and decode:
 * libprotobuf's default limit, so that what one side takes the other does too. */
#define PB_MAX_DEPTH 100

typedef struct {
    size_t start, end;
} pb_span;

/* The bytes of one encode, and the scratch room that sorts map entries for encode_order. */
typedef struct {
    pb_buf buf;
    pb_buf scratch;
    pb_span *spans; /* map entries waiting to be sorted */
    size_t nspan;
    size_t capspan;
} pb_encoder;

/* One encode or decode. ctx, names and cache are stack indices that stay put during the call. */
typedef struct {
    lua_State *L;
    const pb_db *db;
    pb_ctx *ctx;
    int ctxuv; /* the context's table of slots */
    int names; /* the database's names: field ids + 1, then oneof ids + nfield + 1 */
    int cache; /* the database's defaults tables by type id + 1, for the current generation */
    pb_encoder *enc;
    const uint8_t *base;               /* decode: start of the input, for offsets in errors */
    int mapmt, arraymt;                /* decode: "*map" and "*array" metatables' stack indices, 0: unset */
    int into;                          /* decode: stack index of the caller's table, 0 when none */
    int depth;                         /* messages open, the one of the call included */
    int ndefault;                      /* messages being made up by decode_default_message */
    uint32_t defaulting[PB_MAX_DEPTH]; /* their types: a recursive type is made up once */
} pb_env;

/* Fills e for the database userdata at db_idx (a blob) and pushes the context's slots and the database's
 * names and cache tables, which are made on first use. */
void pb_env_init(pb_env *e, lua_State *L, int db_idx);

/* Decodes [data, data + len) as the message tid into the table at into (0: a new table), calls its hook,
 * and pushes the result. */
void pb_decode(pb_env *e, uint32_t tid, const uint8_t *data, size_t len, int into);
/* pb.unpack: decodes [data, data + len) as the message tid and pushes the value of each of its fields in
 * number order, nil for those the bytes leave out; returns their count. */
int pb_decode_values(pb_env *e, uint32_t tid, const uint8_t *data, size_t len);
/* Encodes the table at idx as the message tid, appending to e->enc->buf. */
void pb_encode(pb_env *e, uint32_t tid, int idx);
/* pb.pack: encodes the n values from first on as the fields of tid in number order; nil ones, and fields
 * past the values, are left out. */
void pb_encode_values(pb_env *e, uint32_t tid, int first, int n);
/* Pushes the defaults table of the message tid (the one pb.defaults set, else one made from the schema). */
void pb_push_defaults(pb_env *e, uint32_t tid);

/* Pushes a 64-bit value as lua-protobuf does for the mode: an integer, or outside [-2^31, 2^32 - 1] a
 * "#"-prefixed decimal or hexadecimal text. */
void pb_push_int64(lua_State *L, uint64_t v, int is_unsigned, int mode);
/* An integer from a Lua integer, a float with an integral value, a numeric string or a "#" text. */
int pb_to_int64(lua_State *L, int idx, int64_t *out);
/* A string of decimal digits up to 2^64 - 1, which Lua reads as a float past 2^63 - 1: what uint64 and
 * fixed64 fields take beside pb_to_int64's forms. */
int pb_to_uint64_text(lua_State *L, int idx, uint64_t *out);

/* The wire form of an integer field type (bool and enum included): the one place that sign-extends,
 * truncates and zigzags, for the codec and for pack/unpack's letters alike. */
static inline void pb_put_integer(pb_buf *b, uint8_t ftype, int64_t v)
{
    switch (ftype) {
    case PB_TINT32:
    case PB_TENUM: pb_put_varint(b, (uint64_t)(int64_t)(int32_t)(uint32_t)v); break;
    case PB_TUINT32: pb_put_varint(b, (uint32_t)v); break;
    case PB_TSINT32: pb_put_varint(b, pb_zigzag32((int32_t)(uint32_t)v)); break;
    case PB_TFIXED32:
    case PB_TSFIXED32: pb_put_fixed32(b, (uint32_t)v); break;
    case PB_TSINT64: pb_put_varint(b, pb_zigzag64(v)); break;
    case PB_TFIXED64:
    case PB_TSFIXED64: pb_put_fixed64(b, (uint64_t)v); break;
    default: pb_put_varint(b, (uint64_t)v); break;
    }
}

/* Reads an integer of the field type and gives its value as 64 bits (a 32-bit signed type sign-extended);
 * 0 when the input ends first. */
static inline int pb_read_integer(const uint8_t **p, const uint8_t *end, uint8_t ftype, uint64_t *v)
{
    uint32_t u32;
    switch (ftype) {
    case PB_TFIXED32:
    case PB_TSFIXED32:
        if (!pb_read_fixed32(p, end, &u32))
            return 0;
        *v = ftype == PB_TFIXED32 ? u32 : (uint64_t)(int64_t)(int32_t)u32;
        return 1;
    case PB_TFIXED64:
    case PB_TSFIXED64: return pb_read_fixed64(p, end, v);
    }
    if (!pb_read_varint(p, end, v))
        return 0;
    switch (ftype) {
    case PB_TINT32:
    case PB_TENUM: *v = (uint64_t)(int64_t)(int32_t)(uint32_t)*v; break;
    case PB_TUINT32: *v = (uint32_t)*v; break;
    case PB_TSINT32: *v = (uint64_t)(int64_t)pb_unzigzag32((uint32_t)*v); break;
    case PB_TSINT64: *v = (uint64_t)pb_unzigzag64(*v); break;
    }
    return 1;
}

/* Raises "not enough memory". */
[[noreturn]] void pb_no_memory(lua_State *L);
/* Room for n more bytes in b, or the error above. */
static inline pb_buf *pb_room(lua_State *L, pb_buf *b, size_t n)
{
    if (!pb_buf_reserve(b, n))
        pb_no_memory(L);
    return b;
}

/* Takes the spare encoder of the context (or a new one) and pushes it; pb_encoder_done hands it back. */
pb_encoder *pb_encoder_take(lua_State *L, int ctxuv);
void pb_encoder_done(lua_State *L, int ctxuv, int idx);

/* ---- shared by the decoder and the encoder ---- */

static inline const char *pb_field_name(const pb_env *e, const pb_field *f) { return pb_db_str(e->db, f->name); }
static inline const char *pb_type_name(const pb_env *e, uint32_t tid)
{
    return pb_db_str(e->db, pb_db_type(e->db, tid)->name);
}
/* The name of a field (or enum value), or of a oneof, as the Lua string the names table holds. */
static inline void pb_push_name(pb_env *e, const pb_field *f)
{
    APP_ASSERT(pb_field_id(e->db, f) < e->db->nfield);
    lua_rawgeti(e->L, e->names, pb_field_id(e->db, f) + 1);
}
static inline void pb_push_oneof_name(pb_env *e, uint32_t oneof)
{
    APP_ASSERT(oneof < e->db->noneof);
    lua_rawgeti(e->L, e->names, e->db->nfield + oneof + 1);
}
/* Whether the codec reads and writes a field: not one whose message type was cleared (a placeholder
 * stays behind), which is left out on both sides as lua-protobuf does. A type not loaded yet is an empty
 * message: written as one, its bytes skipped as unknown fields. */
static inline bool pb_field_live(const pb_env *e, const pb_field *f)
{
    return f->ftype != PB_TMESSAGE || f->type == PB_NONE || !pb_db_type(e->db, f->type)->cleared;
}
/* One message deeper (the message of the call is the first): raises past PB_MAX_DEPTH sub-messages and
 * makes room on the Lua stack. */
void pb_deeper(pb_env *e);
/* Pushes the hook of tid from the context slot (PB_CTX_HOOKS or PB_CTX_ENCHOOKS); 0, nothing pushed, when
 * it has none. */
int pb_push_hook(pb_env *e, int slot, uint32_t tid);
/* Pushes an enum value as the options want it: its name, or the number (always for unknown numbers). */
void pb_push_enum(pb_env *e, uint32_t tid, int64_t v);
/* Pushes the zero value of a field's type; an enum's is its first value. */
void pb_push_zero(pb_env *e, const pb_field *f);

#endif
