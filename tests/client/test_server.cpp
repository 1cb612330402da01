/*
 * Serves client tests over a Unix stream socket. The constructor unlinks and binds the path and
 * listens, with a queue of 0 and no thread for NO_ACCEPT. A thread in serve polls the listening
 * socket and a stop pipe, and passes each accepted connection to handle, which acts according to
 * mode. Request texts are stored under a mutex so that requests() can copy them from the test
 * thread. Held connections stay open until the destructor stops the thread, joins it and closes
 * them.
 */
#include "test_server.h"

#include <poll.h>
#include <stdexcept>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "lcmd_frame.h"

namespace vt {

TestServer::TestServer(const std::string &p, Mode m, std::string r) : path(p), mode(m), reply(std::move(r))
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // A path of the full width is bound without its NUL, as Linux allows, so a test can stand a server
    // exactly where a client must refuse to go.
    if (path.size() > sizeof(addr.sun_path))
        throw std::runtime_error("test server path too long: " + path);
    memcpy(addr.sun_path, path.c_str(), path.size());
    // Removes a leftover file at the path so that bind does not fail on it.
    unlink(path.c_str());
    lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0 || bind(lfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0 ||
        listen(lfd, mode == NO_ACCEPT ? 0 : 64) < 0 || pipe(stop_pipe) < 0)
        throw std::runtime_error("test server cannot listen on " + path + ": " + strerror(errno));
    if (mode != NO_ACCEPT)
        th = std::thread([this] { serve(); });
}

TestServer::~TestServer()
{
    // The byte wakes the poll in serve. A failed write is ignored.
    if (write(stop_pipe[1], "x", 1) < 0) {
    }
    // Joining first means the thread can no longer add to held while it is being closed.
    if (th.joinable())
        th.join();
    for (int fd : held)
        close(fd);
    close(lfd);
    close(stop_pipe[0]);
    close(stop_pipe[1]);
    unlink(path.c_str());
}

std::vector<std::string> TestServer::requests()
{
    std::lock_guard<std::mutex> lock(mu);
    return got;
}

void TestServer::serve()
{
    for (;;) {
        struct pollfd p[2] = {{lfd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        // After EINTR the revents are still the zeros set above, so the loop just polls again.
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        // Any event on the stop pipe ends the loop, even if a connection is also waiting.
        if (p[1].revents)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        accepted++;
        // Connections are handled one at a time on this thread, so a SLOW reply delays the next
        // accept.
        handle(fd);
    }
}

int open_fds()
{
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it)
        n++;
    return n;
}

static void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void TestServer::handle(int fd)
{
    if (mode == NEVER_READ) {
        // The connection is never read, so the client's writes fill the socket buffer and then
        // block.
        held.push_back(fd);
        return;
    }
    if (mode == SHUT_READ) {
        shutdown(fd, SHUT_RD);
        sleep_ms(200);
        close(fd);
        return;
    }
    std::string req;
    if (lcmd_frame_recv(fd, req, nullptr, nullptr) != LCMD_IO_DONE) {
        close(fd);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        got.push_back(req);
    }
    switch (mode) {
    case ANSWER: lcmd_frame_send(fd, reply.data(), reply.size(), nullptr, nullptr); break;
    case HUGE_LENGTH: {
        char buf[LCMD_FRAME_HDR_LEN + 3];
        // The header is the raw bytes of word in host order, 0x80000000 by default.
        memcpy(buf, &word, LCMD_FRAME_HDR_LEN);
        memcpy(buf + LCMD_FRAME_HDR_LEN, "abc", 3);
        lcmd_send_all(fd, buf, sizeof(buf), nullptr, nullptr);
        break;
    }
    case PARTIAL: {
        uint32_t len = 10;
        lcmd_send_all(fd, &len, sizeof(len), nullptr, nullptr);
        lcmd_send_all(fd, "abc", 3, nullptr, nullptr);
        break;
    }
    // Returns before the close below, so the connection stays open until destruction.
    case NEVER_ANSWER: held.push_back(fd); return;
    case SLOW: {
        uint32_t len = static_cast<uint32_t>(reply.size());
        // The two waits add up. With delay_ms 1200 the reply is complete only after 2400 ms.
        sleep_ms(delay_ms);
        lcmd_send_all(fd, &len, sizeof(len), nullptr, nullptr);
        sleep_ms(delay_ms);
        lcmd_send_all(fd, reply.data(), reply.size(), nullptr, nullptr);
        break;
    }
    // CLOSE_AFTER_READ ends up here and closes without replying.
    default: break;
    }
    close(fd);
}

}  // namespace vt
