// The example bundle serving its socket: silent clients cannot hold up the engine's own probe, and a
// loose file-creation mask still gives an owner-only socket.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "lcmd_frame.h"
#include "test_support.h"

namespace {

struct ExampleStage {
    vt::TempDir d;
    std::string sock = d / "tmp/.__scli";
    explicit ExampleStage(const std::string &program = "")
    {
        vt::copy_stage(d.path);
        if (!program.empty())
            vt::copy_file(program, d / "velnor-dpi-inner");
        vt::copy_file(std::string(VEL_SOURCE_DIR) + "/examples/init.lua", d / "init.lua");
        EXPECT_EQ(symlink("velnor-dpi-inner", (d / "CLI_client").c_str()), 0);
    }
    vt::RunResult cli(std::chrono::milliseconds timeout)
    {
        vt::RunOptions o;
        o.timeout = timeout;
        return vt::run({d / "CLI_client", "sys", "collect_memory"}, o);
    }
    bool serving()
    {
        return vt::wait_for([&] { return cli(std::chrono::seconds(5)).out.find("\"ret\"") != std::string::npos; },
                            std::chrono::seconds(10));
    }
};

int connect_to(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (s >= 0 && connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Forty connections that never finish a request (one stops inside its length word, one inside its text)
// while the short-timer engine probes itself every second: every probe and every client is answered.
TEST(ExampleServing, IdleClientsCannotStarveTheProbe)
{
    ExampleStage st(vt::test_bin("short/velnor-dpi-inner"));
    vt::Process engine = vt::spawn({st.d / "velnor-dpi-inner", "-d"});
    ASSERT_TRUE(st.serving()) << engine.out();

    std::vector<int> idle;
    for (int i = 0; i < 40; i++) {
        int s = connect_to(st.sock);
        ASSERT_GE(s, 0);
        idle.push_back(s);
    }
    ASSERT_EQ(write(idle[0], "\x10\x00", 2), 2);
    ASSERT_EQ(write(idle[1], "\x10\x00\x00\x00{\"ac", 8), 8);

    for (int round = 0; round < 5; round++) {
        vt::RunResult r = st.cli(std::chrono::seconds(3));
        EXPECT_FALSE(r.timed_out) << "round " << round;
        EXPECT_NE(r.out.find("memory_kb"), std::string::npos) << r.out;
        usleep(1000 * 1000);
    }
    EXPECT_FALSE(engine.wait(std::chrono::milliseconds(0)));
    EXPECT_EQ(engine.out().find("lua engine block"), std::string::npos) << engine.out();
    for (int s : idle)
        close(s);
}

// Started under masks that let group or others write (or under a stricter one), the engine still binds a
// socket that only its owner can reach, with no shell and no staging directory.
TEST(ExampleServing, AnyMaskGivesAnOwnerOnlySocket)
{
    for (mode_t mask : {0000, 0002, 0020, 0077}) {
        ExampleStage st;
        mode_t old = umask(mask);
        vt::Process engine = vt::spawn({st.d / "velnor-dpi-inner"});
        umask(old);
        ASSERT_TRUE(st.serving()) << std::oct << mask << engine.out() << engine.err();
        struct stat sb;
        ASSERT_EQ(lstat(st.sock.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISSOCK(sb.st_mode));
        EXPECT_EQ(sb.st_mode & 0700, 0700u) << std::oct << mask;
        EXPECT_EQ(sb.st_mode & 0022, 0u) << std::oct << mask;
        EXPECT_EQ(sb.st_mode & 0077 & mask, 0u) << std::oct << mask;  // a stricter mask is kept
        EXPECT_FALSE(vt::file_exists(st.d / "tmp/.__scli.d"));
    }
}

// True when the peer closed s within the time (end of file, or a reset).
bool closed_within(int s, int ms)
{
    struct pollfd p = {s, POLLIN, 0};
    char c;
    return poll(&p, 1, ms) == 1 && recv(s, &c, 1, 0) <= 0;
}

// Options for an engine whose memory a test measures. The sanitizer holds freed memory back in a
// quarantine of its own, which would hide the heap's shape.
vt::RunOptions memory_measuring()
{
    vt::RunOptions opt;
#if defined(__SANITIZE_ADDRESS__)
    const char *asan = getenv("ASAN_OPTIONS");
    opt.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
#endif
    return opt;
}

std::string frame(const std::string &text)
{
    uint32_t len = static_cast<uint32_t>(text.size());
    return std::string(reinterpret_cast<const char *>(&len), 4) + text;
}

// The bundle with a one-second client wait. A silent client is dropped once it has waited that long while
// others come and go; a client whose request trickles in (every piece within the wait, the whole taking
// longer) is served; the frames the loop must answer without a request text are answered; and a plain
// request after all of them is served at once.
TEST(ExampleServing, ClientsMovingSlowlyOrNotAtAll)
{
    ExampleStage st;
    std::string bundle = vt::read_file(st.d / "init.lua");
    const std::string wait10 = "local CLIENT_WAIT = 10 ";
    size_t at = bundle.find(wait10);
    ASSERT_NE(at, std::string::npos);
    bundle.replace(at, wait10.size(), "local CLIENT_WAIT = 1 ");
    vt::write_file(st.d / "init.lua", bundle);
    vt::Process engine = vt::spawn({st.d / "velnor-dpi-inner"});
    ASSERT_TRUE(st.serving()) << engine.out() << engine.err();

    int silent = connect_to(st.sock);
    ASSERT_GE(silent, 0);

    const std::string request = frame("{\"subtype\":\"sys\",\"action\":\"get_info\"}");
    const struct {
        const char *name;
        std::string bytes;
        std::vector<size_t> cuts;  // where the bytes are split, 400 ms apart
        const char *reply_has;
    } cases[] = {
        {"length word and text in pieces", request, {1, 3, 10, 25}, "\"tmp_dir\""},
        {"zero length", std::string(4, '\0'), {2}, "not a JSON object"},
        {"too long", frame("").replace(0, 4, "\xff\xff\xff\x7f"), {}, "request too long"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int s = connect_to(st.sock);
        ASSERT_GE(s, 0);
        size_t from = 0;
        for (size_t cut : c.cuts) {
            ASSERT_EQ(write(s, c.bytes.data() + from, cut - from), static_cast<ssize_t>(cut - from));
            from = cut;
            usleep(400 * 1000);
        }
        ASSERT_EQ(write(s, c.bytes.data() + from, c.bytes.size() - from), static_cast<ssize_t>(c.bytes.size() - from));
        struct timeval tv = {5, 0};
        std::string reply;
        EXPECT_EQ(lcmd_frame_recv(s, reply, &tv, nullptr), LCMD_IO_DONE);
        EXPECT_NE(reply.find(c.reply_has), std::string::npos) << reply;
        close(s);
    }

    // By now (more than a second of other clients) the silent one is gone, or goes within its wait.
    EXPECT_TRUE(closed_within(silent, 2000));
    close(silent);
    vt::RunResult r = st.cli(std::chrono::seconds(3));
    EXPECT_NE(r.out.find("memory_kb"), std::string::npos) << r.out;
    EXPECT_FALSE(engine.wait(std::chrono::milliseconds(0)));
    EXPECT_EQ(engine.out().find("failed"), std::string::npos) << engine.out();
}

// Writes bytes to s, then waits (20 ms at most) until the server has taken them, so that each write is a
// piece of its own on the server's side.
bool send_taken(int s, const char *bytes, size_t n)
{
    if (write(s, bytes, n) != static_cast<ssize_t>(n))
        return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    int queued = 1;
    while (ioctl(s, SIOCOUTQ, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < until) {
    }
    return true;
}

// A text whose every byte says where it stands: each group of 8 is its own offset in hex, so that a piece
// lost, doubled or moved changes the text from there on.
std::string positional_text(size_t size)
{
    std::string text;
    char group[9];
    for (size_t at = 0; text.size() < size; at += 8) {
        snprintf(group, sizeof group, "%08zx", at);
        text += group;
    }
    text.resize(size);
    return text;
}

// Where got and want part, as a failure message.
std::string first_difference(const std::string &got, const std::string &want)
{
    size_t at =
        std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin()).first - got.begin();
    return "first difference at byte " + std::to_string(at) + " of " + std::to_string(want.size()) + " (got " +
           std::to_string(got.size()) + " bytes)";
}

// A request that arrives in pieces is joined byte for byte, whatever the pieces' sizes against the server's
// 4 KiB blocks: many small ones, one short of a block, a block, one past it, larger than the reader's
// buffer, mixed. The request names an action made of a text where every byte counts, and the server's reply
// ("unknown action <name> of subtype sys") gives the name back whole.
TEST(ExampleServing, RequestsInPiecesAreJoinedByteForByte)
{
    ExampleStage st;
    vt::Process engine = vt::spawn({st.d / "velnor-dpi-inner"});
    ASSERT_TRUE(st.serving()) << engine.out() << engine.err();
    const struct {
        const char *name;
        size_t size;                 // of the action's name
        std::vector<size_t> pieces;  // sizes, taken in turn until the request is sent
    } cases[] = {
        {"one byte", 12 * 1024 + 5, {1}},
        {"small", 40 * 1024, {100, 37, 999}},
        {"one short of a block", 40 * 1024, {4095}},
        {"a block", 40 * 1024, {4096}},
        {"one past a block", 40 * 1024, {4097}},
        {"past the reader's buffer", 40 * 1024, {9000, 17}},
        {"mixed", 60 * 1024 + 3, {1, 4095, 2, 8191, 3000, 5, 4096}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string action = positional_text(c.size);
        const std::string request = frame("{\"subtype\":\"sys\",\"action\":\"" + action + "\"}");
        int s = connect_to(st.sock);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(send_taken(s, request.data(), 4));  // the length word, a field of its own
        for (size_t from = 4, i = 0; from < request.size(); i++) {
            size_t n = std::min(c.pieces[i % c.pieces.size()], request.size() - from);
            ASSERT_TRUE(send_taken(s, request.data() + from, n)) << from;
            from += n;
        }
        struct timeval tv = {10, 0};
        std::string reply;
        EXPECT_EQ(lcmd_frame_recv(s, reply, &tv, nullptr), LCMD_IO_DONE);
        close(s);
        const std::string head = "unknown action ", tail = " of subtype sys";
        size_t at = reply.find(head), end = reply.rfind(tail);
        std::string echoed;
        if (at != std::string::npos && end != std::string::npos && end >= at + head.size())
            echoed = reply.substr(at + head.size(), end - at - head.size());
        EXPECT_TRUE(echoed == action) << first_difference(echoed, action) << "; the reply begins "
                                      << reply.substr(0, 100);
    }
    EXPECT_FALSE(engine.wait(std::chrono::milliseconds(0)));
}

// A request of 512 KiB sent one byte at a time, each byte taken by the server before the next is sent (the
// socket's send queue empty): while the server holds all but the last byte, the engine's peak resident
// memory has grown by at most twice the request (the joined blocks, and pieces the collector has not freed
// yet) and a fixed part (the loop's rounds), not by the 40 bytes per byte that a list of one-byte strings
// costs. The text is blanks before a small object, so that decoding it adds nothing of its own.
TEST(ExampleServing, ARequestInOneBytePiecesCostsAFewTimesItsSize)
{
    ExampleStage st;
    vt::Process engine = vt::spawn({st.d / "velnor-dpi-inner"}, memory_measuring());
    ASSERT_TRUE(st.serving()) << engine.out() << engine.err();
    const std::string json = "{\"subtype\":\"sys\",\"action\":\"get_info\"}";
    const size_t size = 512 << 10;
    const std::string request = frame(std::string(size - json.size(), ' ') + json);

    // The peak is measured from now: writing 5 to clear_refs sets VmHWM to the current VmRSS.
    vt::write_file("/proc/" + std::to_string(engine.pid) + "/clear_refs", "5");
    long before = vt::status_kb(engine.pid, "VmHWM"), held = -1;
    int s = connect_to(st.sock);
    ASSERT_GE(s, 0);
    for (size_t i = 0; i < request.size(); i++) {
        if (i == request.size() - 1)
            held = vt::status_kb(engine.pid, "VmHWM");
        ASSERT_EQ(write(s, request.data() + i, 1), 1) << i;
        // Waits (a millisecond at most) until the server has taken the byte.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        int queued = 1;
        while (ioctl(s, SIOCOUTQ, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < until) {
        }
    }
    struct timeval tv = {10, 0};
    std::string reply;
    EXPECT_EQ(lcmd_frame_recv(s, reply, &tv, nullptr), LCMD_IO_DONE);
    EXPECT_NE(reply.find("\"tmp_dir\""), std::string::npos) << reply;
    close(s);
    long peak = vt::status_kb(engine.pid, "VmHWM"), size_kb = static_cast<long>(size >> 10);
    ASSERT_GT(before, 0);
    std::cout << "request of " << size_kb << " kB in one-byte pieces: peak RSS " << before << " kB, " << held
              << " kB while held, " << peak << " kB over the whole exchange\n";
#if defined(__SANITIZE_ADDRESS__)
    const long times = 4;  // the sanitizer's allocator rounds blocks up and adds redzones
#else
    const long times = 2;
#endif
    EXPECT_LE(held - before, times * size_kb + 1024) << "peak RSS " << before << " -> " << held << " kB";
}

// The largest burst the server takes, 64 clients that each send all but the last byte of a 1 MiB request
// and vanish: once they are gone, the engine's own probe (collect_memory) hands the freed heap back, so
// the engine's resident memory is near its start again, not at the burst's peak.
TEST(ExampleServing, MemoryComesBackAfterHeldRequestsVanish)
{
    ExampleStage st;
    vt::Process engine = vt::spawn({st.d / "velnor-dpi-inner"}, memory_measuring());
    ASSERT_TRUE(st.serving()) << engine.out() << engine.err();
    ASSERT_FALSE(st.cli(std::chrono::seconds(5)).timed_out);
    long start = vt::rss_kb(engine.pid);

    const int clients = 64;
    const size_t size = 1 << 20;
    const std::string request = frame(std::string(size, ' '));
    std::vector<int> held;
    for (int i = 0; i < clients; i++) {
        int s = connect_to(st.sock);
        ASSERT_GE(s, 0);
        held.push_back(s);
        // Blocks while the server is behind: it reads every open client in each round.
        ASSERT_EQ(write(s, request.data(), request.size() - 1), static_cast<ssize_t>(request.size() - 1)) << i;
    }
    // Held: every byte sent has been taken by the server.
    EXPECT_TRUE(vt::wait_for(
        [&] {
            for (int s : held) {
                int queued = 1;
                if (ioctl(s, SIOCOUTQ, &queued) != 0 || queued > 0)
                    return false;
            }
            return true;
        },
        std::chrono::seconds(20)));
    long peak = vt::rss_kb(engine.pid);
    // Gone: the server sees each end and drops the client with its pieces.
    for (int s : held) {
        shutdown(s, SHUT_WR);
        EXPECT_TRUE(closed_within(s, 5000));
        close(s);
    }
    vt::RunResult r = st.cli(std::chrono::seconds(5));
    EXPECT_NE(r.out.find("memory_kb"), std::string::npos) << r.out;
    long after = vt::rss_kb(engine.pid);
    ASSERT_GT(start, 0);
    std::cout << clients << " held requests of " << (size >> 10) << " kB: RSS " << start << " kB at start, " << peak
              << " kB while held, " << after << " kB after they vanished and collect_memory\n";
    EXPECT_LE(after, start + 16 * 1024) << "RSS " << start << " -> " << after << " kB";
    EXPECT_FALSE(engine.wait(std::chrono::milliseconds(0)));
}
}  // namespace
