/* What decode and encode share: the per-call environment, hooks, the values of the schema's default
 * texts and the defaults tables made from them, and lua-protobuf's forms of 64-bit integers. */
#include "pb_codec.h"

#include <ctype.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lua5.3/lauxlib.h>

namespace {

bool parse_integer(const char *s, size_t n, bool is_unsigned, uint64_t *out)
{
    bool neg = n > 0 && s[0] == '-';
    size_t i = neg;
    if (i == n || (neg && is_unsigned))
        return false;
    uint64_t v = 0;
    for (; i < n; i++) {
        if (s[i] < '0' || s[i] > '9' || v > (UINT64_MAX - (uint64_t)(s[i] - '0')) / 10)
            return false;
        v = v * 10 + (uint64_t)(s[i] - '0');
    }
    if (!is_unsigned && v > (uint64_t)INT64_MAX + neg)
        return false;
    *out = neg ? (uint64_t)0 - v : v;
    return true;
}

bool integer_fits(uint8_t ftype, uint64_t v)
{
    int64_t s = (int64_t)v;
    switch (ftype) {
    case PB_TINT32:
    case PB_TSINT32:
    case PB_TSFIXED32: return s >= INT32_MIN && s <= INT32_MAX;
    case PB_TUINT32:
    case PB_TFIXED32: return v <= UINT32_MAX;
    default: return true;
    }
}

bool parse_float(const char *s, size_t n, double *out)
{
    if (n == 0 || strlen(s) != n)
        return false;
    if (strcmp(s, "inf") == 0 || strcmp(s, "-inf") == 0) {
        *out = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    if (strcmp(s, "nan") == 0) {
        *out = NAN;
        return true;
    }
    char *stop;
    *out = strtod(s, &stop);
    return stop == s + n;
}

char simple_escape(char c)
{
    switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case 'f': return '\f';
    case 'b': return '\b';
    case 'a': return '\a';
    case '\\':
    case '\'':
    case '"':
    case '?': return c;
    default: return 0;
    }
}

/* The bytes of a C-escaped default text (as descriptor.proto stores bytes defaults) into out (at most n
 * bytes); their count, or -1 when the text is not a valid escape. */
long unescape(const char *s, size_t n, char *out)
{
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] != '\\') {
            out[o++] = s[i];
            continue;
        }
        if (++i == n)
            return -1;
        char c = simple_escape(s[i]);
        if (c) {
            out[o++] = c;
        } else if (s[i] >= '0' && s[i] <= '7') {
            int v = s[i] - '0';
            for (int k = 1; k < 3 && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '7'; k++)
                v = v * 8 + (s[++i] - '0');
            out[o++] = (char)v;
        } else if (s[i] == 'x' && i + 1 < n && isxdigit((unsigned char)s[i + 1])) {
            int v = 0;
            for (int k = 0; k < 2 && i + 1 < n && isxdigit((unsigned char)s[i + 1]); k++) {
                char h = (char)tolower((unsigned char)s[++i]);
                v = v * 16 + (isdigit((unsigned char)h) ? h - '0' : h - 'a' + 10);
            }
            out[o++] = (char)v;
        } else {
            return -1;
        }
    }
    return (long)o;
}

/* An enum's number as lua-protobuf gives it: its 64 bits read as unsigned, so that under int64_as_string a
 * negative number is a "#" text (and "#18446744073709551615" comes back as it went in). */
void push_enum_number(pb_env *e, int64_t v) { pb_push_int64(e->L, (uint64_t)v, 1, e->ctx->opt.int64_mode); }

/* The value of an enum by which its number is known: of aliases, the one decode gives for the number (the
 * search cannot miss, value itself has it). */
const pb_field *enum_value(pb_env *e, uint32_t tid, const pb_field *value)
{
    const pb_field *known = pb_find_number(e->db, pb_db_type(e->db, tid), value->number);
    return known ? known : value;
}

