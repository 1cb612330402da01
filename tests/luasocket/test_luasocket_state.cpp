// socket.core and socket.unix in bare Lua states: our two changes ("bindtodevice", close-on-exec accepted
// sockets) come with our openers of the two modules, in the state they opened and in no other, and every
// answer of the library's own, its argument errors included, stays as the library gives it.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "bare_lua.h"
#include "lcmd_luasocket.h"
#include "test_support.h"

extern "C" {
int luaopen_socket_core(lua_State *L);
int luaopen_socket_unix(lua_State *L);
}

namespace {

// Both modules opened: adapt 0 by the library's openers, 1 by ours, 2 by ours and adapted once more (a
// wrapper over a wrapper).
lua_State *socket_state(int adapt)
{
    lua_State *L =
        adapt ? vt::bare_lua({{"socket.core", lcmd_luaopen_socket_core}, {"socket.unix", lcmd_luaopen_socket_unix}})
              : vt::bare_lua({{"socket.core", luaopen_socket_core}, {"socket.unix", luaopen_socket_unix}});
    if (adapt == 2)
        lcmd_luasocket_adapt(L);
    return L;
}

bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A Unix and a TCP server, each with a client of its own that has sent a line; both accepted and read;
// an accept with nothing waiting and one on a closed server; "bindtodevice" asked of a TCP client. The
// objects stay referenced (global keep) until the state is closed.
const char k_serve[] = "local socket, unix = require('socket.core'), require('socket.unix')\n"
                       "local us = unix.stream(); assert(us:bind(...)); assert(us:listen(4))\n"
                       "local ts = socket.tcp4(); assert(ts:bind('127.0.0.1', 0)); assert(ts:listen(4))\n"
                       "local _, port = ts:getsockname()\n"
                       "local uc = unix.stream(); assert(uc:connect(...))\n"
                       "local tc = socket.tcp4(); assert(tc:connect('127.0.0.1', tonumber(port)))\n"
                       "assert(uc:send('hello\\n')); assert(tc:send('there\\n'))\n"
                       "local a, b = assert(us:accept()), assert(ts:accept())\n"
                       "a:settimeout(2); b:settimeout(2)\n"
                       "local la, lb = a:receive(), b:receive()\n"
                       "us:settimeout(0.05)\n"
                       "local none, why = us:accept()\n"
                       "ts:close()\n"
                       "local gone, why2 = ts:accept()\n"
                       "local ok, dev = pcall(tc.getoption, tc, 'bindtodevice')\n"
                       "keep = {us, ts, uc, tc, a, b}\n"
                       "return a:getfd(), b:getfd(), la .. ' ' .. lb, tostring(none) .. ' ' .. why,\n"
                       "  tostring(gone) .. ' ' .. why2, tostring(ok) .. ' ' .. dev";

struct Served {
    int unix_fd = -1, tcp_fd = -1;
    std::string lines, empty_queue, closed, bindtodevice;
};

Served serve(lua_State *L, const std::string &path)
{
    Served s;
    EXPECT_EQ(luaL_loadstring(L, k_serve), LUA_OK);
    lua_pushstring(L, path.c_str());
    if (lua_pcall(L, 1, 6, 0) != LUA_OK) {
        ADD_FAILURE() << lua_tostring(L, -1);
        return s;
    }
    s.unix_fd = static_cast<int>(lua_tointeger(L, 1));
    s.tcp_fd = static_cast<int>(lua_tointeger(L, 2));
    s.lines = lua_tostring(L, 3);
    s.empty_queue = lua_tostring(L, 4);
    s.closed = lua_tostring(L, 5);
    s.bindtodevice = lua_tostring(L, 6);
    lua_settop(L, 0);
    return s;
}

// Two states in one process, one adapted (once, and twice over), one not: the changes are the adapted
// state's alone; the library's non-blocking sockets, data and results are the same in all of them.
TEST(LuaSocketState, ChangesArePerState)
{
    vt::TempDir d;
    for (int adapt : {1, 2, 0}) {
        SCOPED_TRACE("adapted " + std::to_string(adapt) + " times");
        lua_State *L = socket_state(adapt);
        Served s = serve(L, d / ("s" + std::to_string(adapt)));
        EXPECT_EQ(s.lines, "hello there");
        EXPECT_EQ(s.empty_queue, "nil timeout");
        EXPECT_EQ(s.closed, "nil closed");
        for (int fd : {s.unix_fd, s.tcp_fd}) {
            EXPECT_TRUE(nonblocking(fd));
            EXPECT_EQ(cloexec(fd), adapt > 0);
        }
        if (adapt)
            EXPECT_EQ(s.bindtodevice, "true ");
        else
            EXPECT_NE(s.bindtodevice.find("false bad argument #2 to '?' (unsupported option `bindtodevice')"),
                      std::string::npos)
                << s.bindtodevice;
        lua_close(L);
    }
}

// Calls the library refuses, each made as a script makes it (a method call inside a Lua function): the
// adapted state raises the very text of the bare library, argument number and method name included.
TEST(LuaSocketState, LibraryErrorsUnchanged)
{
    const char *const calls[] = {
        "t:setoption('BindToDevice', 'lo')",
        "t:getoption('bindtodevic')",
        "t:setoption('keepalive')",
        "t:setoption('linger', 5)",
        "t:setoption(nil, 1)",
        "u:setoption('bindtodevice', 'lo')",
        "u:getoption('bindtodevice')",
        "t.setoption(u, 'reuseaddr', true)",
        "t.setoption(d, 'bindtodevice', 'lo')",
        "d.getoption(t, 'bindtodevice')",
        "t.accept(t)",
        "s.accept(u)",
        "t:accept()",
    };
    const char *setup = "local socket, unix = require('socket.core'), require('socket.unix')\n"
                        "t, d, u = socket.tcp4(), socket.udp4(), unix.stream()\n"
                        "s = socket.tcp4(); assert(s:bind('127.0.0.1', 0)); assert(s:listen(1))\n"
                        "s:settimeout(0)";
    std::vector<std::string> texts[2];
    for (int adapt : {0, 1}) {
        lua_State *L = socket_state(adapt);
        ASSERT_EQ(luaL_dostring(L, setup), LUA_OK) << lua_tostring(L, -1);
        for (const char *call : calls) {
            std::string chunk = std::string("local ok, e = pcall(function() local r = ") + call +
                                " end)\nreturn tostring(ok) .. ' ' .. tostring(e)";
            ASSERT_EQ(luaL_dostring(L, chunk.c_str()), LUA_OK) << lua_tostring(L, -1);
            texts[adapt].push_back(lua_tostring(L, -1));
            lua_settop(L, 0);
        }
        lua_close(L);
    }
    for (size_t i = 0; i < std::size(calls); i++) {
        EXPECT_EQ(texts[1][i], texts[0][i]) << calls[i];
        EXPECT_EQ(texts[1][i].rfind("false ", 0), 0u) << calls[i] << ": " << texts[1][i];
    }
    // One of them, spelled out: what a script has always read.
    EXPECT_NE(texts[1][0].find("bad argument #1 to 'setoption' (unsupported option `BindToDevice')"), std::string::npos)
        << texts[1][0];
}

}  // namespace
