// Accepted sockets of socket.core and socket.unix come out of accept4 non-blocking and close-on-exec, and
// the fcntl pair the library runs after an accept is skipped only for that accept's own descriptor: every
// other socket still gets it. The accept keeps the library's results on every other path.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bare_lua.h"

#include <string>

#include "test_support.h"

extern "C" {
int luaopen_socket_core(lua_State *L);
int luaopen_socket_unix(lua_State *L);
int socket_accept(int *ps, int *pa, struct sockaddr *addr, socklen_t *len, void *tm);
int __real_socket_accept(int *ps, int *pa, struct sockaddr *addr, socklen_t *len, void *tm);
void socket_setnonblocking(int *ps);
}

namespace {

// LuaSocket's timeout record; a zero block makes a wait end at once.
struct lib_timeout {
    double block, total, start;
};

bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

int unix_listener(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    EXPECT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(s, 8), 0);
    return s;
}

int unix_connect(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    EXPECT_EQ(connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0) << strerror(errno);
    return s;
}

// Through Lua: accept on a Unix and a TCP server, each with a client of ours waiting; the accepted
// objects' descriptors carry both flags and still move data; fresh objects are non-blocking too, and an
// accept with nothing waiting, or on a closed server, answers as the library does.
TEST(AcceptFlags, AcceptedObjectsThroughLua)
{
    vt::TempDir d;
    lua_State *L = vt::bare_lua({{"socket.core", luaopen_socket_core}, {"socket.unix", luaopen_socket_unix}});
    ASSERT_NE(L, nullptr);
    const char *setup = "socket, unix = require('socket.core'), require('socket.unix')\n"
                        "us = unix.stream(); assert(us:bind(...)); assert(us:listen(4))\n"
                        "ts = socket.tcp4(); assert(ts:bind('127.0.0.1', 0)); assert(ts:listen(4))\n"
                        "local _, port = ts:getsockname()\n"
                        "return tonumber(port), us:getfd(), ts:getfd(), socket.tcp4():getfd(), unix.stream():getfd()";
    ASSERT_EQ(luaL_loadstring(L, setup), LUA_OK);
    std::string path = d / "s";
    lua_pushstring(L, path.c_str());
    ASSERT_EQ(lua_pcall(L, 1, 5, 0), LUA_OK) << lua_tostring(L, -1);
    int port = static_cast<int>(lua_tointeger(L, 1));
    for (int i = 2; i <= 5; i++)
        EXPECT_TRUE(nonblocking(static_cast<int>(lua_tointeger(L, i)))) << "fresh object " << i;
    lua_settop(L, 0);

    int uc = unix_connect(path);
    int tc = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(tc, reinterpret_cast<struct sockaddr *>(&in), sizeof(in)), 0) << strerror(errno);
    ASSERT_EQ(write(uc, "hello\n", 6), 6);
    ASSERT_EQ(write(tc, "there\n", 6), 6);

    const char *serve = "local a, b = assert(us:accept()), assert(ts:accept())\n"
                        "a:settimeout(2); b:settimeout(2)\n"
                        "local la, lb = a:receive(), b:receive()\n"
                        "us:settimeout(0.05)\n"
                        "local none, why = us:accept()\n"
                        "ts:close()\n"
                        "local gone, why2 = ts:accept()\n"
                        "return a:getfd(), b:getfd(), la, lb, tostring(none) .. ' ' .. why, "
                        "tostring(gone) .. ' ' .. why2";
    ASSERT_EQ(luaL_dostring(L, serve), LUA_OK) << lua_tostring(L, -1);
    const char *what[] = {"unix", "tcp"};
    for (int i = 0; i < 2; i++) {
        int fd = static_cast<int>(lua_tointeger(L, i + 1));
        EXPECT_TRUE(nonblocking(fd)) << what[i];
        EXPECT_TRUE(cloexec(fd)) << what[i];
    }
    EXPECT_STREQ(lua_tostring(L, 3), "hello");
    EXPECT_STREQ(lua_tostring(L, 4), "there");
    EXPECT_STREQ(lua_tostring(L, 5), "nil timeout");
    EXPECT_STREQ(lua_tostring(L, 6), "nil closed");
    close(uc);
    close(tc);
    lua_close(L);
}

// The library's own calls, one after another: the fcntl pair is spared only for the accepted socket's
// own variable, once; a socket made blocking behind the library's back, reached through another variable
// or after another socket's call, is made non-blocking again.
TEST(AcceptFlags, OtherSocketsStillGetTheirFcntl)
{
    vt::TempDir d;
    std::string path = d / "s";
    int srv = unix_listener(path);
    fcntl(srv, F_SETFL, O_NONBLOCK);
    lib_timeout tm = {0, -1, 0};
    int c1 = unix_connect(path), c2 = unix_connect(path);

    int a = -1;
    ASSERT_EQ(socket_accept(&srv, &a, nullptr, nullptr, &tm), 0);
    EXPECT_TRUE(nonblocking(a));
    EXPECT_TRUE(cloexec(a));
    int fresh = socket(AF_UNIX, SOCK_STREAM, 0);
    socket_setnonblocking(&fresh);  // another socket right after the accept
    EXPECT_TRUE(nonblocking(fresh));
    fcntl(a, F_SETFL, 0);
    socket_setnonblocking(&a);  // the note went with the call above
    EXPECT_TRUE(nonblocking(a));

    int b = -1;
    ASSERT_EQ(socket_accept(&srv, &b, nullptr, nullptr, &tm), 0);
    fcntl(b, F_SETFL, 0);
    int same_fd = b;
    socket_setnonblocking(&same_fd);  // the same number through another variable
    EXPECT_TRUE(nonblocking(b));
    fcntl(b, F_SETFL, 0);
    socket_setnonblocking(&b);  // and only once
    EXPECT_TRUE(nonblocking(b));

    for (int fd : {a, b, fresh, c1, c2})
        close(fd);
    close(srv);
}

// Where no socket comes out, the wrapped accept returns what the library's returns: timeout on an empty
// queue, closed for a closed server, the error number for a descriptor that is not a listening socket.
TEST(AcceptFlags, FailuresAsTheLibrary)
{
    vt::TempDir d;
    int srv = unix_listener(d / "s");
    fcntl(srv, F_SETFL, O_NONBLOCK);
    int closed = -1, file = open((d / "s").c_str(), O_PATH), stale = 1000;
    int unlistened = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const struct {
        const char *name;
        int *ps;
    } rows[] = {{"empty queue", &srv},
                {"closed", &closed},
                {"not a socket", &file},
                {"bad descriptor", &stale},
                {"not listening", &unlistened}};
    lib_timeout tm = {0, -1, 0};
    for (const auto &r : rows) {
        int a1 = -7, a2 = -7;
        int ours = socket_accept(r.ps, &a1, nullptr, nullptr, &tm);
        int theirs = __real_socket_accept(r.ps, &a2, nullptr, nullptr, &tm);
        EXPECT_EQ(ours, theirs) << r.name;
        EXPECT_NE(ours, 0) << r.name;
        EXPECT_EQ(a1, a2) << r.name;
    }
    close(file);
    close(unlistened);
    close(srv);
}

}  // namespace
