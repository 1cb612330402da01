// Helpers for tests that run the real programs in temporary directories.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vt {

// A fresh directory under /tmp, removed by the destructor unless VEL_KEEP_TMP is set.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content, int mode = 0644);
bool file_exists(const std::string &path);
void make_dirs(const std::string &path);
void copy_file(const std::string &from, const std::string &to);
// Copies the installed files of build/stage (programs, library, config) into dir, with empty tmp/ and data/.
void copy_stage(const std::string &dir);
// Copies the shared Lua test code of tests/support/lua/ (cases.lua, serve.lua, ...) into dir, where a bundle
// loads it with dofile(rootpath .. "/<name>").
void copy_support_lua(const std::string &dir);
// The checks a bundle wrote to dir/rec.txt with records.lua, one "name|outcome" line each: name -> outcome
// ("ok", or "FAIL|detail"; "?" for a line without a bar). Empty when there is no such file.
std::map<std::string, std::string> read_records(const std::string &dir);
// A program of the test build (short timers, test servers): VEL_TEST_BIN_DIR/name.
std::string test_bin(const std::string &name);
// Stage program: VEL_STAGE_DIR/name.
std::string stage_bin(const std::string &name);

struct RunResult {
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;   // the signal that ended it, else 0
    bool timed_out = false;
    std::string out;  // standard output
    std::string err;  // standard error
};

struct RunOptions {
    std::string cwd;                           // empty: current directory
    std::map<std::string, std::string> env;    // added to the environment
    std::chrono::milliseconds timeout{30000};  // killed (SIGKILL) after this
    std::string input;                         // standard input
    std::string exec_path;                     // when set, executed instead of argv[0] (argv may be empty)
};

// Every program a test starts leads a process group of its own and is SIGKILLed when the test process
// ends (a test runner's timeout, a crash), so that no engine outlives its test.
//
// argv[0] is the program that is executed (unless opt.exec_path is set; a name without a slash is found
// through PATH) and the program's first word. Whatever the program leaves running in its group is killed
// when it ends, or when the time is up.
RunResult run(const std::vector<std::string> &argv, const RunOptions &opt = {});

// A program left running in the background; stdout and stderr go to files. The owner of its process group:
// the destructor SIGKILLs the program and everything it started in its group, and reaps it, however the test
// leaves the scope (an ASSERT_ that returns, an exception). Until then an ended program stays unreaped, so
// that its pid and group id cannot be handed out again.
struct Process {
    pid_t pid = -1;
    std::string out_path, err_path;
    int status = -1, signal = 0;
    bool exited = false;
    Process() = default;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    Process(Process &&o) noexcept;
    ~Process();                                    // SIGKILLs its group and reaps it
    bool wait(std::chrono::milliseconds timeout);  // true when it ended (status and signal then set)
    void kill_now(int sig = 9);
    std::string out() const;
    std::string err() const;
};
Process spawn(const std::vector<std::string> &argv, const RunOptions &opt = {});

// In a child just forked from parent: asks for SIGKILL when the parent dies, and ends at once when it
// already has (run and spawn do this for theirs; a test that forks a program itself calls it). The signal
// comes when the thread that forked ends, so programs are started from the test's own thread.
void end_with_parent(pid_t parent);

// A copy of the stage in a temporary directory: the engine (or another build of it, such as the
// short-timer one), the gateway library, empty tmp/ and data/. Roles are links named after them.
struct Stage {
    TempDir d;
    explicit Stage(const std::string &program = "");
    std::string operator/(const std::string &name) const { return d / name; }
    std::string exe() const { return d / "velnor-dpi-inner"; }
    // Writes a bundle (init.lua unless where says otherwise).
    void bundle(const std::string &text, const std::string &where = "init.lua") const;
    // The engine under a role's name ("ut", "CLI_client"), linked on first use.
    std::string role(const std::string &name) const;
    RunResult run(std::vector<std::string> args, const RunOptions &opt = {}) const;
    RunResult run_as(const std::string &name, std::vector<std::string> args, const RunOptions &opt = {}) const;
    Process start(std::vector<std::string> args, const RunOptions &opt = {}) const;
};

// Polls pred every 20 ms until it holds or the time is up.
bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds timeout);

// A kB figure of a live process's /proc status ("VmRSS", "VmSize", ...), or -1.
long status_kb(pid_t pid, const std::string &field);
// Resident memory of a live process in kB (VmRSS), or -1.
inline long rss_kb(pid_t pid) { return status_kb(pid, "VmRSS"); }

size_t count_of(const std::string &hay, const std::string &needle);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and closed).
int free_loopback_port();

}  // namespace vt
