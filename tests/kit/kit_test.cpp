// Logger, run file, directory change and JSON helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "app_cjson.h"
#include "app_dpi_common.h"
#include "app_dpi_process.h"
#include "test_support.h"

namespace {

// Restores the process-wide logger to level fatal and standard output when the test leaves scope,
// including when an assertion returns early, so one test's level or file does not carry into the
// next.
struct LogReset {
    ~LogReset() { vel_printf_prio("fatal", nullptr); }
};

TEST(Logger, LevelGatesLinesAndFileSwitches)
{
    LogReset reset;
    vt::TempDir d;
    std::string f = d / "log.txt";
    vel_printf_prio("fatal", f.c_str());
    // At level fatal only DEBUG_FATAL lines are written, so this error line never reaches the
    // file.
    velnor_printf(DEBUG_ERROR, "hidden %d", 1);
    velnor_printf(DEBUG_FATAL, "shown %d", 0);
    // Level names are matched by exact case, so "INFO" is ignored and the level stays at fatal.
    vel_printf_prio("INFO", f.c_str());  // no such name: level unchanged
    velnor_printf(DEBUG_ERROR, "still hidden");
    vel_printf_prio("verbose", f.c_str());
    velnor_printf(DEBUG_ERROR, "hidden too");
    vel_printf_prio("info", f.c_str());
    velnor_printf(DEBUG_INFO, "info line");
    velnor_printf(DEBUG_DEBUG, "debug hidden");
    std::string log = vt::read_file(f);
    // Exactly two lines are expected, "shown 0" and "info line"; both error lines and the debug
    // line are filtered out.
    EXPECT_EQ(vt::count_of(log, "\n"), 2u) << log;
    EXPECT_NE(log.find("[fatal][TestBody]: shown 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[info][TestBody]: info line\n"), std::string::npos);
    // Each line starts with a bracketed "YYYY-MM-DD HH:MM:SS" stamp, then the level name, then the
    // calling function's name. Inside a gtest TEST that function is TestBody.
    std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[fatal\]\[TestBody\]: shown 0\n)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;

    // Back to standard output: the file gets nothing more.
    vel_printf_prio("info", nullptr);
    // A null path sends output to standard output, so the next line is captured here rather than
    // appended to f.
    testing::internal::CaptureStdout();
    velnor_printf(DEBUG_WARN, "to stdout");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[warn][TestBody]: to stdout\n"), std::string::npos);
    // The file is byte-for-byte what it was before the switch, which shows a null path detaches
    // the old file.
    EXPECT_EQ(vt::read_file(f), log);
}

TEST(Logger, PrioGetAndMissingDirectory)
{
    LogReset reset;
    vt::TempDir d;
    std::string f = d / "x.log";
    vel_printf_prio("debug", f.c_str());
    char level[16] = "", file[256] = "";
    // The getter returns 0 and copies the current level name and file path into the caller's
    // buffers.
    EXPECT_EQ(vel_printf_prio_get(level, sizeof(level), file, sizeof(file)), 0);
    EXPECT_STREQ(level, "debug");
    EXPECT_EQ(std::string(file), f);
    // A 3-byte buffer receives "de", that is size minus one characters plus a terminator. A null
    // file buffer of size 0 is accepted.
    char shortlvl[3] = "";
    vel_printf_prio_get(shortlvl, sizeof(shortlvl), nullptr, 0);
    EXPECT_STREQ(shortlvl, "de");

    vel_printf_prio("trace", nullptr);
    // With no file set, the getter leaves the file buffer as "keep" instead of clearing it.
    char untouched[8] = "keep";
    vel_printf_prio_get(level, sizeof(level), untouched, sizeof(untouched));
    EXPECT_STREQ(level, "trace");
    EXPECT_STREQ(untouched, "keep");

    // For a path under directories that do not exist, the line is dropped and neither the file nor
    // the directories are created.
    std::string nowhere = d / "no/such/dir/log";
    vel_printf_prio("trace", nowhere.c_str());
    velnor_printf(DEBUG_FATAL, "dropped");
    EXPECT_FALSE(vt::file_exists(nowhere));
}