/* Pushes the value of a field's default text; false (nothing pushed) when the text does not read as one. */
bool push_default_text(pb_env *e, const pb_field *f)
{
    lua_State *L = e->L;
    const char *s = pb_db_str(e->db, f->deflt);
    size_t n = f->deflt_len;
    uint64_t v;
    double d;
    switch (f->ftype) {
    case PB_TSTRING: lua_pushlstring(L, s, n); return true;
    case PB_TBYTES: {
        char *out = (char *)lua_newuserdata(L, n + 1);
        long len = unescape(s, n, out);
        if (len < 0) {
            lua_pop(L, 1);
            return false;
        }
        lua_pushlstring(L, out, (size_t)len);
        lua_remove(L, -2);
        return true;
    }
    case PB_TBOOL:
        if ((n == 4 && memcmp(s, "true", 4) == 0) || (n == 5 && memcmp(s, "false", 5) == 0)) {
            lua_pushboolean(L, n == 4);
            return true;
        }
        return false;
    case PB_TFLOAT:
    case PB_TDOUBLE:
        if (!parse_float(s, n, &d))
            return false;
        lua_pushnumber(L, d);
        return true;
    case PB_TENUM: {
        const pb_field *value = f->type == PB_NONE ? nullptr : pb_find_field(e->db, pb_db_type(e->db, f->type), s, n);
        if (!value)
            return false;
        if (e->ctx->opt.enum_as_value)
            push_enum_number(e, value->number);
        else
            pb_push_name(e, enum_value(e, f->type, value));
        return true;
    }
    default:
        if (!parse_integer(s, n, pb_is_unsigned(f->ftype), &v) || !integer_fits(f->ftype, v))
            return false;
        if (pb_is_64bit(f->ftype))
            pb_push_int64(L, v, pb_is_unsigned(f->ftype), e->ctx->opt.int64_mode);
        else
            lua_pushinteger(L, (lua_Integer)(int64_t)v);
        return true;
    }
}

/* Whether a field takes part in the defaults table: singular scalars outside oneofs. */
bool has_default_slot(const pb_field *f)
{
    return !(f->flags & (PB_F_REPEATED | PB_F_PRESENCE3)) && f->oneof == PB_NONE && f->ftype != PB_TMESSAGE;
}

/* The defaults table of a type from its schema: its own __index, as lua-protobuf makes it, so that it can
 * serve as a metatable as it is. */
void build_defaults(pb_env *e, const pb_type *t)
{
    lua_State *L = e->L;
    lua_createtable(L, 0, (int)t->nfield + 1);
    lua_pushliteral(L, "__index");
    lua_pushvalue(L, -2);
    lua_rawset(L, -3);
    for (uint32_t k = 0; k < t->nfield; k++) {
        const pb_field *f = pb_db_field(e->db, t->field + k);
        if (!has_default_slot(f))
            continue;
        bool pushed = f->deflt != PB_NONE && push_default_text(e, f);
        if (!pushed && t->proto3) {
            pb_push_zero(e, f);
            pushed = true;
        }
        if (pushed) {
            pb_push_name(e, f);
            lua_insert(L, -2); /* defaults, name, value */
            lua_rawset(L, -3);
        }
    }
}

}  // namespace

void pb_no_memory(lua_State *L)
{
    luaL_error(L, "not enough memory");
    abort();
}

void pb_deeper(pb_env *e)
{
    if (e->depth++ > PB_MAX_DEPTH)
        luaL_error(e->L, "message nesting too deep (more than %d sub-messages)", PB_MAX_DEPTH);
    luaL_checkstack(e->L, 12, "message nesting too deep");
}

/* Pushes what the context's table in slot holds for the type tid (nil when the table is not there) and
 * returns its Lua type. */
static int push_type_entry(pb_env *e, int slot, uint32_t tid)
{
    lua_State *L = e->L;
    if (lua_rawgeti(L, e->ctxuv, slot) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_pushnil(L);
        return LUA_TNIL;
    }
    const pb_type *t = pb_db_type(e->db, tid);
    lua_pushlstring(L, pb_db_str(e->db, t->name), t->name_len);
    int type = lua_rawget(L, -2);
    lua_remove(L, -2);
    return type;
}

int pb_push_hook(pb_env *e, int slot, uint32_t tid)
{
    if (push_type_entry(e, slot, tid) == LUA_TFUNCTION)
        return true;
    lua_pop(e->L, 1);
    return false;
}

void pb_push_enum(pb_env *e, uint32_t tid, int64_t v)
{
    if (!e->ctx->opt.enum_as_value && tid != PB_NONE) {
        const pb_field *value = pb_find_number(e->db, pb_db_type(e->db, tid), v);
        if (value) {
            pb_push_name(e, value);
            return;
        }
    }
    push_enum_number(e, v);
}

