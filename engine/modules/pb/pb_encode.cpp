/* The encoder: a Lua table walked by its type's fields, in number order, into an encoder's buffer. Keys
 * that are no field are ignored; with encode_order map entries are sorted by their bytes too. */
#include <math.h>
#include <string.h>

#include <algorithm>

#include <lua5.3/lauxlib.h>

#include "pb_codec.h"

namespace {

pb_buf *room(pb_env *e, size_t n) { return pb_room(e->L, &e->enc->buf, n); }

[[noreturn]] void bad_value(pb_env *e, const pb_field *f, int idx, const char *expected)
{
    luaL_error(e->L, "bad value for field '%s' (%s expected, got %s)", pb_field_name(e, f), expected,
               luaL_typename(e->L, idx));
    abort();
}

int64_t check_integer(pb_env *e, const pb_field *f, int idx)
{
    int64_t v;
    if (!pb_to_int64(e->L, idx, &v)) {
        uint64_t u;
        if (!(pb_is_unsigned(f->ftype) && pb_is_64bit(f->ftype) && pb_to_uint64_text(e->L, idx, &u)))
            bad_value(e, f, idx, lua_type(e->L, idx) == LUA_TNUMBER ? "integral number" : "number/'#number'");
        v = (int64_t)u;
    }
    /* Unsigned types take negative values as their bit patterns (uint64 has to, in Lua's integers). */
    bool fits =
        pb_is_64bit(f->ftype) || (v >= INT32_MIN && v <= (pb_is_unsigned(f->ftype) ? (int64_t)UINT32_MAX : INT32_MAX));
    if (!fits)
        luaL_error(e->L, "bad value for field '%s' (%I out of range of %s)", pb_field_name(e, f), (lua_Integer)v,
                   pb_ftype_name(f->ftype));
    return v;
}

double check_number(pb_env *e, const pb_field *f, int idx)
{
    int ok;
    double d = lua_tonumberx(e->L, idx, &ok);
    if (!ok)
        bad_value(e, f, idx, "number");
    return d;
}

int32_t check_enum(pb_env *e, const pb_field *f, int idx)
{
    lua_State *L = e->L;
    if (lua_type(L, idx) == LUA_TSTRING) {
        size_t len;
        const char *s = lua_tolstring(L, idx, &len);
        const pb_field *value = f->type == PB_NONE ? nullptr : pb_find_field(e->db, pb_db_type(e->db, f->type), s, len);
        if (value)
            return value->number;
        int64_t v;
        if (!pb_to_int64(L, idx, &v))
            luaL_error(L, "bad value for field '%s' (unknown enum value '%s')", pb_field_name(e, f), s);
        return (int32_t)v;
    }
    int64_t v;
    if (!pb_to_int64(L, idx, &v))
        bad_value(e, f, idx, "enum name or number");
    if (v < INT32_MIN || v > INT32_MAX)
        luaL_error(L, "bad value for field '%s' (%I does not fit 32 bits)", pb_field_name(e, f), (lua_Integer)v);
    return (int32_t)v;
}

/* Writes the scalar at idx as the field's type (no tag); false when it is the zero value and zero values
 * are to be left out (then nothing is written). */
bool enc_scalar(pb_env *e, const pb_field *f, int idx, bool skip_zero)
{
    lua_State *L = e->L;
    pb_buf *b;
    switch (f->ftype) {
    case PB_TDOUBLE:
    case PB_TFLOAT: {
        double d = check_number(e, f, idx);
        if (skip_zero && d == 0.0 && !signbit(d))
            return false;
        pb_put_real(room(e, 8), d, f->ftype == PB_TDOUBLE);
        return true;
    }
    case PB_TBOOL: {
        if (lua_type(L, idx) != LUA_TBOOLEAN)
            bad_value(e, f, idx, "boolean");
        int v = lua_toboolean(L, idx);
        if (skip_zero && !v)
            return false;
        pb_put_varint(room(e, 1), (uint64_t)v);
        return true;
    }
    case PB_TSTRING:
    case PB_TBYTES: {
        size_t len;
        if (lua_type(L, idx) != LUA_TSTRING)
            bad_value(e, f, idx, "string");
        const char *s = lua_tolstring(L, idx, &len);
        if (skip_zero && len == 0)
            return false;
        b = room(e, len + 10);
        pb_put_varint(b, len);
        pb_put_bytes(b, s, len);
        return true;
    }
    default: break;
    }
    int64_t v = f->ftype == PB_TENUM ? check_enum(e, f, idx) : check_integer(e, f, idx);
    if (skip_zero && v == 0)
        return false;
    pb_put_integer(room(e, 10), f->ftype, v);
    return true;
}

void put_tag(pb_env *e, int32_t number, uint32_t wt) { pb_put_varint(room(e, 5), (uint64_t)number << 3 | wt); }

/* Starts a length-delimited value: one byte is kept for its length. Returns where its bytes start. */
size_t open_length(pb_env *e)
{
    pb_buf *b = room(e, 1);
    b->len++;
    return b->len;
}

void close_length(pb_env *e, size_t start) { pb_put_length_before(room(e, 9), start); }

/* The value to encode for a message or enum field: the value at idx, or what its encode hook returns
 * (pushed). */
int enc_hooked(pb_env *e, uint32_t tid, int idx)
{
    if (!e->ctx->opt.encode_hooks || tid == PB_NONE || !pb_push_hook(e, PB_CTX_ENCHOOKS, tid))
        return idx;
    lua_pushvalue(e->L, idx);
    lua_call(e->L, 1, 1);
    if (lua_isnil(e->L, -1)) {
        lua_pop(e->L, 1);
        return idx;
    }
    return lua_gettop(e->L);
}

void enc_message(pb_env *e, uint32_t tid, int idx);

/* Writes one value of a field (tag included); a zero scalar is left out when skip_zero. */
void enc_value(pb_env *e, const pb_field *f, int idx, bool skip_zero)
{
    lua_State *L = e->L;
    int top = lua_gettop(L);
    if (f->ftype == PB_TMESSAGE || f->ftype == PB_TENUM)
        idx = enc_hooked(e, f->type, idx);
    if (f->ftype == PB_TMESSAGE) {
        if (lua_type(L, idx) != LUA_TTABLE)
            bad_value(e, f, idx, "table");
        put_tag(e, f->number, PB_WT_BYTES);
        size_t start = open_length(e);
        enc_message(e, f->type, idx);
        close_length(e, start);
    } else {
        size_t mark = e->enc->buf.len;
        put_tag(e, f->number, pb_native_wiretype(f->ftype));
        if (!enc_scalar(e, f, idx, skip_zero))
            e->enc->buf.len = mark;
    }
    lua_settop(L, top);
}

void enc_repeated(pb_env *e, const pb_field *f, int idx)
{
    lua_State *L = e->L;
    if (lua_type(L, idx) != LUA_TTABLE)
        bad_value(e, f, idx, "table");
    if (!(f->flags & PB_F_PACKED)) {
        for (lua_Integer i = 1; lua_rawgeti(L, idx, i) != LUA_TNIL; i++) {
            enc_value(e, f, lua_gettop(L), false);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return;
    }
    size_t mark = e->enc->buf.len;
    put_tag(e, f->number, PB_WT_BYTES);
    size_t start = open_length(e);
    lua_Integer i = 1;
    for (; lua_rawgeti(L, idx, i) != LUA_TNIL; i++) {
        int top = lua_gettop(L);
        int v = f->ftype == PB_TENUM ? enc_hooked(e, f->type, top) : top;
        enc_scalar(e, f, v, false);
        lua_settop(L, top - 1);
    }
    lua_pop(L, 1);
    /* An empty packed list is written (an empty record) so that it comes back as {}; in proto3 only with
     * encode_default_values, since there an absent list decodes as {} anyway and protoc writes nothing. */
    if (i == 1 && !e->ctx->opt.encode_defaults && pb_db_type(e->db, f->owner)->proto3)
        e->enc->buf.len = mark;
    else
        close_length(e, start);
}

/* encode_order: the map entries written from first on are put in the order of their bytes. */
void sort_entries(pb_env *e, size_t first)
{
    pb_encoder *enc = e->enc;
    size_t n = enc->nspan - first;
    pb_span *s = enc->spans + first;
    if (n < 2)
        return;
    size_t from = s[0].start, to = s[n - 1].end;
    const char *data = enc->buf.data;
    std::sort(s, s + n, [data](const pb_span &a, const pb_span &b) {
        size_t la = a.end - a.start, lb = b.end - b.start;
        int c = memcmp(data + a.start, data + b.start, la < lb ? la : lb);
        return c < 0 || (c == 0 && la < lb);
    });
    pb_buf *scratch = &enc->scratch;
    scratch->len = 0;
    pb_room(e->L, scratch, to - from);
    for (size_t k = 0; k < n; k++)
        pb_put_bytes(scratch, data + s[k].start, s[k].end - s[k].start);
    memcpy(enc->buf.data + from, scratch->data, to - from);
}

void note_span(pb_env *e, size_t start, size_t end)
{
    pb_encoder *enc = e->enc;
    if (enc->nspan == enc->capspan) {
        size_t cap = enc->capspan ? enc->capspan * 2 : 16;
        pb_span *spans = (pb_span *)realloc(enc->spans, cap * sizeof *spans);
        if (!spans)
            pb_no_memory(e->L);
        enc->spans = spans;
        enc->capspan = cap;
    }
    enc->spans[enc->nspan++] = pb_span{start, end};
}

void enc_map(pb_env *e, const pb_field *f, int idx)
{
    lua_State *L = e->L;
    if (lua_type(L, idx) != LUA_TTABLE)
        bad_value(e, f, idx, "table");
    const pb_type *entry = pb_db_type(e->db, f->type);
    const pb_field *kf = pb_find_number(e->db, entry, PB_MAP_KEY), *vf = pb_find_number(e->db, entry, PB_MAP_VALUE);
    APP_ASSERT(entry->kind == PB_KIND_MAP && kf && vf);
    bool order = e->ctx->opt.encode_order;
    size_t first = e->enc->nspan;
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        size_t at = e->enc->buf.len;
        put_tag(e, f->number, PB_WT_BYTES);
        size_t start = open_length(e);
        int top = lua_gettop(L);
        lua_pushvalue(L, top - 1); /* a copy: the key itself must stay as next left it */
        enc_value(e, kf, top + 1, false);
        enc_value(e, vf, top, false);
        lua_settop(L, top - 1);
        close_length(e, start);
        if (order)
            note_span(e, at, e->enc->buf.len);
    }
    if (order) {
        sort_entries(e, first);
        e->enc->nspan = first;
    }
}

void enc_field(pb_env *e, const pb_field *f, int idx)
{
    if (f->flags & PB_F_MAP)
        enc_map(e, f, idx);
    else if (f->flags & PB_F_REPEATED)
        enc_repeated(e, f, idx);
    else
        enc_value(e, f, idx, (f->flags & PB_F_IMPLICIT) && !e->ctx->opt.encode_defaults);
}

/* The fields go in number order, whatever order the table's keys are in: the same table always gives
 * the same bytes, those protoc writes (map entries aside, sorted only for encode_order). */
void enc_message(pb_env *e, uint32_t tid, int idx)
{
    lua_State *L = e->L;
    pb_deeper(e);
    const pb_type *t = pb_db_type(e->db, tid);
    const uint32_t *sorted = pb_db_index(e->db, t->sorted);
    for (uint32_t k = 0; k < t->nfield; k++) {
        const pb_field *f = pb_db_field(e->db, sorted[k]);
        if (!pb_field_live(e, f))
            continue;
        pb_push_name(e, f);
        if (lua_rawget(L, idx) != LUA_TNIL)
            enc_field(e, f, lua_gettop(L));
        lua_pop(L, 1);
    }
    e->depth--;
}

void encoder_free(pb_encoder *enc)
{
    free(enc->buf.data);
    free(enc->scratch.data);
    free(enc->spans);
    memset(enc, 0, sizeof *enc);
}

int encoder_gc(lua_State *L)
{
    encoder_free((pb_encoder *)lua_touserdata(L, 1));
    return 0;
}

/* An encoder keeps at most this much memory between calls. */
const size_t k_keep_bytes = 64 * 1024;

}  // namespace

