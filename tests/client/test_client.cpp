// The local command client against a frame server in the test: request forms, replies, failures,
// and the CLI_client role of the real program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "app_cjson.h"
#include "lcmd_client.h"
#include "test_server.h"
#include "test_support.h"

using vt::TempDir;
using vt::TestServer;

namespace {

// The text lcmd_client hands back as its error when it gets no words or more than three; the
// CLI_client role prints it followed by a newline.
const char *kUsage = "usage is following:\n"
                     "\n"
                     "1. ./CLI_client '{}'\n"
                     "    all is in one json\n"
                     "2. ./CLI_client help [subtype action]\n"
                     "    help usage\n"
                     "       only help, means all brief help\n"
                     "       help and subtype, means subtype help\n"
                     "       help and subtype and action, means action help for such subtype\n"
                     "3. ./CLI_client subtype[:type] action ['{}']\n"
                     "   args will be expanded to '{type = type, subtype = subtype, action = action, ...}'\n"
                     "   last parameter can be empty if action need not any parameter\n";

// One exchange as the caller sees it: ret is lcmd_client's return value, and has_reply and has_err
// record whether each out-pointer was set at all, so an empty reply can be told apart from no
// reply.
struct Outcome {
    int ret = 0;
    bool has_reply = false, has_err = false;
    std::string reply, err;
};

// Words are taken by value so that data() gives writable char pointers, which stay valid while the
// call runs; argv ends with a null pointer. Whatever lcmd_client returns in res and err is copied
// out and released with free.
Outcome call(const char *tmppath, std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    char *res = nullptr, *err = nullptr;
    Outcome o;
    o.ret = lcmd_client(tmppath, static_cast<int>(words.size()), argv.data(), &res, &err);
    if (res) {
        o.has_reply = true;
        o.reply = res;
        free(res);
    }
    if (err) {
        o.has_err = true;
        o.err = err;
        free(err);
    }
    return o;
}

// The client connects to "<tmp dir>/.__scli", as the connect-failure texts below show.
std::string sock_of(const TempDir &d) { return d / ".__scli"; }

// Each word form must reach the server as exactly this text. A single word starting with "{" is
// sent unchanged. Other word forms are pasted into the text without escaping: action a"b arrives
// as "a"b". A third word is parsed as JSON and re-encoded compactly, with subtype and action added
// after its own members. For example, 1.50 becomes 1.5, and the quote in subtype a"b is escaped.
TEST(LcmdClient, RequestFormsSentAsText)
{
    TempDir d;
    TestServer srv(sock_of(d));
    struct Case {
        std::vector<std::string> words;
        std::string sent;
    } cases[] = {
        {{"help"}, R"({"action":"help"})"},
        {{"help", "sys"}, R"({"action":"help", "subtype":"sys"})"},
        {{"help", "sys", "get_x"}, R"({"action":"help", "subtype":"sys", "name":"get_x"})"},
        {{"help", "sys", "{not parsed"}, R"({"action":"help", "subtype":"sys", "name":"{not parsed"})"},
        {{"Help"}, R"({"action":"Help"})"},
        {{"{not json"}, "{not json"},
        {{"collect_memory"}, R"({"action":"collect_memory"})"},
        {{""}, R"({"action":""})"},
        {{"sys", "collect_memory"}, R"({"action":"collect_memory", "subtype":"sys"})"},
        {{"sys:type", "get"}, R"({"action":"get", "subtype":"sys:type"})"},
        {{"{x", "y"}, R"({"action":"y", "subtype":"{x"})"},
        {{"[x", "y"}, R"({"action":"y", "subtype":"[x"})"},
        {{"sys", "a\"b"}, R"({"action":"a"b", "subtype":"sys"})"},
        {{"sys", "get", R"({"subtype":"x"})"}, R"({"subtype":"x","subtype":"sys","action":"get"})"},
        {{"sys", "get", R"({ "a" : 1.50, "b" : [1, 2], "c":{} })"},
         R"({"a":1.5,"b":[1,2],"c":{},"subtype":"sys","action":"get"})"},
        {{"a\"b", "get", "{}"}, R"({"subtype":"a\"b","action":"get"})"},
    };
    for (auto &c : cases) {
        // Counting first lets each case check that it added exactly one request, and that this
        // request is the last one received.
        size_t before = srv.requests().size();
        Outcome o = call(d.path.c_str(), c.words);
        ASSERT_EQ(o.ret, 0) << c.sent << " " << o.err;
        EXPECT_FALSE(o.has_err);
        EXPECT_EQ(o.reply, "{\"ret\":0}");
        auto got = srv.requests();
        ASSERT_EQ(got.size(), before + 1) << c.sent;
        EXPECT_EQ(got.back(), c.sent);
    }
}

// The word form is composed in a fixed buffer, so with a 300-character action only the first 255
// characters of the text arrive. The "{" form has no such limit: all 100001 bytes arrive.
TEST(LcmdClient, WordFormCutAt255)
{
    TempDir d;
    TestServer srv(sock_of(d));
    std::string action(300, 'a');
    std::string full = "{\"action\":\"" + action + "\", \"subtype\":\"s\"}";
    ASSERT_EQ(call(d.path.c_str(), {"s", action}).ret, 0);
    // A word that begins with "{" is sent whole, however long.
    std::string big = "{" + std::string(100000, 'z');
    ASSERT_EQ(call(d.path.c_str(), {big}).ret, 0);
    auto got = srv.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], full.substr(0, 255));
    EXPECT_EQ(got[1], big);
}

