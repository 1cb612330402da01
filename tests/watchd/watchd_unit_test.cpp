// The watch daemon's pure functions and its configuration reader, in process.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_cjson.h"
#include "app_dpi_build.h"
#include "app_dpi_process.h"
#include "test_support.h"
#include "watch_daemon.h"

namespace {

// Runs the body inside a fresh directory, as the daemon runs inside its own.
struct InDir {
    // The fresh directory; declared before old so that it still exists while the destructor body
    // changes back out of it.
    vt::TempDir d;
    // The working directory from before the test, restored by the destructor.
    char old[4096];
    InDir()
    {
        // Saved before the chdir below, so that the destructor returns the runner to where it was.
        EXPECT_NE(getcwd(old, sizeof(old)), nullptr);
        // Both directories exist before the chdir, so the code under test finds the relative
        // "data/" and "tmp/" paths the daemon uses inside its own directory.
        vt::make_dirs(d / "data");
        vt::make_dirs(d / "tmp");
        EXPECT_EQ(chdir(d.path.c_str()), 0);
    }
    // Members are destroyed after this body runs, so the process leaves the directory before it is
    // removed.
    ~InDir() { EXPECT_EQ(chdir(old), 0); }
};

// The cases show how ip_int packs a version: up to four dot-separated parts, one byte each with
// the first part highest. Later parts are ignored ("3.0.0.1.9"), empty parts are skipped
// ("..3...0.0.1."), and each part is taken modulo 256 ("256.1" leaves only the 1 in the second
// byte).
TEST(WatchVersion, PacksAndCompares)
{
    // The expected values show the text being used directly: "1a" gives 1*10 + ('a' - '0') = 59 in
    // the top byte, and an empty string gives 0.
    struct Case {
        const char *v;
        unsigned int packed;
    } cases[] = {
        {"3.0.0.1", (3u << 24) | 1},
        {"3.1", (3u << 24) | (1u << 16)},
        {"3.0.0.1.9", (3u << 24) | 1},
        {"256.1", 1u << 16},
        {"", 0},
        {"..3...0.0.1.", (3u << 24) | 1},
        {"1a", static_cast<unsigned>((10 + ('a' - '0')) % 256) << 24},
    };
    for (auto &c : cases)
        EXPECT_EQ(ip_int(c.v), c.packed) << c.v;

    struct Cmp {
        const char *v;
        int sign;  // of version_cmp(v, "3.0.0.1")
    } cmps[] = {
        {"3.0.0.1", 0}, {"3.0.0.1.7", 0}, {"4.0", 1},        {"3.0.0.2", 1}, {"2.9.9.9", -1},
        {"3.0.0", -1},  {"", -1},         {"131.0.0.1", -1}, {"200.1", -1},  {"130.255.255.255", 1},
    };
    for (auto &c : cmps) {
        int r = version_cmp(c.v, "3.0.0.1");
        // Only the sign of the result is checked, so any magnitude version_cmp returns passes.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.v;
    }
}

TEST(WatchBootSpace, ChosenFromTheBootCheckFile)
{
    struct Case {
        const char *content;  // nullptr: no file
        int space;
        // Whether data/.bootchk still exists after the call.
        bool file_stays;
    } cases[] = {
        {nullptr, BOOT_SPACE_SYS, false},
        {R"({"version":"3.0.0.1","plugindata":1})", BOOT_SPACE_DATA, true},
        {R"({"VERSION":"4.0","PluginData":1})", BOOT_SPACE_DATA, true},
        {R"({"version":"3.0.0.1","plugindata":0})", BOOT_SPACE_SYS, true},
        {R"({"version":"3.0.0.1"})", BOOT_SPACE_SYS, true},
        {R"({"version":"3.0.0.1","plugindata":true})", BOOT_SPACE_DATA, true},
        {R"({"version":"2.9.9.9","plugindata":1})", BOOT_SPACE_SYS, false},
        {R"({"version":"3.0.0","plugindata":1})", BOOT_SPACE_SYS, false},
        {R"({"version":"131.0.0.1","plugindata":1})", BOOT_SPACE_SYS, false},
        {R"({"version":"","plugindata":1})", BOOT_SPACE_SYS, false},
        {R"({"version":3,"plugindata":1})", BOOT_SPACE_SYS, true},
        {R"({"plugindata":1})", BOOT_SPACE_SYS, true},
        {"not json", BOOT_SPACE_SYS, true},
        {R"(["version","3.0.0.1"])", BOOT_SPACE_SYS, true},
    };
    for (auto &c : cases) {
        InDir in;
        if (c.content)
            vt::write_file("data/.bootchk", c.content);
        // Zero-initialised, so no state carries over between cases.
        watch_daemon_t daemon{};
        EXPECT_EQ(find_boot_space(&daemon), c.space) << (c.content ? c.content : "(none)");
        EXPECT_EQ(vt::file_exists("data/.bootchk"), c.file_stays) << (c.content ? c.content : "(none)");
    }
}

// The return value is 1 only when a file was actually deleted; a missing file gives 0.
TEST(WatchBootSpace, ExitCleanReportsOnlyADeletion)
{
    InDir in;
    EXPECT_EQ(bootchk_exit_clean(), 0);
    vt::write_file("data/.bootchk", "{}");
    EXPECT_EQ(bootchk_exit_clean(), 1);
    EXPECT_FALSE(vt::file_exists("data/.bootchk"));
    // Readable but not deletable (a directory, which also refuses root): no new cycle.
    vt::make_dirs("data/.bootchk/x");
    // A non-empty directory cannot be unlinked, so the call returns 0 and leaves it in place;
    // find_boot_space then treats it as no usable file.
    EXPECT_EQ(bootchk_exit_clean(), 0);
    watch_daemon_t daemon{};
    EXPECT_EQ(find_boot_space(&daemon), BOOT_SPACE_SYS);
}

// A missing, empty or unparsable file gives -1. Valid JSON without a usable process list yields
// one default process, "velnor-dpi-inner". Keys match in any case, and only a JSON true enables
// excheck. An entry without a string base fails the whole read, yet the last case still returns 0
// with four processes, because the two empty entries after the fourth are not rejected.
TEST(WatchConfig, ReadsTheWatchMember)
{
    struct Case {
        const char *json;  // nullptr: no file
        int rc;
        int count;
        const char *first;
        bool first_alive;
    } cases[] = {
        {nullptr, -1, 0, "", false},
        {"", -1, 0, "", false},
        {"not json {", -1, 0, "", false},
        {"{}", 0, 1, "velnor-dpi-inner", false},
        {R"({"__watch":{}})", 0, 1, "velnor-dpi-inner", false},
        {R"({"__watch":{"processes":[]}})", 0, 1, "velnor-dpi-inner", false},
        {R"({"__watch":{"processes":[{"base":"a","excheck":true}]}})", 0, 1, "a", true},
        {R"({"__WATCH":{"Processes":[{"Base":"a","EXCHECK":true}]}})", 0, 1, "a", true},
        {R"({"__watch":{"processes":[{"base":"a","excheck":1}]}})", 0, 1, "a", false},
        {R"({"__watch":{"processes":[{"base":"a","excheck":"true"}]}})", 0, 1, "a", false},
        {R"({"__watch":{"processes":[{"base":"a","excheck":false}]}})", 0, 1, "a", false},
        {R"({"__watch":{"processes":[{"base":"a"},{"excheck":true}]}})", -1, 0, "", false},
        {R"({"__watch":{"processes":[{"base":7}]}})", -1, 0, "", false},
        {R"({"__watch":{"processes":[1]}})", -1, 0, "", false},
        {R"({"__watch":{"processes":[{"base":"a"},{"base":"b"},{"base":"c"},{"base":"d"},{},{}]}})", 0, 4, "a", false},
    };
    for (auto &c : cases) {
        InDir in;
        if (c.json)
            vt::write_file("config", c.json);
        watch_daemon_t daemon{};
        std::string what = c.json ? c.json : "(none)";
        // ASSERT rather than EXPECT, so a wrong return code stops the case before its fields are
        // read.
        ASSERT_EQ(daemon_init("config", &daemon), c.rc) << what;
        if (c.rc < 0)
            continue;
        EXPECT_EQ(daemon.sub_cnt, c.count) << what;
        EXPECT_STREQ(daemon.pids[0].base, c.first) << what;
        // daemon_init only reads the configuration; no pid is set until a program is started.
        EXPECT_EQ(daemon.pids[0].pid, 0) << what;
        if (c.first_alive) {
            EXPECT_EQ(std::string(daemon.pids[0].alivefile), std::string("./tmp//") + c.first + ".alive");
            char cwd[4096];
            // Taken inside InDir, so it is the temporary directory the absolute alive path must
            // start with.
            ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
            EXPECT_EQ(std::string(daemon.pids[0].alivefile_abs), std::string(cwd) + "/tmp//" + c.first + ".alive");
        } else {
            EXPECT_STREQ(daemon.pids[0].alivefile, "") << what;
        }
    }
}

// Worked lengths: "./data//" is 8 characters, so 8 + 247 = 255 fits and 248 does not. With
// excheck, the relative alive path "./tmp//" + base + ".alive" is 7 + 247 + 6 = 260, which is too
// long. For a 230-character name it is 243, but the absolute form adds the temporary directory's
// path and passes 255.
TEST(WatchConfig, RefusesNamesThatDoNotFitAnArgument)
{
    // 247 characters still fit "./data//" + base in 255; the alive path is longer.
    std::string fits(247, 'p'), too_long(248, 'p');
    struct Case {
        std::string base;
        bool excheck;
        int rc;
    } cases[] = {
        {fits, false, 0},
        {too_long, false, -1},
        {fits, true, -1},
        {std::string(230, 'p'), true, -1},  // the absolute alive path no longer fits
        {std::string(40, 'p'), true, 0},
        {std::string(5000, 'p'), false, -1},
    };
    for (auto &c : cases) {
        InDir in;
        vt::write_file("config", R"({"__watch":{"processes":[{"base":")" + c.base + "\"" +
                                     (c.excheck ? R"(,"excheck":true)" : "") + "}]}}");
        watch_daemon_t daemon{};
        EXPECT_EQ(daemon_init("config", &daemon), c.rc) << c.base.size() << (c.excheck ? " watched" : "");
    }
}

