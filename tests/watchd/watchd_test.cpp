// The watch daemon as a process: start-up, supervision cycles, alive check, upgrades.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "watch_fixture.h"

using namespace std::chrono_literals;
using wt::Watch;

namespace {

std::string real(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : path;
}

vt::RunOptions at_root()
{
    vt::RunOptions opt;
    opt.cwd = "/";
    return opt;
}

// Ended: no process, or a zombie that its new parent has not reaped yet.
bool gone(pid_t pid)
{
    return vt::wait_for(
        [&] {
            std::string stat = vt::read_file("/proc/" + std::to_string(pid) + "/stat");
            size_t paren = stat.rfind(')');
            return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
        },
        5s);
}

TEST(WatchStart, FailuresEndWithStatusZero)
{
    struct Case {
        const char *config;  // nullptr: no file
        const char *message;
    } cases[] = {
        {nullptr, "failed to init daemon\n"},
        {"", "failed to init daemon\n"},
        {"{not json", "failed to init daemon\n"},
        {R"({"__watch":{"processes":[{"base":"x"},{"excheck":true}]}})", "failed to init daemon\n"},
    };
    for (auto &c : cases) {
        Watch w(0);
        std::filesystem::remove_all(w.d / "tmp");
        std::filesystem::remove_all(w.d / "data");
        if (c.config)
            w.config(c.config);
        ASSERT_FALSE(vt::file_exists(w.d / "tmp"));
        auto r = vt::run({w.d / "ostreld"}, at_root());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.message);
        // Directories are prepared before the configuration is read; the run file is not taken.
        EXPECT_TRUE(vt::file_exists(w.d / "tmp") && vt::file_exists(w.d / "data"));
        EXPECT_FALSE(vt::file_exists(w.d / "tmp/ostreld.run"));
    }
}

TEST(WatchStart, RunFileAndSecondDaemon)
{
    Watch w;
    w.config_all();
    w.start();
    ASSERT_TRUE(w.wait_starts(1));
    EXPECT_EQ(w.runfile(), real(w.d.path) + "\n");
    EXPECT_EQ(w.starts()[0], w.name());  // bare name, no "-r", not verbose

    // Same directory, same name: refused, and the first daemon's run file stays.
    auto r = vt::run({w.d / "ostreld"}, at_root());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "already in use for ./tmp/ostreld.run\nprocess(" + (w.d / "ostreld") + ") already run\n");
    EXPECT_EQ(w.runfile(), real(w.d.path) + "\n");
    EXPECT_EQ(w.starts().size(), 1u);

    // Under another name it has a run file of its own; here it supervises a missing program.
    vt::copy_file(w.d / "ostreld", w.d / "ostreld2");
    chmod((w.d / "ostreld2").c_str(), 0755);
    std::string missing = wt::unique_name();
    w.config(R"({"__watch":{"processes":[{"base":")" + missing + "\"}]}}");
    r = vt::run({w.d / "ostreld2"}, at_root());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("failed for normal boot, exit\n"), std::string::npos) << r.out;
    std::string run2 = vt::read_file(w.d / "tmp/ostreld2.run");
    EXPECT_EQ(run2.rfind(real(w.d.path) + "\n", 0), 0u) << run2;
    EXPECT_NE(run2.find(missing + " exited normally with code(129)\n"), std::string::npos) << run2;
    EXPECT_EQ(w.starts().size(), 1u);
}

TEST(WatchStart, AnyArgumentMakesItVerbose)
{
    Watch w;
    w.config_all();
    w.plan(0, "exit 0\nhang\n");
    w.start({"whatever"});
    ASSERT_TRUE(w.wait_starts(2));
    auto s = w.starts();
    EXPECT_EQ(s[0], w.name() + " -d");
    EXPECT_EQ(s[1], w.name() + " -d");
}

TEST(WatchStart, ClosedStandardDescriptorsAreOpenedOnNull)
{
    Watch w;
    w.config_all();
    vt::RunOptions opt;
    opt.cwd = "/";
    w.daemon.emplace(vt::spawn({"sh", "-c", "exec 0<&- 1>&- 2>&-; exec " + (w.d / "ostreld")}, opt));
    ASSERT_TRUE(w.wait_starts(1));
    char link[PATH_MAX] = {0};
    std::string fd0 = "/proc/" + std::to_string(w.daemon->pid) + "/fd/0";
    ASSERT_GT(readlink(fd0.c_str(), link, sizeof(link) - 1), 0);
    EXPECT_STREQ(link, "/dev/null");
    EXPECT_EQ(w.runfile(), real(w.d.path) + "\n");
}