// Every case returns -1 and the server never sees a connection. No words or four words give the
// usage text. A lone "[1,2]" or "[" fails with no message at all. A third word that does not
// parse, or parses to something other than an object, gives "failed to json parse".
TEST(LcmdClient, RefusedBeforeConnecting)
{
    TempDir d;
    TestServer srv(sock_of(d));
    struct Case {
        std::vector<std::string> words;
        bool has_err;
        std::string err;
    } cases[] = {
        {{}, true, kUsage},
        {{"a", "b", "c", "d"}, true, kUsage},
        {{"[1,2]"}, false, ""},
        {{"["}, false, ""},
        {{"sys", "get", ""}, true, "failed to json parse"},
        {{"sys", "get", "{bad"}, true, "failed to json parse"},
        // Only an object can take the two members.
        {{"sys", "get", "5"}, true, "failed to json parse"},
        {{"sys", "get", "[1]"}, true, "failed to json parse"},
        {{"sys", "get", "\"s\""}, true, "failed to json parse"},
    };
    for (auto &c : cases) {
        Outcome o = call(d.path.c_str(), c.words);
        EXPECT_EQ(o.ret, -1);
        EXPECT_FALSE(o.has_reply);
        EXPECT_EQ(o.has_err, c.has_err);
        EXPECT_EQ(o.err, c.err);
        // Without an errmsg nothing is made, and the result is the same.
        std::vector<char *> argv;
        for (auto &w : c.words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        // The same words again with both out-pointers null: the refusal does not depend on having
        // somewhere to put a message.
        EXPECT_EQ(lcmd_client(d.path.c_str(), static_cast<int>(c.words.size()), argv.data(), nullptr, nullptr), -1);
    }
    EXPECT_EQ(srv.connections(), 0);
}

// The server's behaviour decides the outcome. In ANSWER mode the reply stops at its first NUL, so
// "tail" is dropped. Text that is not JSON is handed out unchanged. If the server closes before or
// inside the reply, the result is "read sock is closed". A length word of 2^31 or more is refused,
// and the error text gives that length in decimal.
TEST(LcmdClient, RepliesAsTheServerSendsThem)
{
    struct Case {
        TestServer::Mode mode;
        std::string reply;
        uint32_t word;
        int ret;
        std::string out;  // the reply on success, else the error text
    } cases[] = {
        {TestServer::ANSWER, "", 0, 0, ""},
        {TestServer::ANSWER, std::string("{\"a\":1}\0tail", 12), 0, 0, "{\"a\":1}"},
        {TestServer::ANSWER, "not json at all", 0, 0, "not json at all"},
        {TestServer::CLOSE_AFTER_READ, "", 0, -1, "read sock is closed"},
        {TestServer::PARTIAL, "", 0, -1, "read sock is closed"},
        {TestServer::HUGE_LENGTH, "", 0x80000000u, -1, "[local_sock_read] reply too long(2147483648)"},
        {TestServer::HUGE_LENGTH, "", 0xffffffffu, -1, "[local_sock_read] reply too long(4294967295)"},
    };
    for (auto &c : cases) {
        TempDir d;
        TestServer srv(sock_of(d), c.mode, c.reply);
        srv.word = c.word;
        Outcome o = call(d.path.c_str(), {"sys", "collect_memory"});
        EXPECT_EQ(o.ret, c.ret) << c.out;
        if (c.ret == 0) {
            EXPECT_TRUE(o.has_reply);  // an empty reply is still handed out
            EXPECT_FALSE(o.has_err);
            EXPECT_EQ(o.reply, c.out);
        } else {
            EXPECT_FALSE(o.has_reply);
            EXPECT_EQ(o.err, c.out);
        }
        ASSERT_EQ(srv.requests().size(), 1u);
        EXPECT_EQ(srv.requests()[0], R"({"action":"collect_memory", "subtype":"sys"})");
    }
}

// Even with no place to put the reply, the 300000-byte answer is read through, the call returns 0,
// and err stays null.
TEST(LcmdClient, ReplyWithoutResultmsgIsStillReceived)
{
    TempDir d;
    TestServer srv(sock_of(d), TestServer::ANSWER, std::string(300000, 'r'));
    char w[] = "{}";
    char *argv[] = {w, nullptr};
    char *err = nullptr;
    EXPECT_EQ(lcmd_client(d.path.c_str(), 1, argv, nullptr, &err), 0);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(srv.requests().size(), 1u);
}

// The error text names the full socket path and the connect errno's message. A null or empty tmp
// dir is written as "(no tmp dir)".
TEST(LcmdClient, ConnectFailures)
{
    TempDir d;
    std::string sock = sock_of(d);
    Outcome o = call(d.path.c_str(), {"sys", "x"});
    EXPECT_EQ(o.ret, -1);
    EXPECT_EQ(o.err, "Failed to connect path " + sock + ", err is No such file or directory");

    // A socket file with nobody listening behind it.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(s, (struct sockaddr *)&addr, sizeof(addr)), 0);
    o = call(d.path.c_str(), {"sys", "x"});
    close(s);
    EXPECT_EQ(o.err, "Failed to connect path " + sock + ", err is Connection refused");

    for (const char *none : {static_cast<const char *>(nullptr), ""}) {
        o = call(none, {"sys", "x"});
        EXPECT_EQ(o.ret, -1);
        EXPECT_EQ(o.err, "Failed to connect path (no tmp dir)/.__scli, err is No such file or directory");
    }
}

TEST(LcmdClient, LongPathIsRefusedNotCut)
{
    // 108 fills sun_path and leaves no room for its NUL; 110 would be cut. A server waits at the whole
    // path where it can be bound, and at the 107 characters a cut would keep: neither may be reached.
    for (size_t len : {108u, 110u}) {
        TempDir d;
        // The directory name is sized so that dir + "/.__scli" (8 characters) has exactly len
        // characters. With a 20-character temp path and len 108: 108 - 8 - 20 - 1 = 79 p's, and 20
        // + 1 + 79 + 8 = 108.
        std::string tmp = d.path + "/" + std::string(len - 8 - d.path.size() - 1, 'p');
        vt::make_dirs(tmp);
        std::string full = tmp + "/.__scli";
        ASSERT_EQ(full.size(), len);
        // A server at the first 107 characters catches a client that copied the path into sun_path
        // with truncation and still got a terminating NUL.
        TestServer at_cut(full.substr(0, 107));
        std::optional<TestServer> whole;
        // Only the 108-character path can be bound, because it fills sun_path exactly; the
        // 110-character one cannot.
        if (len <= sizeof(sockaddr_un::sun_path))
            whole.emplace(full);
        Outcome o = call(tmp.c_str(), {"sys", "x"});
        EXPECT_EQ(o.ret, -1) << len;
        EXPECT_EQ(o.err, "Failed to connect path " + full + ", err is File name too long");
        EXPECT_EQ(at_cut.connections(), 0) << len;
        if (whole) {
            EXPECT_EQ(whole->connections(), 0) << len;
        }
    }

    TempDir d;
    // The path is composed in 256 bytes: the text names its first 255 characters (and is cut at 299).
    std::string deep = d.path + "/" + std::string(300, 'r');
    // The path is cut to 255 characters inside the message, and the whole message is cut to 299
    // characters.
    std::string text = "Failed to connect path " + (deep + "/.__scli").substr(0, 255) + ", err is File name too long";
    EXPECT_EQ(call(deep.c_str(), {"sys", "x"}).err, text.substr(0, 299));

    // The longest path that fits still works.
    std::string tmp107 = d.path + "/" + std::string(107 - 8 - d.path.size() - 1, 'q');
    vt::make_dirs(tmp107);
    TestServer fits(tmp107 + "/.__scli");
    EXPECT_EQ(call(tmp107.c_str(), {"sys", "x"}).ret, 0);
}

TEST(LcmdClient, WriteToClosedPeerIsAnErrorNotASignal)
{
    // With SIGPIPE at its default, a write that raised the signal would kill the test process.
    // Passing therefore shows that the broken pipe comes back only as the EPIPE error text.
    signal(SIGPIPE, SIG_DFL);
    TempDir d;
    TestServer srv(sock_of(d), TestServer::SHUT_READ);
    // Far more than the socket buffers hold, so the write is still going when the peer shuts.
    Outcome o = call(d.path.c_str(), {"{" + std::string(8 << 20, 'w')});
    EXPECT_EQ(o.ret, -1);
    EXPECT_EQ(o.err, "[local_sock_write] sock error(Broken pipe)");
}

// A text of exactly 2^32 bytes without touching 4 GiB: one 64 MiB buffer mapped 64 times, then a NUL page.
struct HugeText {
    // base stays null if any mapping step fails, and the test that uses it then stops at its
    // assertion.
    char *base = nullptr;
    size_t span = 0;
    HugeText()
    {
        const size_t chunk = 64u << 20, total = static_cast<size_t>(1) << 32, page = 4096;
        span = total + page;
        // Reserving 2^32 bytes plus one page as PROT_NONE with MAP_NORESERVE takes address space
        // only. The memfd chunk is then mapped over it 64 times (2^32 / 2^26), so all copies share
        // the same 64 MiB of pages.
        void *p = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            return;
        int fd = memfd_create("huge", 0);
        if (fd < 0 || ftruncate(fd, chunk) < 0)
            return;
        char *fill = static_cast<char *>(mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        memset(fill, 'x', chunk);
        // The leading "{" selects the whole-text form, so the request's length is checked. The
        // zero page mapped after the copies supplies the NUL, so the string's length is exactly
        // 2^32.
        fill[0] = '{';
        munmap(fill, chunk);
        for (size_t off = 0; off < total; off += chunk)
            if (mmap(static_cast<char *>(p) + off, chunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED)
                return;
        close(fd);
        if (mmap(static_cast<char *>(p) + total, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
            MAP_FAILED)
            return;
        base = static_cast<char *>(p);
    }
    ~HugeText()
    {
        if (base)
            munmap(base, span);
    }
};

// 2^32 bytes cannot be written in the 32-bit length word. The request is refused before
// connecting, and the error gives the length in decimal.
TEST(LcmdClient, RequestBeyondTheLengthWordIsRefused)
{
    HugeText huge;
    ASSERT_NE(huge.base, nullptr);
    TempDir d;
    TestServer srv(sock_of(d));
    char *argv[] = {huge.base, nullptr};
    char *err = nullptr, *res = nullptr;
    EXPECT_EQ(lcmd_client(d.path.c_str(), 1, argv, &res, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "request too long(4294967296)");
    free(err);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(srv.connections(), 0);
}

// The soft limit is raised to at most 4096, and descriptors are filled up to 1100. The client's
// socket then gets a number above 1024, which is beyond what select's fd_set can hold. The
// server's 100 ms delay forces the client to actually wait on that socket.
TEST(LcmdClient, WaitsOnDescriptorsAbove1024)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    struct rlimit saved = rl;
    if (rl.rlim_max < 1200)
        GTEST_SKIP() << "descriptor limit too low";
    rl.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    TempDir d;
    // The reply comes late, so the client must wait for it on its high-numbered socket.
    TestServer srv(sock_of(d), TestServer::SLOW, "{}");
    srv.delay_ms = 100;
    std::vector<int> fill;
    // The loop ends on the first dup that fails (-1) or on reaching 1100. Failed entries are
    // skipped when closing.
    while (fill.empty() || (fill.back() >= 0 && fill.back() < 1100))
        fill.push_back(dup(0));
    Outcome o = call(d.path.c_str(), {"sys", "x"});
    for (int fd : fill)
        if (fd >= 0)
            close(fd);
    // The limit is restored before the expectations, so a failing check still leaves the process
    // as it was.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(o.ret, 0) << o.err;
    EXPECT_EQ(o.reply, "{}");
}

TEST(LcmdClient, ExchangesFromManyThreads)
{
    TempDir d;
    TestServer srv(sock_of(d));
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    // 8 threads of 25 calls each: 200 exchanges. All 200 must get the default reply, and the
    // server must log 200 separate requests.
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 25; i++) {
                Outcome o = call(d.path.c_str(), {"t" + std::to_string(t), std::to_string(i)});
                if (o.ret == 0 && o.reply == "{\"ret\":0}")
                    ok++;
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(ok.load(), 200);
    EXPECT_EQ(srv.requests().size(), 200u);
}

// The engine asks its scripts every minute: an exchange that kept its socket would run the process out
// of descriptors. Counted after the server is gone, so only the client's own can remain.
TEST(LcmdClient, EveryExchangeGivesBackItsDescriptor)
{
    // The peer kinds are a live server, no socket file at all, and a socket that is bound but not
    // listening. The count is taken after the inner block, once the server and the bound socket
    // are gone.
    enum Peer { SERVER, NOBODY, BOUND_NOT_LISTENING };
    struct Case {
        const char *what;
        Peer peer;
        TestServer::Mode mode;
        std::string request;
        int ret, calls;
    } cases[] = {
        {"reply", SERVER, TestServer::ANSWER, "{}", 0, 100},
        {"closed before the reply", SERVER, TestServer::CLOSE_AFTER_READ, "{}", -1, 100},
        {"closed inside the reply", SERVER, TestServer::PARTIAL, "{}", -1, 100},
        {"reply too long", SERVER, TestServer::HUGE_LENGTH, "{}", -1, 100},
        {"peer stops reading", SERVER, TestServer::SHUT_READ, "{" + std::string(8 << 20, 'w'), -1, 3},
        {"no socket file", NOBODY, TestServer::ANSWER, "{}", -1, 100},
        {"connection refused", BOUND_NOT_LISTENING, TestServer::ANSWER, "{}", -1, 100},
    };
    for (auto &c : cases) {
        TempDir d;
        int before = vt::open_fds();
        {
            std::optional<TestServer> srv;
            int bound = -1;
            if (c.peer == SERVER)
                srv.emplace(sock_of(d), c.mode);
            if (c.peer == BOUND_NOT_LISTENING) {
                bound = socket(AF_UNIX, SOCK_STREAM, 0);
                struct sockaddr_un addr = {};
                addr.sun_family = AF_UNIX;
                strcpy(addr.sun_path, sock_of(d).c_str());
                ASSERT_EQ(bind(bound, (struct sockaddr *)&addr, sizeof(addr)), 0);
            }
            for (int i = 0; i < c.calls; i++)
                ASSERT_EQ(call(d.path.c_str(), {c.request}).ret, c.ret) << c.what;
            if (bound >= 0)
                close(bound);
        }
        EXPECT_EQ(vt::open_fds(), before) << c.what;
    }
}

// The CLI_client role: the real program under that name, talking to the test server.
struct Role {
    // The program is a symlink named CLI_client to the engine binary, and it runs in that role by
    // that name. run passes "-T <tmp>" and then the words.
    TempDir home;  // holds the program and no tmp/
    std::string prog = home / "CLI_client";
    Role() { EXPECT_EQ(symlink(vt::stage_bin("velnor-dpi-inner").c_str(), prog.c_str()), 0); }
    vt::RunResult run(const std::string &tmp, const std::vector<std::string> &words)
    {
        std::vector<std::string> argv = {prog, "-T", tmp};
        argv.insert(argv.end(), words.begin(), words.end());
        return vt::run(argv);
    }
};

// The expected output for a JSON reply is cJSON's formatted print of that reply plus a newline.
// The argument must parse.
std::string printed(const std::string &json)
{
    cJSON *j = cJSON_Parse(json.c_str());
    char *p = cJSON_Print(j);
    std::string s = std::string(p) + "\n";
    cJSON_free(p);
    cJSON_Delete(j);
    return s;
}

// The exit status is 0 in every case. A reply that is empty or not JSON prints nothing. Errors and
// the usage text are printed with a trailing newline. The request counts show that refused word
// forms never connect.
TEST(CliClientRole, PrintsReplyErrorOrNothing)
{
    Role role;
    TempDir d;
    const std::string reply = R"({"ret":0,"data":{"mem":12,"list":[1,2]}})";
    struct Case {
        TestServer::Mode mode;
        std::string reply;
        std::vector<std::string> words;
        std::string out;
        int requests;
    } cases[] = {
        {TestServer::ANSWER, reply, {"sys", "collect_memory"}, printed(reply), 1},
        {TestServer::ANSWER, "not json", {"sys", "x"}, "", 1},
        {TestServer::ANSWER, "", {"sys", "x"}, "", 1},
        {TestServer::ANSWER, reply, {}, std::string(kUsage) + "\n", 0},
        {TestServer::ANSWER, reply, {"a", "b", "c", "d"}, std::string(kUsage) + "\n", 0},
        {TestServer::ANSWER, reply, {"[1,2]"}, "", 0},
        {TestServer::ANSWER, reply, {"sys", "get", "{bad"}, "failed to json parse\n", 0},
        {TestServer::CLOSE_AFTER_READ, "", {"sys", "x"}, "read sock is closed\n", 1},
        {TestServer::HUGE_LENGTH, "", {"sys", "x"}, "[local_sock_read] reply too long(2147483648)\n", 1},
    };
    for (auto &c : cases) {
        TestServer srv(sock_of(d), c.mode, c.reply);
        vt::RunResult r = role.run(d.path, c.words);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(static_cast<int>(srv.requests().size()), c.requests);
    }
}

TEST(CliClientRole, RequestTextsAndConnectFailures)
{
    Role role;
    TempDir d;
    {
        TestServer srv(sock_of(d));
        EXPECT_EQ(role.run(d.path, {"sys", "collect_memory"}).status, 0);
        EXPECT_EQ(role.run(d.path, {"help", "sys", "get_x"}).status, 0);
        EXPECT_EQ(role.run(d.path, {R"({"subtype":"sys", "action":"x"})"}).status, 0);
        auto got = srv.requests();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], R"({"action":"collect_memory", "subtype":"sys"})");
        EXPECT_EQ(got[1], R"({"action":"help", "subtype":"sys", "name":"get_x"})");
        EXPECT_EQ(got[2], R"({"subtype":"sys", "action":"x"})");
    }
    // Once the server is destroyed its socket file is gone, so the connect fails with "No such
    // file or directory".
    vt::RunResult r = role.run(d.path, {"sys", "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Failed to connect path " + sock_of(d) + ", err is No such file or directory\n");

    // "-T" naming nothing and no tmp/ beside the program: no tmp directory at all.
    r = role.run(d / "missing", {"sys", "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Failed to connect path (no tmp dir)/.__scli, err is No such file or directory\n");
    // In the client role the program writes no pid file beside itself.
    EXPECT_FALSE(vt::file_exists(role.home / "app_k27_run.pid"));
}

TEST(CliClientRole, PeerThatStopsReadingNeverKillsIt)
{
    Role role;
    TempDir d;
    TestServer srv(sock_of(d), TestServer::SHUT_READ);
    // The largest word the system lets through, as a JSON string in the third word.
    std::string big = "{\"s\":\"" + std::string(120000, 'b') + "\"}";
    vt::RunResult r = role.run(d.path, {"sys", "x", big});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    // Depending on timing, the failure shows up in the write as a broken pipe, or in the read as a
    // closed or reset connection. The signal must be 0 in every case.
    EXPECT_TRUE(r.out == "[local_sock_write] sock error(Broken pipe)\n" || r.out == "read sock is closed\n" ||
                r.out == "[stream_read] sock error(Connection reset by peer)\n")
        << r.out;
}

}  // namespace