void pb_encode(pb_env *e, uint32_t tid, int idx)
{
    int top = lua_gettop(e->L);
    idx = enc_hooked(e, tid, idx);
    if (lua_type(e->L, idx) != LUA_TTABLE)
        luaL_error(e->L, "bad value for message '%s' (table expected, got %s)", pb_type_name(e, tid),
                   luaL_typename(e->L, idx));
    enc_message(e, tid, idx);
    lua_settop(e->L, top);
}

void pb_encode_values(pb_env *e, uint32_t tid, int first, int n)
{
    const pb_type *t = pb_db_type(e->db, tid);
    const uint32_t *sorted = pb_db_index(e->db, t->sorted);
    for (uint32_t k = 0; k < t->nfield && (int)k < n; k++) {
        const pb_field *f = pb_db_field(e->db, sorted[k]);
        if (pb_field_live(e, f) && !lua_isnil(e->L, first + (int)k))
            enc_field(e, f, first + (int)k);
    }
}

pb_encoder *pb_encoder_take(lua_State *L, int ctxuv)
{
    if (lua_rawgeti(L, ctxuv, PB_CTX_ENCODER) == LUA_TUSERDATA) {
        lua_pushnil(L);
        lua_rawseti(L, ctxuv, PB_CTX_ENCODER);
        pb_encoder *enc = (pb_encoder *)lua_touserdata(L, -1);
        enc->buf.len = 0;
        enc->nspan = 0;
        return enc;
    }
    lua_pop(L, 1);
    pb_encoder *enc = (pb_encoder *)lua_newuserdata(L, sizeof(pb_encoder));
    memset(enc, 0, sizeof *enc);
    if (luaL_newmetatable(L, PB_ENCODER_CLASS)) {
        lua_pushcfunction(L, encoder_gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    return enc;
}

void pb_encoder_done(lua_State *L, int ctxuv, int idx)
{
    pb_encoder *enc = (pb_encoder *)lua_touserdata(L, idx);
    if (enc->buf.cap > k_keep_bytes || enc->scratch.cap > k_keep_bytes)
        encoder_free(enc);
    lua_pushvalue(L, idx);
    lua_rawseti(L, ctxuv, PB_CTX_ENCODER);
}
