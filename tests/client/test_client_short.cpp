// The client built with a 2-second exchange budget: every wait of one exchange, and the connect,
// spend from that one budget.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "lcmd_client.h"
#include "test_server.h"
#include "test_support.h"

using vt::TempDir;
using vt::TestServer;

namespace {

struct Timed {
    int ret;
    std::string err;
    double seconds;
};

Timed call(const std::string &tmp, std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    char *res = nullptr, *err = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    Timed t;
    t.ret = lcmd_client(tmp.c_str(), static_cast<int>(words.size()), argv.data(), &res, &err);
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.err = err ? err : "";
    free(err);
    free(res);
    return t;
}

TEST(LcmdClientBudget, WaitsEndWhenTheBudgetIsSpent)
{
    struct Case {
        TestServer::Mode mode;
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {TestServer::NEVER_ANSWER, {"sys", "collect_memory"}, "[stream_read] failed to read ready, ret(0)"},
        // Each delay is shorter than the budget; together they are longer.
        {TestServer::SLOW, {"sys", "collect_memory"}, "[stream_read] failed to read ready, ret(0)"},
        {TestServer::NEVER_READ, {"{" + std::string(8 << 20, 'w')}, "[local_sock_write] failed to write ready, ret(0)"},
    };
    for (auto &c : cases) {
        TempDir d;
        int fds = vt::open_fds();
        // The same words where nobody serves: what the client spends on them before it waits at all (an
        // 8 MiB request takes a while to compose on a loaded machine, under the sanitizers most of all).
        double compose = call(d / "nobody", c.words).seconds;
        {
            TestServer srv(d / ".__scli", c.mode);
            srv.delay_ms = 1200;
            Timed t = call(d.path, c.words);
            EXPECT_EQ(t.ret, -1);
            EXPECT_EQ(t.err, c.err);
            // One budget (2 s) across every wait: not less, and well short of a second one.
            EXPECT_GE(t.seconds, 1.9);
            EXPECT_LT(t.seconds - compose, 3.0) << t.seconds << " s, " << compose << " s of them composing";
        }
        // The server is gone with its ends: whatever is left open is the client's.
        EXPECT_EQ(vt::open_fds(), fds) << c.err;
    }
}

TEST(LcmdClientBudget, SlowButInTimeSucceeds)
{
    TempDir d;
    TestServer srv(d / ".__scli", TestServer::SLOW, "{}");
    srv.delay_ms = 700;
    Timed t = call(d.path, {"sys", "x"});
    EXPECT_EQ(t.ret, 0) << t.err;
}

TEST(LcmdClientBudget, ConnectToAFullQueueIsBounded)
{
    TempDir d;
    std::string sock = d / ".__scli";
    int fds = vt::open_fds();
    std::optional<TestServer> srv;
    srv.emplace(sock, TestServer::NO_ACCEPT);
    // Fill the queue of pending connections until a connect would block.
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, sock.c_str());
    std::vector<int> queued;
    for (int i = 0; i < 16; i++) {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        queued.push_back(s);
        if (connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
    }
    Timed t = call(d.path, {"sys", "collect_memory"});
    for (int s : queued)
        close(s);
    srv.reset();
    EXPECT_EQ(vt::open_fds(), fds);
    EXPECT_EQ(t.ret, -1);
    EXPECT_EQ(t.err, "Failed to connect path " + sock + ", err is Resource temporarily unavailable");
    EXPECT_GE(t.seconds, 1.9);
    EXPECT_LT(t.seconds, 3.0);
}

}  // namespace
