/* pb.pack, pb.unpack and the hex and range helpers: the wire format by hand, one format letter per value.
 *
 *   v varint   d fixed32   q fixed64   s length-delimited bytes   c raw bytes (unpack: count argument)
 *   b bool     f float     F double    i int32   j sint32   u uint32   x fixed32   y sfixed32
 *   I int64    J sint64    U uint64    X fixed64   Y sfixed64
 *   pack only:   ( ) a length-delimited group of values;  # the bytes from a 1-based position on
 *                become length-delimited
 *   unpack only: @ the 1-based position;  * set it;  + move it */
#include "pb_pack.h"

#include <ctype.h>
#include <string.h>

#include <lua5.3/lauxlib.h>

#include "pb_codec.h"

namespace {

/* Groups nest at most this deep in one pack format. */
const int k_max_groups = 32;

/* The field type whose wire form each value letter writes and reads; raw: unpack gives the 64 bits as
 * a plain integer, whatever the int64 option. */
const struct {
    char letter;
    uint8_t ftype;
    bool raw;
} k_letters[] = {
    {'v', PB_TINT64, true},   {'d', PB_TFIXED32, false}, {'q', PB_TFIXED64, true},   {'b', PB_TBOOL, false},
    {'f', PB_TFLOAT, false},  {'F', PB_TDOUBLE, false},  {'i', PB_TINT32, false},    {'j', PB_TSINT32, false},
    {'u', PB_TUINT32, false}, {'x', PB_TFIXED32, false}, {'y', PB_TSFIXED32, false}, {'I', PB_TINT64, false},
    {'J', PB_TSINT64, false}, {'U', PB_TUINT64, false},  {'X', PB_TFIXED64, false},  {'Y', PB_TSFIXED64, false},
};

/* The field type of a value letter, or 0 when it is none. */
uint8_t letter_type(char letter, bool *raw)
{
    for (const auto &row : k_letters) {
        if (row.letter == letter) {
            *raw = row.raw;
            return row.ftype;
        }
    }
    return 0;
}

struct Packer {
    lua_State *L;
    pb_encoder *enc;
    int arg;   /* the next value argument */
    int nargs; /* the last one */
};

/* The next value argument's index; raises when the arguments are used up. */
int next_arg(Packer &pk)
{
    if (pk.arg > pk.nargs)
        luaL_error(pk.L, "bad argument #%d to 'pack' (value expected)", pk.arg);
    return pk.arg++;
}

pb_buf *room(Packer &pk, size_t n) { return pb_room(pk.L, &pk.enc->buf, n); }

int64_t arg_integer(Packer &pk, char letter)
{
    int64_t v;
    int arg = next_arg(pk);
    if (!pb_to_int64(pk.L, arg, &v))
        luaL_error(pk.L, "bad argument #%d to 'pack' (integer expected for format '%c', got %s)", arg, letter,
                   luaL_typename(pk.L, arg));
    return v;
}

double arg_number(Packer &pk, char letter)
{
    int ok, arg = next_arg(pk);
    double d = lua_tonumberx(pk.L, arg, &ok);
    if (!ok)
        luaL_error(pk.L, "bad argument #%d to 'pack' (number expected for format '%c', got %s)", arg, letter,
                   luaL_typename(pk.L, arg));
    return d;
}

void put_bytes(Packer &pk, bool with_length)
{
    size_t len;
    int arg = next_arg(pk);
    if (lua_type(pk.L, arg) != LUA_TSTRING && lua_type(pk.L, arg) != LUA_TNUMBER)
        luaL_error(pk.L, "bad argument #%d to 'pack' (string expected, got %s)", arg, luaL_typename(pk.L, arg));
    const char *s = lua_tolstring(pk.L, arg, &len);
    pb_buf *b = room(pk, len + 10);
    if (with_length)
        pb_put_varint(b, len);
    pb_put_bytes(b, s, len);
}

/* One value letter; false when the letter is none. */
bool pack_value(Packer &pk, char letter)
{
    if (letter == 's' || letter == 'c') {
        put_bytes(pk, letter == 's');
        return true;
    }
    bool raw;
    uint8_t ftype = letter_type(letter, &raw);
    switch (ftype) {
    case 0: return false;
    case PB_TFLOAT:
    case PB_TDOUBLE: {
        double d = arg_number(pk, letter);
        pb_put_real(room(pk, 8), d, ftype == PB_TDOUBLE);
        return true;
    }
    case PB_TBOOL: pb_put_varint(room(pk, 1), lua_toboolean(pk.L, next_arg(pk))); return true;
    default: {
        int64_t v = arg_integer(pk, letter);
        pb_put_integer(room(pk, 10), ftype, v);
        return true;
    }
    }
}

/* '#': the bytes from the 1-based position given on become one length-delimited value. */
void pack_length_from(Packer &pk)
{
    int arg = pk.arg;
    int64_t pos = arg_integer(pk, '#');
    pb_buf *b = &pk.enc->buf;
    if (pos < 1 || (uint64_t)pos > b->len + 1)
        luaL_error(pk.L, "bad argument #%d to 'pack' (position %I out of range)", arg, (lua_Integer)pos);
    size_t start = (size_t)pos - 1, n = b->len - start, size = pb_varint_size(n);
    b = room(pk, size);
    memmove(b->data + start + size, b->data + start, n);
    size_t keep = b->len + size;
    b->len = start;
    pb_put_varint(b, n);
    b->len = keep;
}

/* ---- unpack ---- */

struct Unpacker {
    lua_State *L;
    const uint8_t *base, *p, *end;
    int arg;   /* the next extra argument (for * + c) */
    int nargs; /* the last one: the values pushed lie above it */
    int mode;
};

[[noreturn]] void short_data(Unpacker &u, char letter)
{
    luaL_error(u.L, "not enough data for format '%c' at offset %d", letter, (int)(u.p - u.base) + 1);
    abort();
}

lua_Integer arg_position(Unpacker &u)
{
    int ok, arg = u.arg++;
    lua_Integer v = arg <= u.nargs ? lua_tointegerx(u.L, arg, &ok) : (ok = 0);
    if (!ok)
        luaL_error(u.L, "bad argument #%d to 'unpack' (integer expected, got %s)", arg, luaL_typename(u.L, arg));
    return v;
}

void move_to(Unpacker &u, lua_Integer pos)
{
    if (pos < 1 || pos - 1 > u.end - u.base)
        luaL_error(u.L, "bad argument #%d to 'unpack' (position %I out of range)", u.arg - 1, pos);
    u.p = u.base + pos - 1;
}

/* Pushes the value of one letter; false when the letter is none. */
bool unpack_value(Unpacker &u, char letter)
{
    lua_State *L = u.L;
    const uint8_t *data;
    size_t len;
    switch (letter) {
    case '@': lua_pushinteger(L, u.p - u.base + 1); return true;
    case '*': move_to(u, arg_position(u)); return true;
    case '+': move_to(u, (u.p - u.base + 1) + arg_position(u)); return true;
    case 'c': {
        lua_Integer n = arg_position(u);
        if (n < 0 || n > u.end - u.p)
            short_data(u, letter);
        lua_pushlstring(L, (const char *)u.p, (size_t)n);
        u.p += n;
        return true;
    }
    case 's':
        if (!pb_read_bytes(&u.p, u.end, &data, &len))
            short_data(u, letter);
        lua_pushlstring(L, (const char *)data, len);
        return true;
    }
    bool raw;
    uint8_t ftype = letter_type(letter, &raw);
    uint64_t v;
    double d;
    switch (ftype) {
    case 0: return false;
    case PB_TFLOAT:
    case PB_TDOUBLE:
        if (!pb_read_real(&u.p, u.end, ftype == PB_TDOUBLE, &d))
            short_data(u, letter);
        lua_pushnumber(L, d);
        return true;
    }
    if (!pb_read_integer(&u.p, u.end, ftype, &v))
        short_data(u, letter);
    if (ftype == PB_TBOOL)
        lua_pushboolean(L, v != 0);
    else if (pb_is_64bit(ftype) && !raw)
        pb_push_int64(L, v, pb_is_unsigned(ftype), u.mode);
    else
        lua_pushinteger(L, (lua_Integer)v);
    return true;
}

/* string.sub's reading of i and j for the bytes of s: the 0-based start and the count. */
void byte_range(lua_State *L, int idx, size_t len, size_t *start, size_t *count)
{
    lua_Integer i = luaL_optinteger(L, idx, 1), j = luaL_optinteger(L, idx + 1, -1);
    lua_Integer n = (lua_Integer)len;
    if (i < 0)
        i = i < -n ? 1 : n + i + 1;
    else if (i == 0)
        i = 1;
    if (j < 0)
        j = j < -n ? 0 : n + j + 1;
    else if (j > n)
        j = n;
    *start = i > j ? 0 : (size_t)i - 1;
    *count = i > j ? 0 : (size_t)(j - i + 1);
}

int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = tolower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

int pb_lua_pack(lua_State *L)
{
    size_t flen;
    const char *fmt = luaL_checklstring(L, 1, &flen);
    int nargs = lua_gettop(L);
    pb_push_slots(L);
    Packer pk{L, pb_encoder_take(L, nargs + 1), 2, nargs};
    size_t opens[k_max_groups];
    int nopen = 0;
    for (size_t k = 0; k < flen; k++) {
        char c = fmt[k];
        if (isspace((unsigned char)c))
            continue;
        if (c == '(') {
            if (nopen == k_max_groups)
                luaL_error(L, "bad argument #1 to 'pack' (groups nest too deep)");
            room(pk, 1)->len++;
            opens[nopen++] = pk.enc->buf.len;
        } else if (c == ')') {
            if (nopen == 0)
                luaL_error(L, "bad argument #1 to 'pack' (unmatched ')')");
            pb_put_length_before(room(pk, 9), opens[--nopen]);
        } else if (c == '#') {
            pack_length_from(pk);
        } else if (!pack_value(pk, c)) {
            luaL_error(L, "bad argument #1 to 'pack' (invalid format '%c')", c);
        }
    }
    if (nopen)
        luaL_error(L, "bad argument #1 to 'pack' (unmatched '(')");
    lua_pushlstring(L, pk.enc->buf.data, pk.enc->buf.len);
    pb_encoder_done(L, nargs + 1, nargs + 2);
    return 1;
}

int pb_lua_unpack(lua_State *L)
{
    size_t len, flen;
    const char *data = luaL_checklstring(L, 1, &len);
    const char *fmt = luaL_checklstring(L, 2, &flen);
    int nargs = lua_gettop(L), n = 0;
    int mode = pb_push_context(L)->opt.int64_mode;
    lua_pop(L, 1);
    Unpacker u{L, (const uint8_t *)data, (const uint8_t *)data, (const uint8_t *)data + len, 3, nargs, mode};
    for (size_t k = 0; k < flen; k++) {
        char c = fmt[k];
        if (isspace((unsigned char)c))
            continue;
        luaL_checkstack(L, 2, "too many results to unpack");
        int top = lua_gettop(L);
        if (!unpack_value(u, c))
            luaL_error(L, "bad argument #2 to 'unpack' (invalid format '%c')", c);
        n += lua_gettop(L) - top;
    }
    return n;
}

int pb_lua_tohex(lua_State *L)
{
    size_t len, start, count;
    const char *s = luaL_checklstring(L, 1, &len);
    byte_range(L, 2, len, &start, &count);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (size_t k = 0; k < count; k++) {
        static const char digits[] = "0123456789ABCDEF";
        unsigned char c = (unsigned char)s[start + k];
        char out[3] = {digits[c >> 4], digits[c & 15], ' '};
        luaL_addlstring(&b, out, k + 1 < count ? 3 : 2);
    }
    luaL_pushresult(&b);
    return 1;
}

int pb_lua_fromhex(lua_State *L)
{
    size_t len;
    const char *s = luaL_checklstring(L, 1, &len);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    int high = -1;
    for (size_t k = 0; k < len; k++) {
        if (isspace((unsigned char)s[k]))
            continue;
        int d = hex_digit((unsigned char)s[k]);
        if (d < 0)
            return luaL_error(L, "bad argument #1 to 'fromhex' (invalid hex digit at %d)", (int)k + 1);
        if (high < 0) {
            high = d;
        } else {
            luaL_addchar(&b, (char)(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0)
        return luaL_error(L, "bad argument #1 to 'fromhex' (odd number of hex digits)");
    luaL_pushresult(&b);
    return 1;
}

int pb_lua_result(lua_State *L)
{
    size_t len, start, count;
    const char *s = luaL_checklstring(L, 1, &len);
    byte_range(L, 2, len, &start, &count);
    lua_pushlstring(L, s + start, count);
    return 1;
}
