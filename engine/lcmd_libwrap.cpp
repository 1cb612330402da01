/* Our changes to Debian's unmodified library modules, applied with the linker's --wrap (the options
 * are set on lcmd_aux in engine/CMakeLists.txt, so every binary that links the Lua archives gets them):
 *
 *   cjson: a JSON number written without a decimal point decodes to a Lua integer. The decoder parses
 *   every number with fpconv_strtod and pushes it with lua_pushnumber right away (no Lua call in between),
 *   or raises a parse error naming the token. So fpconv_strtod notes, per thread, what it parsed; the next
 *   lua_pushnumber of exactly that value pushes the integer instead, and the decoder's parse error names
 *   such a token T_INTEGER. Either consumes the note, so it never outlives the token.
 *
 *   socket.core: TCP and UDP objects know the option "bindtodevice". Their setoption/getoption methods
 *   call opt_meth_setoption/opt_meth_getoption with their option table; the wrappers answer
 *   "bindtodevice" for those classes and pass every other name and every other class (the Unix-domain
 *   objects of socket.unix) to the library, which keeps its "unsupported option" error.
 *
 * and two that change no result, only what a request costs:
 *
 *   cjson: the encoder formats every number with snprintf("%.14g"); an integral value short enough to
 *   print without an exponent is written digit by digit instead, the same bytes.
 *
 *   socket.core and socket.unix: an accepted socket is made non-blocking and close-on-exec by accept4
 *   itself, and the fcntl pair the library runs on it right after is skipped.
 *
 * These functions run inside Lua calls: plain C storage only (Lua errors are longjmps). */
#include <errno.h>
#include <math.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

typedef int *p_socket; /* LuaSocket's t_socket is an int descriptor */

extern "C" {
double __real_fpconv_strtod(const char *nptr, char **endptr);
void __real_lua_pushnumber(lua_State *L, lua_Number n);
int __real_opt_meth_setoption(lua_State *L, void *opt, p_socket ps);
int __real_opt_meth_getoption(lua_State *L, void *opt, p_socket ps);
int __real_fpconv_g_fmt(char *str, double num, int precision);
int __real_socket_accept(p_socket ps, p_socket pa, struct sockaddr *addr, socklen_t *len, void *tm);
void __real_socket_setnonblocking(p_socket ps);
int socket_waitfd(p_socket ps, int sw, void *tm);

double __wrap_fpconv_strtod(const char *nptr, char **endptr);
void __wrap_lua_pushnumber(lua_State *L, lua_Number n);
int __wrap_luaL_error(lua_State *L, const char *fmt, ...);
int __wrap_opt_meth_setoption(lua_State *L, void *opt, p_socket ps);
int __wrap_opt_meth_getoption(lua_State *L, void *opt, p_socket ps);
int __wrap_fpconv_g_fmt(char *str, double num, int precision);
int __wrap_socket_accept(p_socket ps, p_socket pa, struct sockaddr *addr, socklen_t *len, void *tm);
void __wrap_socket_setnonblocking(p_socket ps);
}

/* ---- cjson: integers ---- */

typedef struct {
    int pending;  /* a number token was parsed and is not yet pushed or reported */
    int integral; /* its parsed text holds no decimal point */
    lua_Number value;
} lcmd_json_number_t;

static thread_local lcmd_json_number_t t_json_number;

/* The format of the decoder's parse errors; the token name is its second %s. */
static const char k_json_parse_error[] = "Expected %s but found %s at character %d";

double __wrap_fpconv_strtod(const char *nptr, char **endptr)
{
    double v = __real_fpconv_strtod(nptr, endptr);
    lcmd_json_number_t *n = &t_json_number;
    n->pending = *endptr != nptr;
    n->integral = n->pending && memchr(nptr, '.', static_cast<size_t>(*endptr - nptr)) == nullptr;
    n->value = v;
    return v;
}

/* Truncation toward zero where the double has a 64-bit integer; the minimum integer where it has none
 * (at or above 2^63, below -2^63, infinite, not a number). A bare cast would be undefined there. */
static lua_Integer lcmd_json_integer(double d)
{
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<lua_Integer>(d);
    return LUA_MININTEGER;
}

void __wrap_lua_pushnumber(lua_State *L, lua_Number n)
{
    lcmd_json_number_t *t = &t_json_number;
    if (__builtin_expect(t->pending, 0)) {
        t->pending = 0;
        /* the same bits: a NaN token compares unequal to itself */
        if (t->integral && memcmp(&n, &t->value, sizeof n) == 0) {
            lua_pushinteger(L, lcmd_json_integer(n));
            return;
        }
    }
    __real_lua_pushnumber(L, n);
}

/* luaL_error as lauxlib has it, with the decoder's parse error naming an integer token T_INTEGER. */
int __wrap_luaL_error(lua_State *L, const char *fmt, ...)
{
    lcmd_json_number_t *t = &t_json_number;
    int integral = t->pending && t->integral;
    t->pending = 0;
    va_list ap;
    va_start(ap, fmt);
    luaL_where(L, 1);
    if (integral && strcmp(fmt, k_json_parse_error) == 0) {
        const char *expected = va_arg(ap, const char *);
        const char *found = va_arg(ap, const char *);
        int at = va_arg(ap, int);
        if (strcmp(found, "T_NUMBER") == 0)
            found = "T_INTEGER";
        lua_pushfstring(L, k_json_parse_error, expected, found, at);
    } else {
        lua_pushvfstring(L, fmt, ap);
    }
    va_end(ap);
    lua_concat(L, 2);
    return lua_error(L);
}