// Only a JSON true counts; 1, the string "true", false, null and a missing key all read as 0. The
// key lookup ignores case, so "MIXED" finds "Mixed", and a null object gives 0.
TEST(WatchKit, GetItemBoolIsStrict)
{
    cJSON *root = cJSON_Parse(R"({"t":true,"f":false,"one":1,"s":"true","n":null,"Mixed":true})");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(cJSON_GetItemBool(root, "t"), 1);
    EXPECT_EQ(cJSON_GetItemBool(root, "MIXED"), 1);
    for (const char *k : {"f", "one", "s", "n", "missing"})
        EXPECT_EQ(cJSON_GetItemBool(root, k), 0) << k;
    EXPECT_EQ(cJSON_GetItemBool(nullptr, "t"), 0);
    cJSON_Delete(root);
}

TEST(WatchKit, CloseFdFromClosesEverythingAbove)
{
    // In a child: closing descriptors would take the test runner's own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves with _exit, so the runner's exit handlers and buffered output are not run
    // twice.
    if (pid == 0) {
        // Descriptors 0 to 2 are open, so this one is at least 3; the copy at 200 checks that
        // closing goes well past the lowest free numbers.
        int a = open("/dev/null", O_RDONLY);
        int b = dup2(a, 200);
        process_closefd_from(0);  // below 1 means 3
        bool std_open = fcntl(0, F_GETFD) >= 0 && fcntl(1, F_GETFD) >= 0 && fcntl(2, F_GETFD) >= 0;
        bool closed = fcntl(a, F_GETFD) < 0 && fcntl(b, F_GETFD) < 0;
        _exit(std_open && closed && a >= 3 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Status 0 means all three conditions held in the child: standard descriptors open, both
    // others closed, and a above 2.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(WatchTimers, SegvDelaysGrowThenStay)
{
    watch_daemon_t daemon{};
    // The delay grows by 600 on each call from 60, reaches the 7200 cap on the fourth and then
    // stays there; the count is kept in the daemon structure.
    int expected[] = {60, 660, 1260, 7200, 7200, 7200};
    for (int e : expected)
        EXPECT_EQ(segv_sleep(&daemon), e);
}

TEST(WatchFiles, WriteBufReplacesWholeWithoutFollowingLinks)
{
    InDir in;
    vt::write_file("outside", "keep");
    // Relative to data/, the link points at "outside" in the test directory, which must keep its
    // content.
    ASSERT_EQ(symlink("../outside", "data/.bootchk"), 0);
    ASSERT_EQ(file_write_buf("data/.bootchk", "{\"a\":1}", 7), 0);
    EXPECT_EQ(vt::read_file("outside"), "keep");
    EXPECT_EQ(vt::read_file("data/.bootchk"), "{\"a\":1}");
    struct stat st;
    ASSERT_EQ(lstat("data/.bootchk", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A missing parent directory is reported as -1 rather than created.
    EXPECT_EQ(file_write_buf("nodir/x", "a", 1), -1);
}

TEST(WatchFiles, TargetsWeMayNotWriteKeepTheirContent)
{
    // A writable boot-check file keeps its mode when it is rewritten.
    InDir in;
    vt::write_file("data/.bootchk", "{}", 0600);
    ASSERT_EQ(file_write_buf("data/.bootchk", "{\"a\":1}", 7), 0);
    struct stat st;
    ASSERT_EQ(stat("data/.bootchk", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Read-only targets in a writable directory: checked as an unprivileged user, since
    // root may write any file.
    vt::write_file("data/.bootchk", "old", 0444);
    vt::write_file("data/init.bin", "old bundle", 0444);
    vt::write_file("src", "new bundle", 0644);
    // With the directories open to everyone, the unprivileged child could create and rename files
    // there, so any refusal must come from the targets' own read-only modes.
    ASSERT_EQ(chmod(in.d.path.c_str(), 0777), 0);
    ASSERT_EQ(chmod("data", 0777), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit code 2 marks a failed switch of user, which is distinct from 1 for an accepted
        // write.
        if (geteuid() == 0 && setuid(65534) != 0)
            _exit(2);
        bool refused = file_write_buf("data/.bootchk", "{}", 2) == -1 && copy_file("src", "data/init.bin") == -1;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(vt::read_file("data/.bootchk"), "old");
    EXPECT_EQ(vt::read_file("data/init.bin"), "old bundle");
}

TEST(WatchFiles, NewCopyIsOwnerOnlyLessTheUmask)
{
    struct Case {
        mode_t mask;
        mode_t mode;
    } cases[] = {{022, 0700}, {077, 0700}, {0, 0700}, {0277, 0500}};
    for (auto &c : cases) {
        InDir in;
        vt::write_file("src", "bundle", 0644);
        mode_t old = umask(c.mask);
        int rc = copy_file("src", "data/init.bin");
        umask(old);
        ASSERT_EQ(rc, 0);
        struct stat st;
        ASSERT_EQ(lstat("data/init.bin", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "umask " << std::oct << c.mask;
        EXPECT_EQ(vt::read_file("data/init.bin"), "bundle");
    }
}

// Only names made of the target's own name, a dot and exactly six letters or digits are cleared,
// and only for the target being written. That is why the init.bin leftover goes at copy_file while
// the .bootchk one waits for file_write_buf.
TEST(WatchFiles, LeftoversOfAnInterruptedWriteGoBeforeTheNext)
{
    InDir in;
    vt::write_file("src", "bundle", 0644);
    vt::write_file("data/init.bin.Ab3xYz", std::string(4096, 'x'));
    vt::write_file("data/.bootchk.q1W2e3", "{");
    // Names that only look alike stay.
    for (const char *keep :
         {"data/init.bin.keep", "data/init.bin.Ab3xY!", "data/init.bin.Ab3xYzz", "data/xinit.bin.Ab3xYz"})
        vt::write_file(keep, "mine");
    ASSERT_EQ(copy_file("src", "data/init.bin"), 0);
    EXPECT_FALSE(vt::file_exists("data/init.bin.Ab3xYz"));
    EXPECT_TRUE(vt::file_exists("data/.bootchk.q1W2e3"));  // another target's
    ASSERT_EQ(file_write_buf("data/.bootchk", "{}", 2), 0);
    EXPECT_FALSE(vt::file_exists("data/.bootchk.q1W2e3"));
    for (const char *keep :
         {"data/init.bin.keep", "data/init.bin.Ab3xY!", "data/init.bin.Ab3xYzz", "data/xinit.bin.Ab3xYz"})
        EXPECT_EQ(vt::read_file(keep), "mine") << keep;
}

// The archive holds prog and lib, while data/ already has lib/old and other; both must survive the
// merge.
TEST(WatchFiles, UnpackedTreeMergesIntoTheDataDirectory)
{
    // Directories in both are merged, files replaced; what the archive lacks stays.
    InDir in;
    vt::make_dirs("pkg/lib");
    vt::write_file("pkg/prog", "new prog", 0755);
    vt::write_file("pkg/lib/x", "x");
    vt::make_dirs("data/lib");
    vt::write_file("data/lib/old", "keep");
    vt::write_file("data/prog", "old prog", 0755);
    vt::write_file("data/other", "keep");
    auto r = vt::run({"tar", "-czf", "tmp/zvupgrade.tgz", "-C", "pkg", "prog", "lib"});
    ASSERT_EQ(r.status, 0) << r.err;
    watch_daemon_t daemon{};
    daemon_upgrade(&daemon, 130);
    EXPECT_EQ(vt::read_file("data/prog"), "new prog");
    EXPECT_EQ(vt::read_file("data/lib/x"), "x");
    EXPECT_EQ(vt::read_file("data/lib/old"), "keep");
    EXPECT_EQ(vt::read_file("data/other"), "keep");
    EXPECT_EQ(vt::read_file("data/.bootchk"), R"({"version":"3.0.0.1","plugindata":1})");
    EXPECT_FALSE(vt::file_exists("tmp/zvupgrade.tgz"));
    // Every entry is counted, since no filename is empty; four means no staging directory remains
    // after the unpack.
    size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator("data"))
        entries += e.path().filename() != "";
    EXPECT_EQ(entries, 4u);  // prog, lib, other, .bootchk: no staging left
}

// The first call fails to write the record and keeps both the package and the directory; once the
// empty directory is removed, the same call installs init.bin, writes the record and removes the
// package.
TEST(WatchFiles, UnrecordedUpgradeKeepsItsPackageForARetry)
{
    // A directory in the place of the boot-check file refuses the record (root too): the package
    // must stay, so that the next upgrade exit installs and records it.
    InDir in;
    vt::write_file("tmp/zvupgrade.tgz", "bundle v2");
    vt::make_dirs("data/.bootchk");
    watch_daemon_t daemon{};
    daemon_upgrade(&daemon, APP_RETCODE_UPDATE_LUA);
    EXPECT_EQ(vt::read_file("tmp/zvupgrade.tgz"), "bundle v2");
    EXPECT_TRUE(std::filesystem::is_directory("data/.bootchk"));

    std::filesystem::remove("data/.bootchk");
    daemon_upgrade(&daemon, APP_RETCODE_UPDATE_LUA);
    EXPECT_EQ(vt::read_file("data/init.bin"), "bundle v2");
    EXPECT_EQ(vt::read_file("data/.bootchk"), R"({"version":"3.0.0.1","luadata":1})");
    EXPECT_FALSE(vt::file_exists("tmp/zvupgrade.tgz"));
}

// Bytes i*7 wrap through every value, zero included, over 5000 bytes, so a copy that stops at a
// zero byte or at one 4096-byte block would not match.
TEST(WatchFiles, CopyFileKeepsModeAndRefusesNonRegularSources)
{
    InDir in;
    std::string big(5000, 'x');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7);
    vt::write_file("src", big);
    vt::write_file("data/init.bin", "old", 0640);
    // Replacing an existing target keeps its 0640 mode, unlike a new copy, which gets 0700 less
    // the umask.
    ASSERT_EQ(copy_file("src", "data/init.bin"), 0);
    EXPECT_EQ(vt::read_file("data/init.bin"), big);
    struct stat st;
    ASSERT_EQ(stat("data/init.bin", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A FIFO source, a missing source and a missing destination directory each give -1, and none
    // of them may leave data/other.bin behind.
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    EXPECT_EQ(copy_file("fifo", "data/other.bin"), -1);
    EXPECT_EQ(copy_file("missing", "data/other.bin"), -1);
    EXPECT_EQ(copy_file("src", "nodir/x"), -1);
    EXPECT_FALSE(vt::file_exists("data/other.bin"));
}

}  // namespace