TEST(WatchRestart, EachEndGivesItsCode)
{
    Watch w;
    w.config_all();
    w.plan(0, "exit 0\nexit 128\nexit 181\nexit 7\nexit 255\nhang\n");
    w.start();
    ASSERT_TRUE(w.wait_starts(6, 0, 30));
    auto s = w.starts();
    const std::string n = w.name();
    EXPECT_EQ(s[0], n);
    EXPECT_EQ(s[1], n);  // after exit 0: no "-r"
    EXPECT_EQ(s[2], n + " -r 128");
    EXPECT_EQ(s[3], n + " -r 181");
    EXPECT_EQ(s[4], n + " -r 7");
    EXPECT_EQ(s[5], n + " -r 255");

    // Killed from outside: restarted with the signal's number.
    ASSERT_EQ(kill(w.pid_of(), SIGKILL), 0);
    ASSERT_TRUE(w.wait_starts(7));
    EXPECT_EQ(w.starts()[6], n + " -r 9");

    auto run = wt::lines_of(w.runfile());
    ASSERT_EQ(run.size(), 7u);
    const char *tails[] = {"exited normally with code(0)",   "exited normally with code(128)",
                           "exited normally with code(181)", "exited normally with code(7)",
                           "exited normally with code(255)", "killed by signal(9)"};
    for (int i = 0; i < 6; i++) {
        EXPECT_NE(run[i + 1].find(": " + n + " " + tails[i]), std::string::npos) << run[i + 1];
        // asctime form: "Wed Dec 16 14:05:01 2026"
        EXPECT_EQ(run[i + 1].find(": "), 24u) << run[i + 1];
    }
    EXPECT_EQ(vt::count_of(w.daemon->out(), "Will restart normal prog after 1 secs\n"), 6u);
}

TEST(WatchRestart, SegvDelaysGrowAcrossPrograms)
{
    Watch w(2);
    w.config_all();
    w.plan(0, "segv\nsegv\nhang\n");
    w.plan(1, "hang\nsegv\nhang\n");
    w.start();
    ASSERT_TRUE(w.wait_starts(3, 0, 30));
    ASSERT_TRUE(w.wait_starts(1, 1));
    kill(w.pid_of(1), SIGSEGV);  // program 1's second start then dies by itself
    ASSERT_TRUE(w.wait_starts(3, 1, 40));
    EXPECT_EQ(w.starts(0)[1], w.name(0) + " -r 11");
    EXPECT_EQ(w.starts(1)[2], w.name(1) + " -r 11");
    std::string out = w.daemon->out();
    size_t at = 0;
    for (int delay : {1, 2, 3, 4}) {
        std::string line = "Will restart segv prog after " + std::to_string(delay) + " secs\n";
        at = out.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << out;
    }
    EXPECT_EQ(vt::count_of(w.runfile(), "killed by signal(11)"), 4u);
}

TEST(WatchCycle, ExitErrorWithoutBootCheckEndsTheDaemon)
{
    // No boot-check file, or one that cannot be deleted: nothing to fall back from.
    for (bool undeletable : {false, true}) {
        Watch w(2);
        w.config_all();
        if (undeletable)
            vt::make_dirs(w.d / "data/.bootchk/x");
        // Program 0 ends only once program 1 has started, however slow the machine.
        w.plan(0, "exit 129 after " + w.name(1) + ".log 1\n");
        w.plan(1, "hang\n");
        w.start();
        ASSERT_TRUE(w.daemon->wait(15s));
        EXPECT_EQ(w.daemon->status, 0);
        EXPECT_EQ(w.daemon->out(), "failed for normal boot, exit\n");
        EXPECT_EQ(w.starts(0).size(), 1u);
        EXPECT_TRUE(gone(w.pid_of(1)));  // the other program got its parent-death signal
    }
}

