// LuaSocket's waits on a worker's state, made raw waits: a cancel of the worker acts inside them (the
// worker's other cancellation points, and why it runs with cancellation disabled otherwise:
// engine/host/lcmd_worker_life.cpp). The program hands lcmd_luasocket_rawwaits to the host, which runs it
// on every worker state before the bundle's chunk; the main state and the other roles keep the library's
// functions as they are.
#include <errno.h>
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <math.h>
#include <stdint.h>
#include <sys/time.h>

#include <initializer_list>

#include "lcmd_aux.h"
#include "lcmd_frame.h"
#include "lcmd_luasocket.h"

// Waits that hold nothing in C (sleep, select, a stream's receive and send): the library's function runs
// with cancellation enabled and the collector stopped, so that no finaliser (which may close a file, itself
// a cancellation point) runs inside the window; a protected call gives both back when it raises. Inside a
// finaliser, where the collector is off, or when the script stopped the collector, the library's function
// runs as it is: the cancel then acts after it.
static int rawwait_call(lua_State *L)
{
    if (!lua_gc(L, LUA_GCISRUNNING, 0))
        return lcmd_call_original(L);
    int n = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_gc(L, LUA_GCSTOP, 0);
    int cs = lcmd_rawwait_begin();
    int rc = lua_pcall(L, n, LUA_MULTRET, 0);
    lcmd_rawwait_end(cs);
    lua_gc(L, LUA_GCRESTART, 0);
    if (rc != LUA_OK)
        return lua_error(L);
    return lua_gettop(L);
}

// The argument checks that the library would make first, made here, so that their errors name the
// function the script called (a protected call hides that name from the library).
static int rawwait_sleep(lua_State *L)
{
    luaL_checknumber(L, 1);
    return rawwait_call(L);
}

static int rawwait_method(lua_State *L)
{
    if (!lua_getmetatable(L, 1))
        return lcmd_call_original(L); /* no object: the library's "bad self" */
    lua_pop(L, 1);
    return rawwait_call(L);
}

// Waits until fd is readable, at most secs seconds (below 0: no limit), from one budget across the
// retries after a signal; 0 when the time ran out. A wait is capped at what poll takes, some 24 days.
static int wait_readable(int fd, double secs)
{
    struct timeval tv, *ptv = nullptr;
    if (secs >= 0) {
        auto us = static_cast<int64_t>(ceil(fmin(secs, 2147483.647) * 1e6));
        tv.tv_sec = static_cast<time_t>(us / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
        ptv = &tv;
    }
    for (;;) {
        int cs = lcmd_rawwait_begin();
        int rc = local_sock_wait(fd, 1, ptv);
        lcmd_rawwait_end(cs);
        if (rc >= 0)
            return rc;
        if (errno != EINTR)
            return 1; /* the library's own call reports the failure */
    }
}

// The timeouts of objects whose class has no gettimeout (LuaSocket's Unix streams), kept by their
// settimeout (wrapped by timeout_call) in a table of the registry with weak keys: object -> {block, total}.
static const char k_timeouts[] = "lcmd.socket.timeouts";

static void push_timeouts(lua_State *L)
{
    if (lua_getfield(L, LUA_REGISTRYINDEX, k_timeouts) == LUA_TTABLE)
        return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, k_timeouts);
}

