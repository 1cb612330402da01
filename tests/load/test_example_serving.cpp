// The example bundle serving its socket: silent clients cannot hold up the engine's own probe, and a
// loose file-creation mask still gives an owner-only socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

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

}  // namespace