TEST(Logger, LongMessageIsCutAndLinesStayWholeAcrossThreads)
{
    LogReset reset;
    vt::TempDir d;
    std::string f = d / "log";
    vel_printf_prio("trace", f.c_str());
    std::string big(5000, 'x');
    velnor_printf(DEBUG_FATAL, "%s", big.c_str());
    std::string log = vt::read_file(f);
    size_t colon = log.find(": ");
    ASSERT_NE(colon, std::string::npos);
    // The text after ": " is 3968 bytes: 3967 'x' characters from the 5000-character message, then
    // the newline.
    EXPECT_EQ(log.size() - colon - 2, 3967u + 1u);  // 3967 characters, then the line end
    EXPECT_EQ(log.back(), '\n');

    // Starts the threaded part from an empty file. The test then expects all 1600 thread lines in
    // f.
    unlink(f.c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++)
                velnor_printf(DEBUG_INFO, "thread %d line %d", t, i);
        });
    // Re-selecting the same file four times while eight threads write must not lose, split or
    // merge any line.
    for (int t = 0; t < 4; t++)  // log file switches while others write
        vel_printf_prio("trace", f.c_str());
    for (auto &th : threads)
        th.join();
    log = vt::read_file(f);
    // The timestamp is matched loosely with [^\]]+. The function name is operator() because each
    // line comes from the lambda.
    std::regex line(R"(^\[[^\]]+\]\[info\]\[operator\(\)\]: thread \d line \d+$)");
    size_t lines = 0;
    // Walks the log line by line. The ASSERT on a missing newline means the last line must also be
    // terminated.
    for (size_t pos = 0; pos < log.size();) {
        size_t end = log.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(std::regex_match(log.substr(pos, end - pos), line)) << log.substr(pos, end - pos);
        pos = end + 1;
        lines++;
    }
    // 8 threads times 200 lines each gives 1600.
    EXPECT_EQ(lines, 1600u);
}

// A log path that is a planted link or a FIFO nobody reads: the link's target stays untouched, and the
// logging thread does not block.
TEST(Logger, NeverFollowsALinkNorBlocksOnAFifo)
{
    LogReset reset;
    vt::TempDir d;
    vt::write_file(d / "victim", "keep");
    // link.log is a symbolic link to victim, which holds "keep".
    ASSERT_EQ(symlink((d / "victim").c_str(), (d / "link.log").c_str()), 0);
    // Opening a FIFO for writing with no reader blocks under POSIX unless non-blocking mode is
    // used, so a logger that blocked would hang this test.
    ASSERT_EQ(mkfifo((d / "fifo.log").c_str(), 0600), 0);
    for (const char *name : {"link.log", "fifo.log"}) {
        vel_printf_prio("info", (d / name).c_str());
        velnor_printf(DEBUG_INFO, "line");
    }
    // victim is unchanged, so writing through the link path never reached the link's target.
    EXPECT_EQ(vt::read_file(d / "victim"), "keep");
}

TEST(RunFile, LocksWritesAndRefusesSecondHolder)
{
    vt::TempDir d;
    std::string f = d / "run.pid";
    // Returns an open descriptor that holds the lock and writes the 4 given bytes as the whole
    // file content.
    int fd = process_run_set(f.c_str(), "1234", 4);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vt::read_file(f), "1234");
    // FD_CLOEXEC is set, so the descriptor is not inherited across exec.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    testing::internal::CaptureStdout();
    // While the first descriptor is still open, a second call fails with -1, prints the path to
    // standard output and leaves the content alone.
    EXPECT_EQ(process_run_set(f.c_str(), "99", 2), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "already in use for " + f + "\n");
    EXPECT_EQ(vt::read_file(f), "1234");
    // Closing the descriptor releases the lock, so the next call succeeds.
    close(fd);

    // A zero-length write leaves the file empty, so any earlier content is truncated.
    fd = process_run_set(f.c_str(), "", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vt::read_file(f), "");
    close(fd);

    testing::internal::CaptureStdout();
    // A null name and an unopenable path both return -1, each with its own message.
    EXPECT_EQ(process_run_set(nullptr, "", 0), -1);
    EXPECT_EQ(process_run_set((d / "no/dir/x").c_str(), "", 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "NULL file name\nfailed to open " + (d / "no/dir/x") + "\n");
}