// settimeout(t [, mode]) as the library reads it: t, or -1 when absent; mode "b" (per operation) unless it
// starts with 'r' or 't' (the total). Noted once the library has accepted the call.
static int timeout_call(lua_State *L)
{
    int n = lua_gettop(L);
    lua_Number t = lua_isnumber(L, 2) ? lua_tonumber(L, 2) : -1;
    const char *mode = lua_isstring(L, 3) ? lua_tostring(L, 3) : "b";
    int slot = (mode[0] == 'r' || mode[0] == 't') ? 2 : 1;
    lua_pushvalue(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_rotate(L, 1, 2); /* object, original, the arguments */
    lua_call(L, n, LUA_MULTRET);
    int nres = lua_gettop(L) - 1;
    push_timeouts(L);
    lua_pushvalue(L, 1);
    if (lua_rawget(L, -2) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_createtable(L, 2, 0);
        lua_pushnumber(L, -1);
        lua_rawseti(L, -2, 1);
        lua_pushnumber(L, -1);
        lua_rawseti(L, -2, 2);
        lua_pushvalue(L, 1);
        lua_pushvalue(L, -2);
        lua_rawset(L, -4);
    }
    lua_pushnumber(L, t);
    lua_rawseti(L, -2, slot);
    lua_pop(L, 2);
    return nres;
}

// The object's per-operation and total timeouts (-1: none), from its gettimeout or as noted by timeout_call.
static void object_timeouts(lua_State *L, double *block, double *total)
{
    *block = *total = -1;
    if (lcmd_call_method(L, 1, "gettimeout", 2)) {
        *block = lua_isnumber(L, -2) ? lua_tonumber(L, -2) : -1;
        *total = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1;
        lua_pop(L, 2);
        return;
    }
    push_timeouts(L);
    lua_pushvalue(L, 1);
    if (lua_rawget(L, -2) == LUA_TTABLE) {
        lua_rawgeti(L, -1, 1);
        lua_rawgeti(L, -2, 2);
        *block = lua_isnumber(L, -2) ? lua_tonumber(L, -2) : -1;
        *total = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1;
        lua_pop(L, 2);
    }
    lua_pop(L, 2);
}

// accept, and a datagram's receive: the call hands out a new descriptor or holds a buffer of its own, so
// only the wait for readability, within the object's timeout, is a raw wait; the library's call then runs
// with cancellation disabled and finds its socket ready. An object whose descriptor cannot be read goes
// straight to the library.
static int readable_call(lua_State *L)
{
    int fd = -1;
    if (lcmd_call_method(L, 1, "getfd", 1)) {
        fd = lua_isnumber(L, -1) ? static_cast<int>(lua_tonumber(L, -1)) : -1;
        lua_pop(L, 1);
    }
    double block = -1, total = -1;
    if (fd >= 0)
        object_timeouts(L, &block, &total);
    double secs = block;
    if (total >= 0 && (secs < 0 || total < secs))
        secs = total;
    // Inside a finaliser (the collector is then off) the library waits itself: no cancel acts in a __gc.
    if (fd >= 0 && secs != 0 && lua_gc(L, LUA_GCISRUNNING, 0) && wait_readable(fd, secs) == 0) {
        lua_pushnil(L);
        lua_pushliteral(L, "timeout");
        return 2;
    }
    return lcmd_call_original(L);
}

// Not wrapped, so a cancel acts after them: connect and sendto, which hold the resolved address list
// across their waits.
static const struct {
    const char *cls, *method;
    lua_CFunction fn;
} k_socket_waits[] = {
    {"tcp{client}", "receive", rawwait_method},
    {"tcp{client}", "send", rawwait_method},
    {"tcp{server}", "accept", readable_call},
    {"udp{connected}", "receive", readable_call},
    {"udp{unconnected}", "receive", readable_call},
    {"udp{unconnected}", "receivefrom", readable_call},
    {"unixstream{client}", "receive", rawwait_method},
    {"unixstream{client}", "send", rawwait_method},
    {"unixstream{server}", "accept", readable_call},
    {"unixdgram{connected}", "receive", readable_call},
    {"unixdgram{unconnected}", "receive", readable_call},
    {"unixdgram{unconnected}", "receivefrom", readable_call},
};

// The socket functions and methods of the worker's state, and the settimeout of the classes without a
// gettimeout.
extern "C" void lcmd_luasocket_rawwaits(lua_State *L)
{
    lcmd_wrap_function(L, "socket.core", "sleep", rawwait_sleep);
    lcmd_wrap_function(L, "socket.core", "select", rawwait_call);
    for (const auto &w : k_socket_waits)
        lcmd_wrap_method(L, w.cls, w.method, w.fn);
    int top = lua_gettop(L);
    for (const char *cls : {"unixstream{master}", "unixstream{client}", "unixstream{server}"}) {
        luaL_getmetatable(L, cls);
        int has_get = lua_istable(L, -1) && lua_getfield(L, -1, "__index") == LUA_TTABLE &&
                      lua_getfield(L, -1, "gettimeout") != LUA_TNIL;
        lua_settop(L, top);
        if (!has_get)
            lcmd_wrap_method(L, cls, "settimeout", timeout_call);
    }
}
