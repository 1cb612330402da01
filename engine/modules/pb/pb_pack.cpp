/* pb.tohex, pb.fromhex and pb.result: the byte helpers of the module's table. */
#include "pb_pack.h"

#include <ctype.h>
#include <string.h>

#include <lua5.3/lauxlib.h>

namespace {

/* string.sub's reading of i and j for the bytes of s: the 0-based start and the count. */
void byte_range(lua_State *L, int idx, size_t len, size_t *start, size_t *count)
{
    // Without arguments i is 1 and j is -1, so the whole string is taken.
    lua_Integer i = luaL_optinteger(L, idx, 1), j = luaL_optinteger(L, idx + 1, -1);
    lua_Integer n = (lua_Integer)len;
    // Negative positions count from the end: with len 5, i = -2 and j = -1 become 4 and 5, so
    // start is 3 and count is 2. Positions before the first byte clamp to 1 for i and 0 for j.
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
    // Digits in either case are accepted; any other character gives -1.
    c = tolower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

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
        // One space goes between bytes and none after the last, so "AB" gives "41 42".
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
    // The high digit of a byte still waiting for its low digit, or -1 when none is waiting.
    int high = -1;
    for (size_t k = 0; k < len; k++) {
        // Whitespace is skipped anywhere, even between a byte's two digits, so "4 1" gives "A".
        if (isspace((unsigned char)s[k]))
            continue;
        int d = hex_digit((unsigned char)s[k]);
        // The reported position is the 1-based offset in the input, with whitespace counted.
        if (d < 0)
            return luaL_error(L, "bad argument #1 to 'fromhex' (invalid hex digit at %d)", (int)k + 1);
        if (high < 0) {
            high = d;
        } else {
            luaL_addchar(&b, (char)(high << 4 | d));
            high = -1;
        }
    }
    // A leftover digit without its pair is an error and is not padded.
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
    // Takes the same range tohex reads, as raw bytes.
    lua_pushlstring(L, s + start, count);
    return 1;
}