void pb_push_zero(pb_env *e, const pb_field *f)
{
    lua_State *L = e->L;
    switch (f->ftype) {
    case PB_TDOUBLE:
    case PB_TFLOAT: lua_pushnumber(L, 0.0); return;
    case PB_TBOOL: lua_pushboolean(L, 0); return;
    case PB_TSTRING:
    case PB_TBYTES: lua_pushliteral(L, ""); return;
    case PB_TENUM: {
        const pb_type *t = f->type == PB_NONE ? nullptr : pb_db_type(e->db, f->type);
        if (t && t->nfield > 0) {
            const pb_field *first = pb_db_field(e->db, t->field);
            if (e->ctx->opt.enum_as_value)
                push_enum_number(e, first->number);
            else
                pb_push_name(e, enum_value(e, f->type, first));
        } else {
            lua_pushinteger(L, 0);
        }
        return;
    }
    default: lua_pushinteger(L, 0);
    }
}

/* The registry key of the context: its address. */
static const char k_context_key = 0;

pb_ctx *pb_push_context(lua_State *L)
{
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &k_context_key) == LUA_TUSERDATA)
        return (pb_ctx *)lua_touserdata(L, -1);
    lua_pop(L, 1);
    pb_ctx *ctx = (pb_ctx *)lua_newuserdata(L, sizeof *ctx);
    memset(ctx, 0, sizeof *ctx);
    lua_createtable(L, PB_CTX_SLOTS, 0);
    lua_setuservalue(L, -2);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &k_context_key);
    return ctx;
}

int pb_push_slots(lua_State *L)
{
    pb_push_context(L);
    lua_getuservalue(L, -1);
    lua_remove(L, -2);
    return lua_gettop(L);
}

/* The slots of a database's user value: what the codec keeps per database. */
enum {
    DB_NAMES = 1,     /* the names table of pb_env */
    DB_CACHE = 2,     /* defaults tables by type id + 1 */
    DB_CACHE_GEN = 3, /* the context's generation they were made for */
    DB_SLOTS = 3
};

/* The names table: each field's (and enum value's) name, then each oneof's, as Lua strings. */
static void push_names(lua_State *L, const pb_db *db)
{
    lua_createtable(L, (int)(db->nfield + db->noneof), 0);
    for (uint32_t i = 0; i < db->nfield; i++) {
        const pb_field *f = pb_db_field(db, i);
        lua_pushlstring(L, pb_db_str(db, f->name), f->name_len);
        lua_rawseti(L, -2, i + 1);
    }
    for (uint32_t i = 0; i < db->noneof; i++) {
        const pb_oneof *o = pb_db_oneof(db, i);
        lua_pushlstring(L, pb_db_str(db, o->name), o->name_len);
        lua_rawseti(L, -2, db->nfield + i + 1);
    }
}

void pb_env_init(pb_env *e, lua_State *L, int db_idx)
{
    memset(e, 0, sizeof *e);
    e->L = L;
    e->db = (const pb_db *)lua_touserdata(L, db_idx);
    luaL_checkstack(L, 8, nullptr);
    e->ctx = pb_push_context(L);
    lua_getuservalue(L, -1);
    lua_remove(L, -2);
    e->ctxuv = lua_gettop(L);
    if (lua_getuservalue(L, db_idx) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_createtable(L, DB_SLOTS, 0);
        lua_pushvalue(L, -1);
        lua_setuservalue(L, db_idx);
    }
    int uv = lua_gettop(L);
    if (lua_rawgeti(L, uv, DB_NAMES) != LUA_TTABLE) {
        lua_pop(L, 1);
        push_names(L, e->db);
        lua_pushvalue(L, -1);
        lua_rawseti(L, uv, DB_NAMES);
    }
    e->names = lua_gettop(L);
    /* uv, names, generation[, cache] */
    if (lua_rawgeti(L, uv, DB_CACHE_GEN) != LUA_TNUMBER || lua_tointeger(L, -1) != e->ctx->gen ||
        lua_rawgeti(L, uv, DB_CACHE) != LUA_TTABLE) {
        lua_settop(L, e->names);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_rawseti(L, uv, DB_CACHE);
        lua_pushinteger(L, e->ctx->gen);
        lua_rawseti(L, uv, DB_CACHE_GEN);
    } else {
        lua_remove(L, -2);
    }
    e->cache = lua_gettop(L);
}