TEST(WatchCycle, ExitErrorWithBootCheckFallsBack)
{
    // An upgraded program in the data directory fails: the boot-check file goes and every
    // program starts again from the daemon's own directory, with "-r 129".
    Watch w(2);
    w.config_all({true, false});
    vt::write_file(w.d / "data/.bootchk", R"({"version":"3.0.0.1","plugindata":1})");
    vt::copy_file(w.d / w.name(0), w.d / ("data/" + w.name(0)));
    vt::copy_file(w.d / w.name(1), w.d / ("data/" + w.name(1)));
    chmod((w.d / ("data/" + w.name(0))).c_str(), 0755);
    chmod((w.d / ("data/" + w.name(1))).c_str(), 0755);
    w.plan(0, "exit 129 after " + w.name(1) + ".log 1\nhang\n");
    w.plan(1, "hang\n");
    w.start({"-v"});  // verbose: "-d" after "-r" and before "-A"
    ASSERT_TRUE(w.wait_starts(2, 0));
    ASSERT_TRUE(w.wait_starts(2, 1));
    std::string data_tail = " -T ./tmp/ -D ./data/ -O velnor";
    std::string alive = real(w.d.path) + "/tmp//" + w.name(0) + ".alive";
    EXPECT_EQ(w.starts(0)[0], "./data//" + w.name(0) + " -d -A " + alive + data_tail);
    EXPECT_EQ(w.starts(1)[0], "./data//" + w.name(1) + " -d" + data_tail);
    EXPECT_EQ(w.starts(0)[1], w.name(0) + " -r 129 -d -A ./tmp//" + w.name(0) + ".alive");
    EXPECT_EQ(w.starts(1)[1], w.name(1) + " -r 129 -d");
    EXPECT_FALSE(vt::file_exists(w.d / "data/.bootchk"));
    EXPECT_NE(w.daemon->out().find("failed boot, then clean bootchk, and try again\n"), std::string::npos);
}

TEST(WatchCycle, MissingProgramFailsLikeAnError)
{
    Watch w(0);
    w.names.push_back(wt::unique_name());  // configured, never copied
    w.config_all();
    w.start();
    ASSERT_TRUE(w.daemon->wait(15s));
    EXPECT_EQ(w.daemon->status, 0);
    EXPECT_EQ(w.daemon->out(), "failed to exec " + w.name() + ", error is No such file or directory\n" +
                                   "failed for normal boot, exit\n");
    EXPECT_NE(w.runfile().find(w.name() + " exited normally with code(129)"), std::string::npos);
}

