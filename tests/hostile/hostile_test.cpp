// What a local attacker or a power cut can leave in the programs' directories, tried on the real
// programs: links planted at the files they create, FIFOs and devices at the files they read,
// a data directory or program that others may write, and a daemon killed mid-upgrade.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>

#include "app_cjson.h"
#include "app_crypto_zlib.h"
#include "app_dpi_process.h"
#include "watch_fixture.h"

using namespace std::chrono_literals;
using wt::Watch;
using Clock = std::chrono::steady_clock;

namespace {

const char *kPrecious = "precious";
const uid_t kNobody = 65534;

enum Plant { SYMLINK, HARDLINK, FIFO };

const char *plant_name(Plant p) { return p == SYMLINK ? "symlink" : p == HARDLINK ? "hard link" : "FIFO"; }

// Puts a link to victim (or a FIFO) at path.
void plant(Plant kind, const std::string &path, const std::string &victim)
{
    int rc = kind == SYMLINK    ? symlink(victim.c_str(), path.c_str())
             : kind == HARDLINK ? link(victim.c_str(), path.c_str())
                                : mkfifo(path.c_str(), 0644);
    ASSERT_EQ(rc, 0) << path << ": " << strerror(errno);
}

// A program that opens a planted FIFO for reading or writing waits there until the run's timeout kills
// it. One that does not ends well before that, however loaded the machine (sanitizers included).
constexpr auto kKilledAfter = 20s;
constexpr auto kWellBeforeTheKill = 8s;

vt::RunOptions at_root()
{
    vt::RunOptions opt;
    opt.cwd = "/";
    opt.timeout = kKilledAfter;
    return opt;
}

vt::RunOptions in_time()
{
    vt::RunOptions opt;
    opt.timeout = kKilledAfter;
    return opt;
}

// An engine stage (short timers) whose bundle runs its loop for `loop` seconds, then exits 77.
struct Engine {
    vt::Stage s{vt::test_bin("short/velnor-dpi-inner")};
    explicit Engine(double loop = 0)
    {
        s.bundle("function lcmd_boot() end\nfunction lcmd_init() end\nfunction lcmd_runmsg() end\n"
                 "function lcmd_errhandle(e) return e end\n"
                 "function lcmd_loop() require('socket.core').sleep(" +
                 std::to_string(loop) + ") os.exit(77) end\n");
    }
};

// ---- Files the programs create or empty: a planted link is never followed ----

TEST(HostileRunFiles, DaemonRunFileIsNeverFollowed)
{
    for (Plant kind : {SYMLINK, HARDLINK, FIFO}) {
        Watch w;
        w.config_all();
        vt::write_file(w.d / "victim", kPrecious);
        plant(kind, w.d / "tmp/ostreld.run", w.d / "victim");
        auto t0 = Clock::now();
        auto r = vt::run({w.d / "ostreld"}, at_root());
        EXPECT_LT(Clock::now() - t0, kWellBeforeTheKill) << plant_name(kind);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "failed to open ./tmp/ostreld.run\nprocess(" + (w.d / "ostreld") + ") already run\n")
            << plant_name(kind);
        EXPECT_EQ(vt::read_file(w.d / "victim"), kPrecious) << plant_name(kind);
        EXPECT_FALSE(vt::file_exists(w.d / (w.name() + ".log"))) << "a program was started";
    }
}

TEST(HostileRunFiles, EnginePidAndAliveFilesAreNeverFollowed)
{
    struct Case {
        const char *file;
        Plant kind;
        int status;
        const char *says;  // followed by the file's path
    } cases[] = {
        {"tmp/app_k27_run.pid", SYMLINK, 129, "failed to open "},
        {"tmp/app_k27_run.pid", HARDLINK, 129, "failed to open "},
        {"tmp/app_k27_run.pid", FIFO, 129, "failed to open "},
        {"tmp/e.alive", SYMLINK, 77, "[error][update_alive_file]: update alive file "},
        {"tmp/e.alive", HARDLINK, 77, "[error][update_alive_file]: update alive file "},
        {"tmp/e.alive", FIFO, 77, "[error][update_alive_file]: update alive file "},
    };
    for (auto &c : cases) {
        std::string what = std::string(c.file) + " as " + plant_name(c.kind);
        Engine e(0.5);
        vt::write_file(e.s / "victim", kPrecious, 0644);
        plant(c.kind, e.s / c.file, e.s / "victim");
        // -A is taken as given and resolved in the program's directory, like the pid file's tmp/.
        auto r = e.s.run({"-d", "-A", c.file}, in_time());
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out;
        std::string path = c.status == 129 ? e.s / c.file : std::string(c.file);
        EXPECT_NE(r.out.find(c.says + path), std::string::npos) << what << "\n" << r.out;
        EXPECT_EQ(vt::read_file(e.s / "victim"), kPrecious) << what;
    }
    // The plain case: the alive file is created and emptied, the pid file written.
    Engine e(0.5);
    vt::write_file(e.s / "tmp/e.alive", "stale");
    auto r = e.s.run({"-A", "tmp/e.alive"});
    EXPECT_EQ(r.status, 77) << r.out;
    EXPECT_TRUE(vt::file_exists(e.s / "tmp/e.alive"));
    EXPECT_EQ(vt::read_file(e.s / "tmp/e.alive"), "");
}

