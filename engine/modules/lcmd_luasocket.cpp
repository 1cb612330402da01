// Our two changes to Debian's LuaSocket, made per state through the objects' methods as socket.core and
// socket.unix are opened (every other call goes to the library's own method):
//   - TCP and UDP objects know the option "bindtodevice" in setoption and getoption; the Unix-domain
//     objects keep the library's "unsupported option";
//   - a socket returned by accept (TCP and Unix-domain servers) is close-on-exec, so that a program that
//     a script starts does not keep the engine's connections open.
#include "lcmd_luasocket.h"

#include <fcntl.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>

#include "lcmd_aux.h"

namespace {

// The library's class names (the registry keys of their metatables), per group of objects.
const char *const k_tcp_classes[] = {"tcp{master}", "tcp{client}", "tcp{server}", nullptr};
const char *const k_udp_classes[] = {"udp{connected}", "udp{unconnected}", nullptr};

bool is_one_of(lua_State *L, int idx, const char *const *classes)
{
    for (; *classes; classes++)
        if (luaL_testudata(L, idx, *classes))
            return true;
    return false;
}

// "bindtodevice" asked of an object of the group; anything else is the library's (its own errors included).
bool is_bindtodevice(lua_State *L, const char *const *classes)
{
    return lua_type(L, 2) == LUA_TSTRING && strcmp(lua_tostring(L, 2), "bindtodevice") == 0 && is_one_of(L, 1, classes);
}

// The object's descriptor through its own getfd method; -1 when closed.
int object_fd(lua_State *L, int idx)
{
    if (!lcmd_call_method(L, idx, "getfd", 1))
        return -1;
    int fd = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    return fd;
}

// The kernel cuts a longer name to IFNAMSIZ - 1 bytes, or at a NUL, and would bind to whatever interface
// the cut name is: such a name is refused as a failed call instead. The empty name removes a binding.
int set_bindtodevice(lua_State *L)
{
    size_t len;
    const char *name = luaL_checklstring(L, 3, &len);
    int fd = object_fd(L, 1);
    if (len >= IFNAMSIZ || !lcmd_checktext(L, 3, nullptr) ||
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(len + 1)) < 0) {
        lua_pushnil(L);
        lua_pushstring(L, "setsockopt failed");
        return 2;
    }
    lua_pushnumber(L, 1);
    return 1;
}

int get_bindtodevice(lua_State *L)
{
    char name[IFNAMSIZ];
    socklen_t len = sizeof name;
    if (getsockopt(object_fd(L, 1), SOL_SOCKET, SO_BINDTODEVICE, name, &len) < 0) {
        lua_pushnil(L);
        lua_pushstring(L, "getsockopt failed");
        return 2;
    }
    lua_pushlstring(L, name, strnlen(name, len < sizeof name ? len : sizeof name));
    return 1;
}

int tcp_setoption(lua_State *L)
{
    return is_bindtodevice(L, k_tcp_classes) ? set_bindtodevice(L) : lcmd_call_original(L);
}

int tcp_getoption(lua_State *L)
{
    return is_bindtodevice(L, k_tcp_classes) ? get_bindtodevice(L) : lcmd_call_original(L);
}

int udp_setoption(lua_State *L)
{
    return is_bindtodevice(L, k_udp_classes) ? set_bindtodevice(L) : lcmd_call_original(L);
}

int udp_getoption(lua_State *L)
{
    return is_bindtodevice(L, k_udp_classes) ? get_bindtodevice(L) : lcmd_call_original(L);
}

// The library's accept, then close-on-exec on the new object's descriptor. The library's own results
// (nil and its error text) pass unchanged.
int accept_cloexec(lua_State *L)
{
    int n = lcmd_call_original(L);
    int first = lua_gettop(L) - n + 1;
    if (n > 0 && lua_type(L, first) == LUA_TUSERDATA) {
        int fd = object_fd(L, first);
        if (fd >= 0)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return n;
}

// The changes to the classes of each library module; a class the state lacks is left alone.
void adapt_core(lua_State *L)
{
    for (const char *const *c = k_tcp_classes; *c; c++) {
        lcmd_wrap_method(L, *c, "setoption", tcp_setoption);
        lcmd_wrap_method(L, *c, "getoption", tcp_getoption);
    }
    for (const char *const *c = k_udp_classes; *c; c++) {
        lcmd_wrap_method(L, *c, "setoption", udp_setoption);
        lcmd_wrap_method(L, *c, "getoption", udp_getoption);
    }
    lcmd_wrap_method(L, "tcp{server}", "accept", accept_cloexec);
}

void adapt_unix(lua_State *L) { lcmd_wrap_method(L, "unixstream{server}", "accept", accept_cloexec); }

}  // namespace

extern "C" {
int luaopen_socket_core(lua_State *L);
int luaopen_socket_unix(lua_State *L);
}

extern "C" int lcmd_luaopen_socket_core(lua_State *L)
{
    int n = luaopen_socket_core(L);
    adapt_core(L);
    return n;
}

extern "C" int lcmd_luaopen_socket_unix(lua_State *L)
{
    int n = luaopen_socket_unix(L);
    adapt_unix(L);
    return n;
}

extern "C" void lcmd_luasocket_adapt(lua_State *L)
{
    adapt_core(L);
    adapt_unix(L);
}
