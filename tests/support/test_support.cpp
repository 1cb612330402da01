/*
 * Implements the test helpers: temporary directories, file helpers, copies of the stage, and
 * starting programs. run and spawn both go through start_child, which forks a child that leads its
 * own process group, asks for SIGKILL when the test process dies, sends its standard streams to
 * files and execs. run polls with ended until the child ends or the deadline passes, then
 * reap_group kills the group and reaps. spawn hands back a Process whose wait polls the same way
 * and whose destructor does the reaping. Until reap_group, an ended child stays a zombie, so its
 * pid and group id cannot be reused before the group is killed.
 */
#include "test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace vt {

TempDir::TempDir()
{
    char tmpl[] = "/tmp/veltest.XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl then holds the new directory's name.
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir()
{
    if (!getenv("VEL_KEEP_TMP")) {
        // The error code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content, int mode)
{
    {
        // The inner scope closes the stream, so the content is flushed before chmod runs.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // chmod sets the exact mode whatever the umask was when the file was created.
    chmod(path.c_str(), mode);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat, so a link counts as present even when its target is missing.
    return lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string &path) { fs::create_directories(path); }

void copy_file(const std::string &from, const std::string &to)
{
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void copy_stage(const std::string &dir)
{
    // Only what the build installs: a stage someone has run (sockets in tmp/, a bundle, links)
    // must not leak into a test.
    fs::create_directories(dir);
    for (const auto &e : fs::directory_iterator(VEL_STAGE_DIR)) {
        std::string name = e.path().filename();
        // is_regular_file follows links, so !is_symlink is what keeps role links out; init.lua and
        // init.bin are skipped so each test writes its own bundle.
        if (e.is_regular_file() && !e.is_symlink() && name != "init.lua" && name != "init.bin")
            fs::copy_file(e.path(), dir + "/" + name, fs::copy_options::overwrite_existing);
    }
    fs::create_directories(dir + "/tmp");
    fs::create_directories(dir + "/data");
}

void copy_support_lua(const std::string &dir)
{
    for (const auto &e : fs::directory_iterator(std::string(VEL_TESTS_DIR) + "/support/lua"))
        fs::copy_file(e.path(), dir + "/" + e.path().filename().string(), fs::copy_options::overwrite_existing);
}

std::map<std::string, std::string> read_records(const std::string &dir)
{
    std::map<std::string, std::string> rec;
    std::string path = dir + "/rec.txt";
    std::istringstream in(file_exists(path) ? read_file(path) : "");
    for (std::string line; std::getline(in, line);) {
        size_t bar = line.find('|');
        // Only the first bar splits: "a|ok" gives a -> "ok", "b|FAIL|x" gives b -> "FAIL|x", and
        // "c" gives c -> "?". A later line with the same name wins.
        rec[line.substr(0, bar)] = bar == std::string::npos ? "?" : line.substr(bar + 1);
    }
    return rec;
}

Stage::Stage(const std::string &program)
{
    // The stage is copied first so that a given program then overwrites the stage's engine.
    copy_stage(d.path);
    if (!program.empty())
        copy_file(program, exe());
}

void Stage::bundle(const std::string &text, const std::string &where) const { write_file(d / where, text); }

std::string Stage::role(const std::string &name) const
{
    std::string link = d / name;
    // The link target is a bare name, so it resolves inside the stage directory; an existing link
    // is reused.
    if (!file_exists(link) && symlink("velnor-dpi-inner", link.c_str()) != 0)
        throw std::runtime_error("cannot link " + link);
    return link;
}

RunResult Stage::run(std::vector<std::string> args, const RunOptions &opt) const
{
    args.insert(args.begin(), exe());
    return vt::run(args, opt);
}

RunResult Stage::run_as(const std::string &name, std::vector<std::string> args, const RunOptions &opt) const
{
    args.insert(args.begin(), role(name));
    return vt::run(args, opt);
}

Process Stage::start(std::vector<std::string> args, const RunOptions &opt) const
{
    args.insert(args.begin(), exe());
    return spawn(args, opt);
}

long status_kb(pid_t pid, const std::string &field)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line, key = field + ":";
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0)
            return atol(line.c_str() + key.size());
    return -1;
}

std::string test_bin(const std::string &name) { return std::string(VEL_TEST_BIN_DIR) + "/" + name; }
std::string stage_bin(const std::string &name) { return std::string(VEL_STAGE_DIR) + "/" + name; }

void end_with_parent(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Checked after prctl: if the parent died before it, no signal would ever come.
    if (getppid() != parent)  // it died before the signal was asked for
        _exit(126);
}

static pid_t start_child(const std::vector<std::string> &argv, const RunOptions &opt, int in_fd, int out_fd, int err_fd)
{
    // Taken before fork so the child can compare its parent against it.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid > 0)
        setpgid(pid, pid);  // in both: the group exists before either goes on
    if (pid != 0)
        return pid;
    setpgid(0, 0);
    end_with_parent(parent);
    if (in_fd >= 0)
        dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Closes everything above stderr, including the original descriptors that were just
    // duplicated.
    for (int fd = 3; fd < 1024; fd++)
        close(fd);
    // An ignored SIGPIPE would survive exec, so the default is restored.
    signal(SIGPIPE, SIG_DFL);
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) < 0)
        _exit(126);
    for (auto &[k, v] : opt.env)
        setenv(k.c_str(), v.c_str(), 1);
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // A bare program name is found through PATH, as a shell would find it.
    execvp(opt.exec_path.empty() ? args[0] : opt.exec_path.c_str(), args.data());
    _exit(127);
}

// Whether the child pid has ended, and how: it is left unreaped, so that its number (its group's too)
// cannot be handed out again before reap_group.
static bool ended(pid_t pid, int &status, int &sig)
{
    siginfo_t si{};
    // With WNOHANG and a zeroed si, a child that is still running leaves si_pid at 0.
    if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid != pid)
        return false;
    // For a child killed by a signal, or one that dumped core, si_status holds the signal number.
    status = si.si_code == CLD_EXITED ? si.si_status : -1;
    sig = si.si_code == CLD_EXITED ? 0 : si.si_status;
    return true;
}