// ---- Files read as configuration, boot check, bundle or digest input: regular files only ----

// Runs body in a child that SIGALRM ends after a second: a blocking read fails the test
// instead of hanging it.
void within_a_second(const std::function<bool()> &body, const std::string &what)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(1);
        _exit(body() ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << what << (WIFSIGNALED(st) ? ": still blocked after a second" : ": wrong result");
}

TEST(HostileReads, FifoAndDevicesCannotBeReadAtOnce)
{
    vt::TempDir d;
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
    vt::write_file(d / "plain", "{\"a\":1}");
    for (std::string path : {d / "fifo", std::string("/dev/zero"), std::string("/dev/urandom"), d.path}) {
        within_a_second(
            [&] {
                size_t len = 7;
                unsigned char md[16];
                memset(md, 0xA5, sizeof md);
                myhash_md5sum(path.c_str(), md);
                // A directory reads as empty input; everything else leaves the digest alone.
                static const unsigned char empty_md5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                                            0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
                bool md_ok = path == d.path ? memcmp(md, empty_md5, 16) == 0
                                            : std::all_of(md, md + 16, [](unsigned char c) { return c == 0xA5; });
                return md_ok && app_read_file(path.c_str(), 1 << 20, &len) == nullptr && len == 7 &&
                       cjson_from_file(path.c_str()) == nullptr && app_open_regular(path.c_str(), nullptr) < 0;
            },
            path);
    }
    // With a writer on the FIFO, reading would not end either.
    int keep = open((d / "fifo").c_str(), O_RDWR);
    within_a_second([&] { return cjson_from_file((d / "fifo").c_str()) == nullptr; }, "FIFO with a writer");
    close(keep);
    within_a_second(
        [&] {
            size_t len = 0;
            char *text = app_read_file((d / "plain").c_str(), 1 << 20, &len);
            bool ok = text && len == 7 && strcmp(text, "{\"a\":1}") == 0;
            free(text);
            return ok;
        },
        "a plain file");
}

TEST(HostileReads, DaemonConfigAndBootCheckFifos)
{
    {
        Watch w;
        ASSERT_EQ(mkfifo((w.d / "config").c_str(), 0644), 0);
        auto t0 = Clock::now();
        auto r = vt::run({w.d / "ostreld"}, at_root());
        EXPECT_LT(Clock::now() - t0, kWellBeforeTheKill);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "failed to init daemon\n");
    }
    {
        // A boot-check FIFO is no boot-check file: the program starts from the daemon's
        // directory, and an installation replaces the FIFO with a regular file.
        Watch w;
        w.config_all();
        w.plan(0, "exit 132\nhang\n");
        ASSERT_EQ(mkfifo((w.d / "data/.bootchk").c_str(), 0644), 0);
        vt::write_file(w.d / "tmp/zvupgrade.tgz", "x");
        w.start();
        ASSERT_TRUE(w.wait_starts(2, 0, 5));
        EXPECT_EQ(w.starts()[0], w.name());
        EXPECT_EQ(w.starts()[1], w.name() + " -r 132");
        EXPECT_EQ(w.bootchk(), R"({"version":"3.0.0.1"})");
    }
}

TEST(HostileReads, EngineBootCheckAndBundleFifos)
{
    struct Case {
        const char *fifo;
        int status;
        const char *says;
    } cases[] = {
        {"data/.bootchk", 77, "luapath "},  // no boot-check file: scripts from the program's directory
        {"init.bin", 129, "failed to init lua engine"},
        {"init.lua", 129, "failed to init lua engine"},
    };
    for (auto &c : cases) {
        Engine e;
        if (std::string(c.fifo) == "init.lua")
            std::filesystem::remove(e.s / "init.lua");
        ASSERT_EQ(mkfifo((e.s / c.fifo).c_str(), 0644), 0);
        auto t0 = Clock::now();
        auto r = e.s.run({"-d"}, in_time());
        // The engine's failure pauses for a second (short-timer build) before its exit.
        EXPECT_LT(Clock::now() - t0, kWellBeforeTheKill) << c.fifo;
        EXPECT_EQ(r.status, c.status) << c.fifo << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.fifo << "\n" << r.out;
        if (c.status == 77) {
            EXPECT_NE(r.out.find("luapath " + e.s.d.path + "\n"), std::string::npos) << r.out;
        }
    }
}