void pb_push_defaults(pb_env *e, uint32_t tid)
{
    lua_State *L = e->L;
    if (lua_rawgeti(L, e->cache, tid + 1) == LUA_TTABLE)
        return;
    lua_pop(L, 1);
    if (push_type_entry(e, PB_CTX_DEFAULTS, tid) != LUA_TTABLE) {
        lua_pop(L, 1);
        build_defaults(e, pb_db_type(e->db, tid));
    }
    if (e->ctx->opt.default_mode == PB_DEFAULTS_METATABLE) {
        lua_pushliteral(L, "__index");
        if (lua_rawget(L, -2) == LUA_TNIL) { /* defaults, its __index */
            lua_pushliteral(L, "__index");
            lua_pushvalue(L, -3);
            lua_rawset(L, -4); /* defaults.__index = defaults */
        }
        lua_pop(L, 1);
    }
    lua_pushvalue(L, -1);
    lua_rawseti(L, e->cache, tid + 1);
}

void pb_push_int64(lua_State *L, uint64_t v, int is_unsigned, int mode)
{
    int64_t s = (int64_t)v;
    bool small = is_unsigned ? v <= UINT32_MAX : (s >= INT32_MIN && s <= (int64_t)UINT32_MAX);
    if (mode == PB_INT64_NUMBER || small) {
        lua_pushinteger(L, (lua_Integer)v);
        return;
    }
    bool neg = !is_unsigned && s < 0;
    uint64_t mag = neg ? (uint64_t)0 - v : v;
    char buf[32];
    if (mode == PB_INT64_HEX)
        snprintf(buf, sizeof buf, "#%s0x%" PRIX64, neg ? "-" : "", mag);
    else
        snprintf(buf, sizeof buf, "#%s%" PRIu64, neg ? "-" : "", mag);
    lua_pushstring(L, buf);
}

/* "#"-texts: an optional sign, then decimal digits or 0x and hexadecimal ones; the magnitude must fit 64
 * bits (a negative one 2^63). */
static int parse_hash_number(const char *s, size_t n, int64_t *out)
{
    size_t i = 1;
    bool neg = i < n && s[i] == '-';
    i += neg || (i < n && s[i] == '+');
    int base = 10;
    if (n - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == n)
        return 0;
    uint64_t v = 0;
    for (; i < n; i++) {
        int d = isdigit((unsigned char)s[i])                  ? s[i] - '0'
                : base == 16 && isxdigit((unsigned char)s[i]) ? tolower((unsigned char)s[i]) - 'a' + 10
                                                              : -1;
        if (d < 0 || v > (UINT64_MAX - (uint64_t)d) / (uint64_t)base)
            return 0;
        v = v * (uint64_t)base + (uint64_t)d;
    }
    if (neg && v > (uint64_t)INT64_MAX + 1)
        return 0;
    *out = (int64_t)(neg ? (uint64_t)0 - v : v);
    return 1;
}

int pb_to_int64(lua_State *L, int idx, int64_t *out)
{
    int ok;
    switch (lua_type(L, idx)) {
    case LUA_TNUMBER: {
        lua_Integer v = lua_tointegerx(L, idx, &ok);
        if (ok)
            *out = v;
        return ok;
    }
    case LUA_TSTRING: {
        size_t n;
        const char *s = lua_tolstring(L, idx, &n);
        if (n > 0 && s[0] == '#')
            return parse_hash_number(s, n, out);
        if (lua_stringtonumber(L, s) != n + 1)
            return 0;
        lua_Integer v = lua_tointegerx(L, -1, &ok);
        lua_pop(L, 1);
        if (ok)
            *out = v;
        return ok;
    }
    default: return 0;
    }
}

int pb_to_uint64_text(lua_State *L, int idx, uint64_t *out)
{
    size_t n;
    if (lua_type(L, idx) != LUA_TSTRING)
        return 0;
    const char *s = lua_tolstring(L, idx, &n);
    return parse_integer(s, n, true, out);
}