// Kills what is left of the child's process group (the child too, if it still runs) and reaps the child;
// its wait status.
static int reap_group(pid_t pid)
{
    kill(-pid, SIGKILL);
    // A direct kill as well, in case the child has left its group.
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

RunResult run(const std::vector<std::string> &argv, const RunOptions &opt)
{
    // Output goes to files rather than pipes, so a child that writes a lot never blocks and no
    // reader is needed.
    TempDir io;
    std::string outp = io / "out", errp = io / "err", inp = io / "in";
    // Always written, so an empty input gives the child a stdin that is at end of file at once.
    write_file(inp, opt.input);
    int in_fd = open(inp.c_str(), O_RDONLY);
    int out_fd = open(outp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(errp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = start_child(argv, opt, in_fd, out_fd, err_fd);
    // The child holds its own copies; the parent's are closed here.
    close(in_fd);
    close(out_fd);
    close(err_fd);
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + opt.timeout;
    while (!ended(pid, r.status, r.signal)) {
        if (std::chrono::steady_clock::now() > deadline) {
            r.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Called even after a normal exit, so that anything the child left in its group is killed.
    int st = reap_group(pid);
    if (r.timed_out) {
        // After a timeout, the status comes from the SIGKILLed child, which usually gives status
        // -1 and signal 9.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    }
    // Read only after reaping, so the streams are complete.
    r.out = read_file(outp);
    r.err = read_file(errp);
    return r;
}

Process::Process(Process &&o) noexcept
    : pid(o.pid), out_path(std::move(o.out_path)), err_path(std::move(o.err_path)), status(o.status), signal(o.signal),
      exited(o.exited)
{
    // A moved-from Process has pid -1, so its destructor kills and reaps nothing.
    o.pid = -1;
}

Process::~Process()
{
    if (pid > 0)
        reap_group(pid);
    if (!out_path.empty() && !getenv("VEL_KEEP_TMP")) {
        unlink(out_path.c_str());
        unlink(err_path.c_str());
    }
}

bool Process::wait(std::chrono::milliseconds timeout)
{
    // Once ended, further calls return at once without asking the kernel again.
    if (exited)
        return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (ended(pid, status, signal)) {
            exited = true;
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Process::kill_now(int sig)
{
    if (pid > 0 && !exited)
        ::kill(pid, sig);
}

// Reads whatever has been written so far, so it can be called while the program runs.
std::string Process::out() const { return read_file(out_path); }
std::string Process::err() const { return read_file(err_path); }

Process spawn(const std::vector<std::string> &argv, const RunOptions &opt)
{
    Process p;
    char tmpl[] = "/tmp/velproc.XXXXXX";
    int out_fd = mkstemp(tmpl);
    p.out_path = tmpl;
    char tmpl2[] = "/tmp/velproc.XXXXXX";
    int err_fd = mkstemp(tmpl2);
    p.err_path = tmpl2;
    // A spawned program reads /dev/null; run gives stdin from opt.input instead.
    int in_fd = open("/dev/null", O_RDONLY);
    p.pid = start_child(argv, opt, in_fd, out_fd, err_fd);
    close(in_fd);
    close(out_fd);
    close(err_fd);
    return p;
}

bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // pred is tried before the deadline check, so a zero timeout still gets one try.
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

size_t count_of(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    // Matches are counted without overlap: "aaaa" holds "aa" twice.
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size()))
        n++;
    return n;
}

int free_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the kernel pick a port, which getsockname then reports.
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    if (fd >= 0)
        close(fd);
    return ok ? ntohs(a.sin_port) : -1;
}

}  // namespace vt