TEST(ChangeDir, TakesTheDirectoryPart)
{
    vt::TempDir d;
    vt::make_dirs(d / "data");
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof(old)));
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    // Neither "prog" (no directory part) nor a null argument changes the working directory.
    app_change_dir("prog");
    app_change_dir(nullptr);
    char now[4096];
    ASSERT_TRUE(getcwd(now, sizeof(now)));
    EXPECT_EQ(std::string(now), d.path);
    // Only the part before the last slash is used. The doubled slash still resolves to d/data.
    app_change_dir("./data//prog");
    ASSERT_TRUE(getcwd(now, sizeof(now)));
    EXPECT_EQ(std::string(now), d / "data");
    ASSERT_EQ(chdir(old), 0);
}

TEST(Json, GetItemNumberAndString)
{
    cJSON *o = cJSON_Parse(R"({"a":2.7,"b":-1.5,"t":true,"f":false,"s":"1","Mixed":7,"huge":1e300,"n":null})");
    ASSERT_TRUE(o);
    struct {
        const char *key;
        int want;
    } cases[] = {{"a", 2}, {"b", -1},     {"t", 1}, {"f", 0}, {"s", 0}, {"mixed", 7}, {"huge", 2147483647},
                 {"n", 0}, {"missing", 0}};
    for (auto &c : cases)
        EXPECT_EQ(cJSON_GetItemNumber(o, c.key), c.want) << c.key;
    // String lookup is also case-insensitive. It returns nullptr for a non-string value or a
    // missing key.
    EXPECT_STREQ(cJSON_GetItemString(o, "S"), "1");
    EXPECT_EQ(cJSON_GetItemString(o, "a"), nullptr);
    EXPECT_EQ(cJSON_GetItemString(o, "missing"), nullptr);
    cJSON_Delete(o);
}

TEST(Json, FromFile)
{
    vt::TempDir d;
    vt::write_file(d / "arr", "[1,2]");
    vt::write_file(d / "empty", "");
    vt::write_file(d / "bad", "{not json");
    cJSON *a = cjson_from_file((d / "arr").c_str());
    ASSERT_TRUE(a);
    EXPECT_TRUE(cJSON_IsArray(a));
    EXPECT_EQ(cJSON_GetArraySize(a), 2);
    cJSON_Delete(a);
    // An empty file, text that does not parse and a missing file all give nullptr.
    EXPECT_EQ(cjson_from_file((d / "empty").c_str()), nullptr);
    EXPECT_EQ(cjson_from_file((d / "bad").c_str()), nullptr);
    EXPECT_EQ(cjson_from_file((d / "missing").c_str()), nullptr);
}

TEST(Json, Additions)
{
    // Only the first 3 of the 6 bytes are copied, giving "abc".
    cJSON *s = cJSON_CreateStringLen("abcdef", 3);
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->valuestring, "abc");
    cJSON_Delete(s);

    // Head insert keeps the list usable: a later append lands at the end.
    cJSON *arr = cJSON_CreateArray();
    // Head 2, append 3, head 1, append 4 builds [1,2,3,4].
    cJSON_AddItemToArrayHead(arr, cJSON_CreateNumber(2));
    cJSON_AddItemToArray(arr, cJSON_CreateNumber(3));
    cJSON_AddItemToArrayHead(arr, cJSON_CreateNumber(1));
    cJSON_AddItemToArray(arr, cJSON_CreateNumber(4));
    char *txt = cJSON_PrintUnformatted(arr);
    EXPECT_STREQ(txt, "[1,2,3,4]");
    cJSON_free(txt);
    cJSON_Delete(arr);

    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringLenToObject(o, "k", "xyz", 2);
    txt = cJSON_PrintUnformatted(o);
    EXPECT_STREQ(txt, R"({"k":"xy"})");
    cJSON_free(txt);
    cJSON_Delete(o);

    const char *strs[5] = {};
    cJSON *three = cJSON_Parse(R"(["a","b","c"])");
    // Capped at 2 slots, a 3-element array returns 2 and fills strs[0] and strs[1].
    EXPECT_EQ(cjson_parse_array_string(three, strs, 2), 2);
    EXPECT_STREQ(strs[1], "b");
    cJSON *mixed = cJSON_Parse(R"(["a",5])");
    const char *strs2[5] = {};
    // The non-string 5 makes the call return -1, yet strs2[0] has already been filled with "a". A
    // null array returns 0.
    EXPECT_EQ(cjson_parse_array_string(mixed, strs2, 5), -1);
    EXPECT_STREQ(strs2[0], "a");
    EXPECT_EQ(cjson_parse_array_string(nullptr, strs2, 5), 0);
    cJSON_Delete(three);
    cJSON_Delete(mixed);
}

}  // namespace