// ---- Root code only from where nobody else can write ----

struct DataCase {
    const char *name;
    std::function<void(Watch &, const std::string &prog)> spoil;  // prog: data/<base>
    const char *why;                                              // nullptr: runs from data/
};

TEST(HostileData, ProgramsRunFromDataOnlyWhenNobodyElseCanWriteThem)
{
    const DataCase cases[] = {
        {"private", [](Watch &, const std::string &) {}, nullptr},
        {"world-writable data/", [](Watch &w, const std::string &) { chmod((w.d / "data").c_str(), 0777); },
         "./data/ is writable by others"},
        {"group-writable data/", [](Watch &w, const std::string &) { chmod((w.d / "data").c_str(), 0775); },
         "./data/ is writable by others"},
        {"foreign data/",
         [](Watch &w, const std::string &) { ASSERT_EQ(chown((w.d / "data").c_str(), kNobody, -1), 0); },
         "./data/ belongs to another user"},
        {"foreign program", [](Watch &, const std::string &p) { ASSERT_EQ(chown(p.c_str(), kNobody, -1), 0); },
         "belongs to another user"},
        {"world-writable program", [](Watch &, const std::string &p) { chmod(p.c_str(), 0757); },
         "is writable by others"},
        {"program is a link",
         [](Watch &w, const std::string &p) {
             std::filesystem::remove(p);
             ASSERT_EQ(symlink((w.d / w.name()).c_str(), p.c_str()), 0);
         },
         "is not a regular file"},
    };
    for (auto &c : cases) {
        Watch w;
        w.config_all();
        w.plan(0, "hang\n");
        vt::write_file(w.d / "data/.bootchk", R"({"version":"3.0.0.1","plugindata":1})");
        std::string prog = w.d / ("data/" + w.name());
        vt::copy_file(w.d / w.name(), prog);
        chmod(prog.c_str(), 0755);
        c.spoil(w, prog);
        w.start();
        ASSERT_TRUE(w.wait_starts(1)) << c.name;
        std::string out = w.daemon->out();
        if (!c.why) {
            EXPECT_EQ(w.starts()[0], "./data//" + w.name() + " -T ./tmp/ -D ./data/ -O velnor") << c.name;
            EXPECT_EQ(out.find("refusing"), std::string::npos) << out;
            continue;
        }
        // Refused and said so; the cycle fails over to the daemon's own copy, as for a program
        // that cannot be executed, and the boot-check file is gone.
        std::string said = "refusing to run ./data//" + w.name() + ": ";
        EXPECT_NE(out.find(said), std::string::npos) << c.name << "\n" << out;
        EXPECT_NE(out.find(c.why, out.find(said)), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(w.starts()[0], w.name() + " -r 129") << c.name;
        EXPECT_FALSE(vt::file_exists(w.d / "data/.bootchk")) << c.name;
    }
}

TEST(HostileData, ProgramBelowAWritableSubdirectoryIsRefused)
{
    Watch w(0);
    w.names.push_back(wt::unique_name());
    const std::string base = "sub/" + w.name();
    vt::make_dirs(w.d / "sub");
    vt::make_dirs(w.d / "data/sub");
    chmod((w.d / "data/sub").c_str(), 0777);
    vt::copy_file(vt::test_bin("watchd/wd_prog"), w.d / base);
    vt::copy_file(vt::test_bin("watchd/wd_prog"), w.d / ("data/" + base));
    chmod((w.d / base).c_str(), 0755);
    chmod((w.d / ("data/" + base)).c_str(), 0755);
    w.plan(0, "hang\n");
    w.config(R"({"__watch":{"processes":[{"base":")" + base + "\"}]}}");
    vt::write_file(w.d / "data/.bootchk", R"({"version":"3.0.0.1","plugindata":1})");
    w.start();
    ASSERT_TRUE(w.wait_starts(1));
    EXPECT_EQ(w.starts()[0], base + " -r 129");
    EXPECT_NE(w.daemon->out().find("refusing to run ./data//" + base + ": ./data//sub is writable by others\n"),
              std::string::npos)
        << w.daemon->out();
}

