/* The decoder: bytes into fresh tables. Unknown fields are skipped, groups included; input that cannot
 * be read raises with the message type and the offset, whether the field is known or not: a decode never
 * returns part of a message as if it were the whole. */
#include <string.h>

#include <algorithm>

#include <lua5.3/lauxlib.h>

#include "pb_codec.h"

namespace {

size_t offset(const pb_env *e, const uint8_t *at) { return (size_t)(at - e->base) + 1; }

bool packable(uint8_t ftype) { return pb_native_wiretype(ftype) != PB_WT_BYTES; }

const char *wiretype_name(uint32_t wt)
{
    static const char *const names[] = {"varint", "64bit", "bytes", "gstart", "gend", "32bit", "wt6", "wt7"};
    return names[wt & 7];
}

/* What a value of the type is read as, for the error when it is cut short. */
const char *value_form(uint8_t ftype)
{
    uint32_t wt = pb_native_wiretype(ftype);
    return wt == PB_WT_64BIT ? "fixed64" : wt == PB_WT_32BIT ? "fixed32" : "varint";
}

/* A new table for a map or repeated field, with the "*map" or "*array" metatable when one is set. */
void new_container(pb_env *e, const pb_field *f)
{
    int mt = (f->flags & PB_F_MAP) ? e->mapmt : e->arraymt;
    lua_newtable(e->L);
    if (mt) {
        lua_pushvalue(e->L, mt);
        lua_setmetatable(e->L, -2);
    }
}

/* The message being decoded: its table, and the container that the last repeated or map field went to,
 * kept in a stack slot so that a run of elements of one field looks it up once. */
struct Msg {
    int t;
    int slot;
    const pb_field *run;
    lua_Integer n;
};

[[noreturn]] void truncated(pb_env *e, const char *what, const uint8_t *at)
{
    luaL_error(e->L, "invalid %s value at offset %d", what, (int)offset(e, at));
    abort();
}

[[noreturn]] void malformed(pb_env *e, uint32_t tid, const uint8_t *at, const char *why)
{
    luaL_error(e->L, "malformed message '%s' at offset %d: %s", pb_type_name(e, tid), (int)offset(e, at), why);
    abort();
}

/* Skips a value of an unknown field (wire type wt, a group aside) that starts at p. */
const uint8_t *skip_plain(pb_env *e, uint32_t tid, uint32_t wt, const uint8_t *at, const uint8_t *p, const uint8_t *end)
{
    uint64_t n;
    switch (wt) {
    case PB_WT_VARINT:
        if (!pb_read_varint(&p, end, &n))
            malformed(e, tid, p, "truncated varint");
        return p;
    case PB_WT_64BIT:
        if (end - p < 8)
            malformed(e, tid, p, "truncated fixed64");
        return p + 8;
    case PB_WT_32BIT:
        if (end - p < 4)
            malformed(e, tid, p, "truncated fixed32");
        return p + 4;
    case PB_WT_BYTES: {
        const uint8_t *len_at = p;
        if (!pb_read_varint(&p, end, &n))
            malformed(e, tid, len_at, "truncated length");
        if (n > (uint64_t)(end - p))
            malformed(e, tid, len_at, "length past the end");
        return p + n;
    }
    case PB_WT_GEND: malformed(e, tid, at, "end of a group that was not started");
    default: malformed(e, tid, at, lua_pushfstring(e->L, "invalid wire type %d", (int)wt));
    }
}

/* Reads a tag; raises where it cannot be one (cut short, wider than 32 bits, field number 0). */
inline uint64_t read_tag(pb_env *e, uint32_t tid, const uint8_t **p, const uint8_t *end)
{
    const uint8_t *at = *p;
    uint64_t tag;
    if (at < end && *at >= 8 && *at < 0x80) { /* one byte: fields 1 to 15 */
        *p = at + 1;
        return *at;
    }
    if (!pb_read_varint(p, end, &tag) || tag > UINT32_MAX)
        malformed(e, tid, at, "invalid tag");
    if ((tag >> 3) == 0)
        malformed(e, tid, at, "field number 0");
    return tag;
}

/* Skips an unknown field whose tag (read at at) was just read, a group up to its matching end. */
const uint8_t *skip_unknown(pb_env *e, uint32_t tid, uint64_t tag, const uint8_t *at, const uint8_t *p,
                            const uint8_t *end)
{
    if ((tag & 7) != PB_WT_GSTART)
        return skip_plain(e, tid, (uint32_t)(tag & 7), at, p, end);
    /* The numbers of the open groups, innermost last. */
    uint64_t open[PB_MAX_GROUP_DEPTH];
    int depth = 0;
    open[depth++] = tag >> 3;
    while (depth > 0) {
        if (p == end)
            malformed(e, tid, at, "unterminated group");
        const uint8_t *tat = p;
        uint64_t t = read_tag(e, tid, &p, end);
        uint32_t wt = (uint32_t)(t & 7);
        if (wt == PB_WT_GEND) {
            if ((t >> 3) != open[--depth])
                malformed(e, tid, tat, "end of a group of another number");
        } else if (wt == PB_WT_GSTART) {
            if (depth == PB_MAX_GROUP_DEPTH)
                malformed(e, tid, tat, "groups nested too deep");
            open[depth++] = t >> 3;
        } else {
            p = skip_plain(e, tid, wt, tat, p, end);
        }
    }
    return p;
}

/* With hooks on, the hook of tid (a message or an enum) makes what is decoded of the value on top: what it
 * returns replaces the value, nil keeps it. */
void apply_hook(pb_env *e, uint32_t tid)
{
    lua_State *L = e->L;
    if (!e->ctx->opt.decode_hooks || tid == PB_NONE || !pb_push_hook(e, PB_CTX_HOOKS, tid))
        return;
    lua_pushvalue(L, -2); /* value, hook, value */
    lua_call(L, 1, 1);
    if (lua_isnil(L, -1))
        lua_pop(L, 1);
    else
        lua_replace(L, -2);
}

const uint8_t *need_bytes(pb_env *e, const uint8_t **p, const uint8_t *end, size_t *len)
{
    const uint8_t *at = *p, *data;
    uint64_t n;
    if (!pb_read_varint(p, end, &n))
        truncated(e, "varint", at);
    if (n > (uint64_t)(end - *p))
        luaL_error(e->L, "un-finished bytes (len %d at offset %d)", (int)(n > INT32_MAX ? INT32_MAX : n),
                   (int)offset(e, *p));
    data = *p;
    *p += n;
    *len = (size_t)n;
    return data;
}

void dec_scalar(pb_env *e, const pb_field *f, const uint8_t **p, const uint8_t *end)
{
    lua_State *L = e->L;
    uint64_t v;
    double d;
    size_t len;
    const uint8_t *data;
    switch (f->ftype) {
    case PB_TDOUBLE:
    case PB_TFLOAT:
        if (!pb_read_real(p, end, f->ftype == PB_TDOUBLE, &d))
            truncated(e, value_form(f->ftype), *p);
        lua_pushnumber(L, d);
        return;
    case PB_TSTRING:
    case PB_TBYTES:
        data = need_bytes(e, p, end, &len);
        lua_pushlstring(L, (const char *)data, len);
        return;
    }
    if (!pb_read_integer(p, end, f->ftype, &v))
        truncated(e, value_form(f->ftype), *p);
    if (f->ftype == PB_TBOOL)
        lua_pushboolean(L, v != 0);
    else if (f->ftype == PB_TENUM) {
        pb_push_enum(e, f->type, (int64_t)v);
        if (e->ctx->opt.decode_hooks)
            apply_hook(e, f->type);
    } else if (pb_is_64bit(f->ftype))
        pb_push_int64(L, v, pb_is_unsigned(f->ftype), e->ctx->opt.int64_mode);
    else
        lua_pushinteger(L, (lua_Integer)v);
}

void dec_message(pb_env *e, uint32_t tid, const uint8_t *p, const uint8_t *end, int into, bool prefill);

int effective_mode(const pb_env *e, const pb_type *t)
{
    int mode = e->ctx->opt.default_mode;
    if (mode == PB_DEFAULTS_AUTO)
        mode = t->proto3 ? PB_DEFAULTS_COPY : PB_DEFAULTS_NONE;
    return mode;
}

/* Copies the defaults table at d into the table at t. The table's own __index (set for its use as a
 * metatable) is not a default. */
void copy_defaults(pb_env *e, int t, int d)
{
    lua_State *L = e->L;
    lua_pushnil(L);
    while (lua_next(L, d)) {
        if (lua_type(L, -1) == LUA_TTABLE && lua_rawequal(L, -1, d)) {
            lua_pop(L, 1);
            continue;
        }
        lua_pushvalue(L, -2);
        lua_insert(L, -2); /* key, key, value */
        lua_rawset(L, t);
    }
}

/* What a message table holds before its fields are read: the defaults (copied, or as its metatable) and
 * empty tables for repeated fields, by the options. */
void dec_prefill(pb_env *e, uint32_t tid, int t)
{
    lua_State *L = e->L;
    const pb_type *tp = pb_db_type(e->db, tid);
    int mode = effective_mode(e, tp);
    if (mode == PB_DEFAULTS_COPY || mode == PB_DEFAULTS_METATABLE) {
        pb_push_defaults(e, tid);
        if (mode == PB_DEFAULTS_COPY) {
            copy_defaults(e, t, lua_gettop(L));
            lua_pop(L, 1);
        } else {
            lua_setmetatable(L, t);
        }
    }
    if (!e->ctx->opt.default_array && !(mode != PB_DEFAULTS_NONE && tp->proto3))
        return;
    for (uint32_t k = 0; k < tp->nfield; k++) {
        const pb_field *f = pb_db_field(e->db, tp->field + k);
        if (!(f->flags & PB_F_REPEATED) || !pb_field_live(e, f))
            continue;
        /* A table of the caller's keeps the tables its fields hold, with their metatables. */
        if (e->into && lua_rawequal(L, t, e->into)) {
            pb_push_name(e, f);
            bool held = lua_rawget(L, t) == LUA_TTABLE;
            lua_pop(L, 1);
            if (held)
                continue;
        }
        pb_push_name(e, f);
        new_container(e, f);
        lua_rawset(L, t);
    }
}

/* decode_default_message: singular message fields the wire left out become messages decoded from
 * nothing; a type already being made up on this path (a recursive schema) stays out. */
void dec_default_messages(pb_env *e, uint32_t tid, int t)
{
    lua_State *L = e->L;
    const pb_type *tp = pb_db_type(e->db, tid);
    for (uint32_t k = 0; k < tp->nfield; k++) {
        const pb_field *f = pb_db_field(e->db, tp->field + k);
        bool member = f->oneof != PB_NONE && !(f->flags & PB_F_PRESENCE3);
        if (f->ftype != PB_TMESSAGE || (f->flags & PB_F_REPEATED) || member || !pb_field_live(e, f))
            continue;
        if (std::find(e->defaulting, e->defaulting + e->ndefault, f->type) != e->defaulting + e->ndefault ||
            e->ndefault == PB_MAX_DEPTH)
            continue;
        pb_push_name(e, f);
        if (lua_rawget(L, t) != LUA_TNIL) {
            lua_pop(L, 1);
            continue;
        }
        lua_pop(L, 1);
        pb_push_name(e, f);
        e->defaulting[e->ndefault++] = f->type;
        dec_message(e, f->type, nullptr, nullptr, 0, true);
        e->ndefault--;
        lua_rawset(L, t);
    }
}

[[noreturn]] void mismatch(pb_env *e, const pb_field *f, uint32_t wt, const uint8_t *at)
{
    luaL_error(e->L, "type mismatch for %sfield '%s' at offset %d, %s expected for type %s, got %s",
               (f->flags & PB_F_REPEATED) ? "repeated " : "", pb_field_name(e, f), (int)offset(e, at),
               wiretype_name((f->flags & PB_F_PACKED) ? (uint32_t)PB_WT_BYTES : pb_native_wiretype(f->ftype)),
               pb_ftype_name(f->ftype), wiretype_name(wt));
    abort();
}

/* Pushes the value of a message field read from bytes: merged into the table already at the field's
 * place when there is one (a message met twice on the wire), else a new one. */
void dec_submessage(pb_env *e, const pb_field *f, const uint8_t **p, const uint8_t *end, int existing)
{
    size_t len;
    const uint8_t *data = need_bytes(e, p, end, &len);
    bool merge = existing && lua_type(e->L, existing) == LUA_TTABLE;
    dec_message(e, f->type, data, data + len, merge ? existing : 0, !merge);
}

/* The container of a repeated or map field (made when the message has none) in m's slot. */
int dec_container(pb_env *e, const pb_field *f, Msg &m)
{
    lua_State *L = e->L;
    if (m.run == f)
        return m.slot;
    pb_push_name(e, f);
    if (lua_rawget(L, m.t) != LUA_TTABLE) {
        lua_pop(L, 1);
        new_container(e, f);
        pb_push_name(e, f);
        lua_pushvalue(L, -2); /* container, name, container */
        lua_rawset(L, m.t);
    }
    lua_replace(L, m.slot);
    m.run = f;
    m.n = (lua_Integer)lua_rawlen(L, m.slot);
    return m.slot;
}

const uint8_t *dec_repeated(pb_env *e, const pb_field *f, Msg &m, uint32_t wt, const uint8_t *p, const uint8_t *end,
                            const uint8_t *at)
{
    lua_State *L = e->L;
    int arr = dec_container(e, f, m);
    lua_Integer &n = m.n;
    if (wt == PB_WT_BYTES && packable(f->ftype)) {
        size_t len;
        const uint8_t *q = need_bytes(e, &p, end, &len), *qend = q + len;
        while (q < qend) {
            dec_scalar(e, f, &q, qend);
            lua_rawseti(L, arr, ++n);
        }
    } else if (wt != pb_native_wiretype(f->ftype)) {
        mismatch(e, f, wt, at);
    } else if (f->ftype == PB_TMESSAGE) {
        dec_submessage(e, f, &p, end, 0);
        lua_rawseti(L, arr, ++n);
    } else {
        dec_scalar(e, f, &p, end);
        lua_rawseti(L, arr, ++n);
    }
    return p;
}

/* One map entry: key and value as the entry type's fields 1 and 2, the zero value for one left out. */
const uint8_t *dec_map_entry(pb_env *e, const pb_field *f, Msg &m, uint32_t wt, const uint8_t *p, const uint8_t *end,
                             const uint8_t *at)
{
    lua_State *L = e->L;
    if (wt != PB_WT_BYTES)
        mismatch(e, f, wt, at);
    const pb_type *entry = pb_db_type(e->db, f->type);
    const pb_field *kf = pb_find_number(e->db, entry, PB_MAP_KEY), *vf = pb_find_number(e->db, entry, PB_MAP_VALUE);
    APP_ASSERT(entry->kind == PB_KIND_MAP && kf && vf);
    size_t len;
    const uint8_t *q = need_bytes(e, &p, end, &len), *qend = q + len;
    int map = dec_container(e, f, m);
    lua_pushnil(L);
    lua_pushnil(L);
    int key = lua_gettop(L) - 1, value = key + 1;
    while (q < qend) {
        const uint8_t *fat = q;
        uint64_t tag = read_tag(e, f->type, &q, qend);
        const pb_field *ef = (tag >> 3) == PB_MAP_KEY ? kf : (tag >> 3) == PB_MAP_VALUE ? vf : nullptr;
        if (!ef) {
            q = skip_unknown(e, f->type, tag, fat, q, qend);
            continue;
        }
        if ((uint32_t)(tag & 7) != pb_native_wiretype(ef->ftype))
            mismatch(e, ef, (uint32_t)(tag & 7), fat);
        if (ef->ftype == PB_TMESSAGE)
            dec_submessage(e, ef, &q, qend, value);
        else
            dec_scalar(e, ef, &q, qend);
        lua_replace(L, ef == kf ? key : value);
    }
    if (lua_isnil(L, key)) {
        pb_push_zero(e, kf);
        lua_replace(L, key);
    }
    if (lua_isnil(L, value)) {
        if (vf->ftype == PB_TMESSAGE) {
            dec_message(e, vf->type, nullptr, nullptr, 0, true);
        } else {
            pb_push_zero(e, vf);
        }
        lua_replace(L, value);
    }
    lua_rawset(L, map);
    return p;
}

/* A member of a oneof was read: it names the oneof's member, and the one named before, if another, goes
 * (the last member on the wire wins). */
void dec_oneof(pb_env *e, const pb_field *f, int t)
{
    lua_State *L = e->L;
    pb_push_oneof_name(e, f->oneof);
    pb_push_name(e, f);
    lua_pushvalue(L, -2); /* oneof, member, oneof */
    const pb_field *before = nullptr;
    /* oneof, member, the member named before */
    if (lua_rawget(L, t) == LUA_TSTRING && !lua_rawequal(L, -1, -2)) {
        size_t len;
        const char *name = lua_tolstring(L, -1, &len);
        before = pb_find_field(e->db, pb_db_type(e->db, f->owner), name, len);
    }
    if (before && before->oneof == f->oneof) {
        lua_pushnil(L);
        lua_rawset(L, t); /* t[before] = nil */
    } else {
        lua_pop(L, 1);
    }
    lua_rawset(L, t);
}

const uint8_t *dec_field(pb_env *e, const pb_field *f, Msg &m, uint32_t wt, const uint8_t *p, const uint8_t *end,
                         const uint8_t *at)
{
    lua_State *L = e->L;
    int t = m.t;
    if (f->flags & PB_F_MAP)
        return dec_map_entry(e, f, m, wt, p, end, at);
    if (f->flags & PB_F_REPEATED)
        return dec_repeated(e, f, m, wt, p, end, at);
    if (wt != pb_native_wiretype(f->ftype))
        mismatch(e, f, wt, at);
    pb_push_name(e, f);
    if (f->ftype == PB_TMESSAGE) {
        lua_pushvalue(L, -1);
        lua_rawget(L, t); /* name, the table already there */
        dec_submessage(e, f, &p, end, lua_gettop(L));
        lua_remove(L, -2); /* name, value */
    } else {
        dec_scalar(e, f, &p, end);
    }
    lua_rawset(L, t);
    if (f->oneof != PB_NONE)
        dec_oneof(e, f, t);
    return p;
}

/* Reads the fields of the message tid from [p, end) into the table at t. */
void dec_fields(pb_env *e, uint32_t tid, const uint8_t *p, const uint8_t *end, int t)
{
    lua_State *L = e->L;
    const pb_type *tp = pb_db_type(e->db, tid);
    lua_pushnil(L); /* t, the slot of Msg's current container */
    Msg m{t, t + 1, nullptr, 0};
    while (p < end) {
        const uint8_t *at = p;
        uint64_t tag = read_tag(e, tid, &p, end);
        const pb_field *f = pb_find_number(e->db, tp, (int64_t)(tag >> 3));
        if (f && pb_field_live(e, f))
            p = dec_field(e, f, m, (uint32_t)(tag & 7), p, end, at);
        else
            p = skip_unknown(e, tid, tag, at, p, end);
    }
    lua_settop(L, t);
}

/* Decodes the message tid from [p, end) into the table at into (0: a new one), after the defaults when
 * prefill, and pushes the result: the table or what its hook made of it. */
void dec_message(pb_env *e, uint32_t tid, const uint8_t *p, const uint8_t *end, int into, bool prefill)
{
    lua_State *L = e->L;
    pb_deeper(e);
    const pb_type *tp = pb_db_type(e->db, tid);
    if (into) {
        lua_pushvalue(L, into);
    } else {
        /* Room for every field up front: growing a table as it fills costs more than decoding. */
        int n = (int)(tp->nfield + tp->noneof);
        lua_createtable(L, 0, n > 64 ? 64 : effective_mode(e, tp) == PB_DEFAULTS_NONE && n > 16 ? 16 : n);
    }
    int t = lua_gettop(L);
    if (prefill)
        dec_prefill(e, tid, t);
    dec_fields(e, tid, p, end, t);
    if (e->ctx->opt.default_message)
        dec_default_messages(e, tid, t);
    apply_hook(e, tid);
    e->depth--;
}

/* The "*map" and "*array" metatables, when set, at stack indices of the call. */
int push_metatable(pb_env *e, int slot)
{
    if (lua_rawgeti(e->L, e->ctxuv, slot) == LUA_TTABLE)
        return lua_gettop(e->L);
    lua_pop(e->L, 1);
    return 0;
}

void decode_setup(pb_env *e, const uint8_t *data)
{
    e->base = data;
    e->mapmt = push_metatable(e, PB_CTX_MAPMT);
    e->arraymt = push_metatable(e, PB_CTX_ARRAYMT);
}

}  // namespace