/* ---- socket.core: "bindtodevice" ---- */

static const char *const k_inet_classes[] = {
    "tcp{master}", "tcp{client}", "tcp{server}", "udp{connected}", "udp{unconnected}",
};

static int lcmd_is_bindtodevice(lua_State *L)
{
    if (lua_type(L, 2) != LUA_TSTRING || strcmp(lua_tostring(L, 2), "bindtodevice") != 0)
        return 0;
    for (const char *cls : k_inet_classes)
        if (luaL_testudata(L, 1, cls))
            return 1;
    return 0;
}

/* The kernel cuts a longer name to IFNAMSIZ - 1 bytes, or at a NUL, and would bind to whatever interface
 * the cut name is: such a name is refused as a failed call instead. The empty name removes a binding. */
static int opt_set_bindtodevice(lua_State *L, p_socket ps)
{
    size_t len;
    const char *name = luaL_checklstring(L, 3, &len);
    if (len >= IFNAMSIZ || strlen(name) != len ||
        setsockopt(*ps, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(len + 1)) < 0) {
        lua_pushnil(L);
        lua_pushstring(L, "setsockopt failed");
        return 2;
    }
    lua_pushnumber(L, 1);
    return 1;
}

static int opt_get_bindtodevice(lua_State *L, p_socket ps)
{
    char name[IFNAMSIZ];
    socklen_t len = sizeof name;
    if (getsockopt(*ps, SOL_SOCKET, SO_BINDTODEVICE, name, &len) < 0) {
        lua_pushnil(L);
        lua_pushstring(L, "getsockopt failed");
        return 2;
    }
    lua_pushlstring(L, name, strnlen(name, len < sizeof name ? len : sizeof name));
    return 1;
}

int __wrap_opt_meth_setoption(lua_State *L, void *opt, p_socket ps)
{
    if (lcmd_is_bindtodevice(L))
        return opt_set_bindtodevice(L, ps);
    return __real_opt_meth_setoption(L, opt, ps);
}

int __wrap_opt_meth_getoption(lua_State *L, void *opt, p_socket ps)
{
    if (lcmd_is_bindtodevice(L))
        return opt_get_bindtodevice(L, ps);
    return __real_opt_meth_getoption(L, opt, ps);
}

/* ---- cjson: integral numbers without snprintf ---- */

/* The library's precisions: 1 to 14 significant digits (it refuses others itself). */
static const double k_pow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14};

/* "%.Ng" prints an integral value below 10^N as its plain digits (with "-" for negatives and for -0):
 * the exponent form starts at 10^N, and no rounding happens while the digits fit. Everything else,
 * the non-finite values included (the comparison is false for NaN), goes to the library. */
int __wrap_fpconv_g_fmt(char *str, double num, int precision)
{
    if (precision >= 1 && precision < static_cast<int>(sizeof k_pow10 / sizeof k_pow10[0])) {
        double a = fabs(num);
        if (a < k_pow10[precision]) {
            uint64_t i = static_cast<uint64_t>(a);
            if (static_cast<double>(i) == a) {
                char digits[16];
                int n = 0;
                do {
                    digits[n++] = static_cast<char>('0' + i % 10);
                    i /= 10;
                } while (i != 0);
                int len = 0;
                if (signbit(num))
                    str[len++] = '-';
                while (n > 0)
                    str[len++] = digits[--n];
                str[len] = '\0';
                return len;
            }
        }
    }
    return __real_fpconv_g_fmt(str, num, precision);
}

/* ---- socket.core, socket.unix: accepted sockets ---- */

/* The library's codes (usocket.c, poll build): success, closed server; wait for reading. */
enum { LCMD_IO_DONE = 0, LCMD_IO_CLOSED = -2, LCMD_WAITFD_R = 1 };

/* The variable and the descriptor that the last accept of this thread filled, until the library's next call
 * to socket_setnonblocking (which follows every accept of both modules), or null. */
typedef struct {
    p_socket var;
    int fd;
} lcmd_accepted_t;

static thread_local lcmd_accepted_t t_accepted;

/* socket_accept as the library has it (retry on EINTR, wait on EAGAIN and ECONNABORTED within the
 * object's timeout), with the flags given to accept4. */
int __wrap_socket_accept(p_socket ps, p_socket pa, struct sockaddr *addr, socklen_t *len, void *tm)
{
    t_accepted.var = nullptr;
    if (*ps == -1)
        return LCMD_IO_CLOSED;
    for (;;) {
        *pa = accept4(*ps, addr, len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (*pa != -1) {
            t_accepted.var = pa;
            t_accepted.fd = *pa;
            return LCMD_IO_DONE;
        }
        int err = errno;
        if (err == EINTR)
            continue;
        if (err != EAGAIN && err != ECONNABORTED)
            return err;
        err = socket_waitfd(ps, LCMD_WAITFD_R, tm);
        if (err != LCMD_IO_DONE)
            return err;
    }
}

/* The accept methods call this with the same local variable right after socket_accept. Only a GC step
 * can run in between (the new object is allocated), and whatever it runs makes calls of its own, which
 * take the note, through other variables; it cannot have closed a descriptor that nothing holds yet. So
 * the first call after an accept, on that variable and that number, finds the socket accept4 made
 * non-blocking; every other call takes the library's fcntl pair. */
void __wrap_socket_setnonblocking(p_socket ps)
{
    lcmd_accepted_t a = t_accepted;
    t_accepted.var = nullptr;
    if (a.var == ps && *ps == a.fd)
        return;
    __real_socket_setnonblocking(ps);
}