// From data/: a program that is not there fails as an execution does; one that is there but others may
// change is refused. Either way the cycle fails over to the daemon's own copy.
TEST(WatchCycle, DataProgramMissingFailsToExecUnsafeIsRefused)
{
    struct Case {
        const char *name;
        bool copy;
        int mode;
        const char *says;  // after the program's path
    } cases[] = {
        {"missing", false, 0, ", error is No such file or directory\n"},
        {"writable by others", true, 0757, ": ./data//%s is writable by others\n"},
    };
    for (const Case &c : cases) {
        Watch w;
        w.config_all();
        w.plan(0, "hang\n");
        vt::write_file(w.d / "data/.bootchk", R"({"version":"3.0.0.1","plugindata":1})");
        std::string prog = "./data//" + w.name();
        if (c.copy) {
            vt::copy_file(w.d / w.name(), w.d / prog);
            chmod((w.d / prog).c_str(), c.mode);
        }
        w.start();
        ASSERT_TRUE(w.wait_starts(1)) << c.name;
        char says[256];
        snprintf(says, sizeof says, c.says, w.name().c_str());
        std::string line = (c.copy ? "refusing to run " : "failed to exec ") + prog + says;
        std::string out = w.daemon->out();
        EXPECT_EQ(out.find(line), 0u) << c.name << "\n" << out;
        EXPECT_EQ(out.find(c.copy ? "failed to exec" : "refusing"), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(w.starts()[0], w.name() + " -r 129") << c.name;
        EXPECT_FALSE(vt::file_exists(w.d / "data/.bootchk")) << c.name;
    }
}

TEST(WatchCycle, RestoreRestartsEveryProgram)
{
    Watch w(2);
    w.config_all();
    w.plan(0, "exit 160 after " + w.name(1) + ".log 1\nhang\n");
    w.plan(1, "hang\n");
    w.start();
    ASSERT_TRUE(w.wait_starts(2, 0));
    ASSERT_TRUE(w.wait_starts(2, 1));
    EXPECT_EQ(w.starts(0)[1], w.name(0) + " -r 160");
    EXPECT_EQ(w.starts(1)[1], w.name(1) + " -r 160");
    // The killed program was reaped as a stranger, not restarted on its own.
    EXPECT_NE(w.daemon->out().find("No such pid("), std::string::npos);
    EXPECT_EQ(w.daemon->out().find("Will restart"), std::string::npos);
}

TEST(WatchAlive, SilentProgramIsKilledAndRestartedWith199)
{
    Watch w(2);
    w.config_all({true, false});
    w.plan(0, "hang\nalive\n");
    w.plan(1, "hang\n");
    w.start();
    ASSERT_TRUE(w.wait_starts(2, 0, 20));
    EXPECT_EQ(w.starts(0)[1], w.name(0) + " -r 199 -A ./tmp//" + w.name(0) + ".alive");
    auto run = wt::lines_of(w.runfile());
    ASSERT_GE(run.size(), 3u);
    EXPECT_EQ(run[1], w.name(0) + " is not alive, and we will kill it.");
    EXPECT_NE(run[2].find(w.name(0) + " killed by signal(9)"), std::string::npos);
    // A program that touches its file is left alone; the unwatched one too.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(w.starts(0).size(), 2u);
    EXPECT_EQ(w.starts(1).size(), 1u);
    EXPECT_EQ(wt::lines_of(w.runfile()).size(), 3u);
}

TEST(WatchAlive, KilledAtTheThirdMissInARowExactly)
{
    // Checks 2 s apart. The test plays the program's part: it puts the alive file back each
    // time a check has taken it, so the moment of the last check that found it is known; the
    // next checks then come 2, 4 and 6 s later, and only the third of them may kill.
    Watch w(1, "watchd-alive/ostreld");
    w.config_all({true});
    w.plan(0, "hang\n");
    w.start();
    ASSERT_TRUE(w.wait_starts(1));
    std::string alive = w.d / ("tmp/" + w.name() + ".alive");
    auto found_at = std::chrono::steady_clock::now();
    for (int round = 0; round < 3; round++) {
        vt::write_file(alive, "");
        ASSERT_TRUE(vt::wait_for([&] { return !vt::file_exists(alive); }, 5s)) << "check " << round;
        found_at = std::chrono::steady_clock::now();
    }
    auto killed = [&] { return w.runfile().find("is not alive") != std::string::npos; };
    std::this_thread::sleep_until(found_at + 5s);  // after the second miss, before the third
    EXPECT_FALSE(killed()) << "killed before the third missed check";
    EXPECT_EQ(w.starts().size(), 1u);
    ASSERT_TRUE(vt::wait_for(killed, 3s)) << "not killed at the third missed check";
    EXPECT_LT(std::chrono::steady_clock::now() - found_at, 7s);
    ASSERT_TRUE(w.wait_starts(2));
    EXPECT_EQ(w.starts()[1], w.name() + " -r 199 -A ./tmp//" + w.name() + ".alive");
}

TEST(WatchAlive, ProgramInTheDataDirectoryTouchesTheWatchedFile)
{
    // It changes into data/ and touches the absolute path it was given, which is the file
    // the daemon checks in its own tmp/.
    Watch w;
    w.config_all({true});
    vt::write_file(w.d / "data/.bootchk", R"({"version":"3.0.0.1","plugindata":1})");
    vt::copy_file(w.d / w.name(), w.d / ("data/" + w.name()));
    w.plan(0, "alive\n");
    w.start();
    ASSERT_TRUE(w.wait_starts(1));
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(w.starts().size(), 1u);
    EXPECT_EQ(w.runfile(), real(w.d.path) + "\n");
}

// Upgrade installation: the package in tmp/, what lands in data/, the boot-check file and
// the next start.
struct UpgradeCase {
    const char *name;
    int code;
    const char *package;  // "tgz": a real archive of the program; "fifo"; nullptr: none
    const char *bootchk_before;
    const char *bootchk_after;  // nullptr: no file
    bool data_start;            // the next start is from the data directory
};

void PrintTo(const UpgradeCase &c, std::ostream *os) { *os << c.name; }

class WatchUpgrade : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(WatchUpgrade, InstallsAndStartsAnew)
{
    const auto &c = GetParam();
    Watch w;
    w.config_all();
    w.plan(0, "exit " + std::to_string(c.code) + "\nhang\n");
    std::string pkg = w.d / "tmp/zvupgrade.tgz";
    std::string pkg_kind = c.package ? c.package : "";
    if (pkg_kind == "tgz") {
        auto r = vt::run({"tar", "-czf", pkg, "-C", w.d.path, w.name()});
        ASSERT_EQ(r.status, 0) << r.err;
    } else if (pkg_kind == "fifo") {
        ASSERT_EQ(mkfifo(pkg.c_str(), 0644), 0);
    } else if (!pkg_kind.empty()) {
        vt::write_file(pkg, pkg_kind);
    }
    if (c.bootchk_before) {
        vt::write_file(w.d / "data/.bootchk", c.bootchk_before);
        vt::copy_file(w.d / w.name(), w.d / ("data/" + w.name()));  // an earlier unpack
    }
    w.start();
    ASSERT_TRUE(w.wait_starts(2, 0, 20));
    std::string expect =
        c.data_start ? "./data//" + w.name() + " -r " + std::to_string(c.code) + " -T ./tmp/ -D ./data/ -O velnor"
                     : w.name() + " -r " + std::to_string(c.code);
    EXPECT_EQ(w.starts()[1], expect);
    if (c.bootchk_after) {
        EXPECT_EQ(w.bootchk(), c.bootchk_after);
    } else {
        EXPECT_FALSE(vt::file_exists(w.d / "data/.bootchk"));
    }
    // A FIFO is no package: left alone.
    EXPECT_EQ(vt::file_exists(pkg), pkg_kind == "fifo");
    if (c.code == 131 && pkg_kind != "fifo" && !pkg_kind.empty()) {
        EXPECT_EQ(vt::read_file(w.d / "data/init.bin"), pkg_kind);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchUpgrade,
    ::testing::Values(UpgradeCase{"Unpack", 130, "tgz", nullptr, R"({"version":"3.0.0.1","plugindata":1})", true},
                      UpgradeCase{"UnpackAgain", 130, "tgz", R"({"version":"3.0.0.1","plugindata":1})",
                                  R"({"version":"3.0.0.1","plugindata":1,"plugindata":1})", true},
                      UpgradeCase{"UnpackFails", 130, "not an archive", nullptr, R"({"version":"3.0.0.1"})", false},
                      UpgradeCase{"ScriptBundle", 131, "bundle bytes", R"({"other":"x"})",
                                  R"({"other":"x","version":"3.0.0.1","luadata":1})", false},
                      UpgradeCase{"ScriptBundleWithoutPackage", 131, nullptr, nullptr, nullptr, false},
                      UpgradeCase{"ScriptBundleFromFifo", 131, "fifo", nullptr, nullptr, false},
                      UpgradeCase{"Signature", 132, "anything", R"({"version":3})",
                                  R"({"version":3,"version":"3.0.0.1"})", false},
                      UpgradeCase{"NotAnObject", 132, "anything", "[1,2]", R"({"version":"3.0.0.1"})", false},
                      UpgradeCase{"NotJson", 132, "anything", "garbage", R"({"version":"3.0.0.1"})", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(WatchUpgradeFiles, PlantedLinksAreReplacedNotFollowed)
{
    Watch w;
    w.config_all();
    w.plan(0, "exit 131\nhang\n");
    vt::write_file(w.d / "victim", "precious");
    vt::write_file(w.d / "tmp/zvupgrade.tgz", "bundle");
    ASSERT_EQ(symlink("../victim", (w.d / "data/init.bin").c_str()), 0);
    ASSERT_EQ(symlink("../victim", (w.d / "data/.bootchk").c_str()), 0);
    w.start();
    ASSERT_TRUE(w.wait_starts(2, 0, 20));
    EXPECT_EQ(vt::read_file(w.d / "victim"), "precious");
    EXPECT_EQ(vt::read_file(w.d / "data/init.bin"), "bundle");
    // The old link read as no boot-check file: a new object with what was installed.
    EXPECT_EQ(w.bootchk(), R"({"version":"3.0.0.1","luadata":1})");
}

}  // namespace