TEST(HostileData, UnpackedProgramsBelongToTheDaemonWhoeverPackedThem)
{
    // An archive packed by another user with files everybody may write still unpacks into
    // programs that only the daemon's user may change, so they run from data/.
    Watch w;
    w.config_all();
    w.plan(0, "exit 130\nhang\n");
    auto r = vt::run({"tar", "--owner=65534", "--group=65534", "--mode=a+w", "-czf", w.d / "tmp/zvupgrade.tgz", "-C",
                      w.d.path, w.name()});
    ASSERT_EQ(r.status, 0) << r.err;
    w.start();
    ASSERT_TRUE(w.wait_starts(2));
    EXPECT_EQ(w.starts()[1], "./data//" + w.name() + " -r 130 -T ./tmp/ -D ./data/ -O velnor") << w.daemon->out();
    struct stat st;
    ASSERT_EQ(stat((w.d / ("data/" + w.name())).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(HostileData, ArchiveCutShortLeavesTheTreeInUseAlone)
{
    // tar extracts the first member of a truncated archive, then fails: the tree that the
    // programs run from must not end up half new.
    Watch w;
    w.config_all();
    w.plan(0, "exit 130\nhang\n");
    vt::TempDir src;
    vt::write_file(src / "marker", "new");
    std::string noise(1 << 20, '\0');
    for (size_t i = 0; i < noise.size(); i++)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    vt::write_file(src / "zbig", noise);
    std::string pkg = w.d / "tmp/zvupgrade.tgz";
    auto r = vt::run({"tar", "-czf", pkg, "-C", src.path, "marker", "zbig"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(truncate(pkg.c_str(), (off_t)vt::read_file(pkg).size() / 2), 0);
    vt::write_file(w.d / "data/marker", "old");
    vt::write_file(w.d / "data/.bootchk", R"({"version":"3.0.0.1","plugindata":1})");
    vt::copy_file(w.d / w.name(), w.d / ("data/" + w.name()));
    chmod((w.d / ("data/" + w.name())).c_str(), 0755);
    w.start();
    ASSERT_TRUE(w.wait_starts(2));
    EXPECT_EQ(vt::read_file(w.d / "data/marker"), "old");
    EXPECT_FALSE(vt::file_exists(w.d / "data/zbig"));
    EXPECT_EQ(w.bootchk(), R"({"version":"3.0.0.1","plugindata":1})");
    for (const auto &e : std::filesystem::directory_iterator(w.d / "data"))
        EXPECT_NE(e.path().filename().string().rfind(".unpack.", 0), 0u) << e.path();
}

TEST(HostileData, EngineIgnoresTheBootCheckOfAWritableDataDirectory)
{
    for (mode_t mode : {0755, 0777}) {
        Engine e;
        e.s.bundle("function lcmd_boot() end\nfunction lcmd_init() end\nfunction lcmd_runmsg() end\n"
                   "function lcmd_errhandle(e) return e end\nfunction lcmd_loop() os.exit(78) end\n",
                   "data/init.lua");
        vt::write_file(e.s / "data/.bootchk", R"({"luadata":1})");
        chmod((e.s / "data").c_str(), mode);
        auto r = e.s.run({"-d"});
        bool from_data = mode == 0755;
        EXPECT_EQ(r.status, from_data ? 78 : 77) << r.out;
        EXPECT_EQ(r.out.find("is writable by others: boot-check file ignored") != std::string::npos, !from_data)
            << r.out;
    }
}

TEST(HostileData, DaemonStartedUnderAnOpenUmaskCreatesNothingOthersCanWrite)
{
    Watch w;
    std::filesystem::remove_all(w.d / "tmp");
    std::filesystem::remove_all(w.d / "data");
    w.config_all();
    w.plan(0, "hang\n");
    vt::RunOptions opt = at_root();
    w.daemon.emplace(vt::spawn({"sh", "-c", "umask 000; exec " + (w.d / "ostreld")}, opt));
    ASSERT_TRUE(w.wait_starts(1));
    struct stat st;
    for (const char *p : {"tmp", "data"}) {
        ASSERT_EQ(stat((w.d / p).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    }
    ASSERT_EQ(stat((w.d / "tmp/ostreld.run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(HostileData, UpgradeFilesOfAnOpenUmaskDaemonAreOwnerWritable)
{
    Watch w;
    w.config_all();
    w.plan(0, "exit 131\nhang\n");
    vt::write_file(w.d / "tmp/zvupgrade.tgz", "bundle");
    vt::RunOptions opt = at_root();
    w.daemon.emplace(vt::spawn({"sh", "-c", "umask 000; exec " + (w.d / "ostreld")}, opt));
    ASSERT_TRUE(w.wait_starts(2));
    struct stat st;
    ASSERT_EQ(stat((w.d / "data/init.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((w.d / "data/.bootchk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// ---- A kill of the daemon at every step of an upgrade ----

struct KillCase {
    const char *name;
    int code;
    const char *step;
    // State right after the kill.
    bool installed;     // the new bundle / program is in data/
    bool recorded;      // the boot-check file names it
    size_t temp_files;  // data/init.bin.XXXXXX left by the copy, data/.unpack.XXXXXX by the unpack
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

class HostileUpgradeKill : public ::testing::TestWithParam<KillCase> {};

size_t temp_files(const Watch &w)
{
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(w.d / "data")) {
        std::string name = e.path().filename();
        n += name.rfind("init.bin.", 0) == 0 || name.rfind(".bootchk.", 0) == 0 || name.rfind(".unpack.", 0) == 0;
    }
    return n;
}

TEST_P(HostileUpgradeKill, LeavesTheOldStateOrTheNew)
{
    const auto &c = GetParam();
    Watch w;
    w.config_all();
    // Once for the killed daemon, once for the next one when the test says go; then it stays.
    const std::string code = std::to_string(c.code);
    w.plan(0, "exit " + code + "\nexit " + code + " after go 1\nhang\n");
    std::string pkg = w.d / "tmp/zvupgrade.tgz";
    std::string bundle(3000, 'b');  // more than one block of the copy
    if (c.code == 130) {
        auto r = vt::run({"tar", "-czf", pkg, "-C", w.d.path, w.name()});
        ASSERT_EQ(r.status, 0) << r.err;
    } else {
        vt::write_file(pkg, bundle);
    }
    std::string installed = c.code == 130 ? w.d / ("data/" + w.name()) : w.d / "data/init.bin";
    std::string flag = c.code == 130 ? "plugindata" : "luadata";

    w.start({}, {{"OSTRELD_PAUSE_AT", c.step}});
    ASSERT_TRUE(w.wait_out(std::string("paused at ") + c.step + "\n")) << w.daemon->out();
    w.kill_daemon();
    EXPECT_EQ(vt::file_exists(installed), c.installed);
    if (c.installed && c.code == 131) {
        EXPECT_EQ(vt::read_file(installed), bundle);
    }
    EXPECT_EQ(vt::file_exists(w.d / "data/.bootchk"), c.recorded);
    if (c.recorded) {
        EXPECT_EQ(w.bootchk(), R"({"version":"3.0.0.1",")" + flag + R"(":1})");
    }
    EXPECT_EQ(temp_files(w), c.temp_files);
    // Not recorded: the package is still there to be installed again. Recorded: it may be.
    if (!c.recorded) {
        EXPECT_TRUE(vt::file_exists(pkg));
    }

    // The next daemon clears the leftovers at start and boots from what the kill left: the new
    // tree only once it was recorded.
    w.daemon.reset();
    w.start();
    ASSERT_TRUE(w.wait_starts(2));
    EXPECT_EQ(temp_files(w), 0u);
    std::string data_tail = " -T ./tmp/ -D ./data/ -O velnor";
    bool from_data = c.code == 130 && c.recorded;
    EXPECT_EQ(w.starts()[1], from_data ? "./data//" + w.name() + data_tail : w.name());

    // Asked again, it completes the upgrade.
    vt::write_file(w.d / "go", "go\n");
    ASSERT_TRUE(w.wait_starts(3, 0, 20));
    EXPECT_EQ(temp_files(w), 0u);
    EXPECT_FALSE(vt::file_exists(pkg));
    EXPECT_NE(w.bootchk().find("\"" + flag + "\":1"), std::string::npos) << w.bootchk();
    if (c.code == 131) {
        EXPECT_EQ(vt::read_file(installed), bundle);
    }
    EXPECT_EQ(w.starts()[2], c.code == 130 ? "./data//" + w.name() + " -r 130" + data_tail : w.name() + " -r 131");
}

INSTANTIATE_TEST_SUITE_P(Steps, HostileUpgradeKill,
                         ::testing::Values(KillCase{"BundleWhileCopying", 131, "copying", false, false, 1},
                                           KillCase{"BundleInstalled", 131, "installed", true, false, 0},
                                           KillCase{"BundleRecorded", 131, "recorded", true, true, 0},
                                           KillCase{"UnpackExtracted", 130, "unpacked", false, false, 1},
                                           KillCase{"UnpackInstalled", 130, "installed", true, false, 0},
                                           KillCase{"UnpackRecorded", 130, "recorded", true, true, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