void pb_decode(pb_env *e, uint32_t tid, const uint8_t *data, size_t len, int into)
{
    int top = lua_gettop(e->L);
    decode_setup(e, data);
    e->into = into;
    dec_message(e, tid, data, data + len, into, true);
    lua_copy(e->L, -1, top + 1);
    lua_settop(e->L, top + 1);
}

/* The fields the bytes left out come as decode would have them by default, whatever the option: a scalar
 * with its value in the defaults table (an explicit default, or proto3's zero value), a list or a map as an
 * empty table; the rest (a message, a oneof member, a proto3 optional field, a proto2 scalar without a
 * default, a field of a cleared type) as nil. */
int pb_decode_values(pb_env *e, uint32_t tid, const uint8_t *data, size_t len)
{
    lua_State *L = e->L;
    const pb_type *tp = pb_db_type(e->db, tid);
    int top = lua_gettop(L);
    decode_setup(e, data);
    pb_deeper(e);
    lua_createtable(L, 0, (int)tp->nfield);
    int t = lua_gettop(L);
    dec_fields(e, tid, data, data + len, t);
    e->depth--;
    pb_push_defaults(e, tid);
    int d = lua_gettop(L);
    luaL_checkstack(L, (int)tp->nfield, "too many fields to unpack");
    const uint32_t *sorted = pb_db_index(e->db, tp->sorted);
    for (uint32_t k = 0; k < tp->nfield; k++) {
        const pb_field *f = pb_db_field(e->db, sorted[k]);
        pb_push_name(e, f);
        if (lua_rawget(L, t) != LUA_TNIL || !pb_field_live(e, f))
            continue;
        lua_pop(L, 1);
        if (f->flags & PB_F_REPEATED) {
            new_container(e, f);
            continue;
        }
        pb_push_name(e, f);
        if (lua_rawget(L, d) == LUA_TTABLE && lua_rawequal(L, -1, d)) { /* the table's own __index */
            lua_pop(L, 1);
            lua_pushnil(L);
        }
    }
    lua_rotate(L, top + 1, (int)tp->nfield); /* the values, then what decode_setup, t and d took */
    lua_settop(L, top + (int)tp->nfield);
    return (int)tp->nfield;
}
