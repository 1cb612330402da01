// The interactive console of the engine started with "-i", typed at through a pseudo-terminal: the
// engine's standard input and output are the terminal (no echo, no output processing), its standard error
// a file. Each step sends a line and waits for exactly the output it must bring, ending in the next prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// The main loop reports the global x that the console left, so a test can see the engine went on.
const char *kBundle = R"(
function lcmd_boot() end
function lcmd_init() end
function lcmd_runmsg() end
function lcmd_errhandle(e) return e end
function lcmd_loop()
  io.stdout:write("@@loop x=", tostring(x), "\n")
  io.stdout:flush()
end
)";

struct Console {
    vt::Stage st;
    pid_t pid = -1;
    int fd = -1;
    std::string out;      // everything the engine wrote to the terminal
    size_t seen_out = 0;  // how much of it the steps have checked
    size_t seen_err = 0;
    int status = 0;

    Console()
    {
        st.bundle(kBundle);
        std::string exe = st.exe(), err = st / "stderr.txt";
        pid_t parent = getpid();
        pid = forkpty(&fd, nullptr, nullptr, nullptr);
        if (pid == 0) {
            vt::end_with_parent(parent);
            struct termios t;
            tcgetattr(0, &t);
            t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
            t.c_oflag &= ~OPOST;
            tcsetattr(0, TCSANOW, &t);
            int efd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(efd, 2);
            execl(exe.c_str(), exe.c_str(), "-i", static_cast<char *>(nullptr));
            _exit(127);
        }
        EXPECT_GT(pid, 0);
    }
    ~Console()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (fd >= 0)
            close(fd);
    }
    std::string err() const { return vt::read_file(st / "stderr.txt"); }
    void send(const std::string &s) { ASSERT_EQ(static_cast<ssize_t>(s.size()), write(fd, s.data(), s.size())); }
    // Reads until the output has grown by at least n bytes past what the steps have checked.
    bool read_until(size_t n, std::chrono::milliseconds timeout = 10s)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (out.size() < seen_out + n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            struct pollfd p = {fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[4096];
            ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0)
                return false;
            out.append(buf, r);
        }
        return true;
    }
    // The output that must follow, exactly (the next prompt included; nothing more may have come yet).
    void expect_out(const std::string &want, const std::string &why)
    {
        read_until(want.size());
        usleep(20000);  // anything beyond what is wanted shows as a difference
        read_until(0, 0ms);
        drain();
        EXPECT_EQ(want, out.substr(seen_out)) << "after " << why;
        seen_out = out.size();
    }
    // The output that must follow first (the engine logs on once its main loop has ended).
    void expect_begin(const std::string &want, const std::string &why)
    {
        read_until(want.size());
        EXPECT_EQ(want, out.substr(seen_out, want.size())) << "after " << why;
        seen_out = out.size();
    }
    void drain()
    {
        struct pollfd p = {fd, POLLIN, 0};
        char buf[4096];
        while (poll(&p, 1, 0) > 0) {
            ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0)
                break;
            out.append(buf, r);
        }
    }
    // Standard error written since the last call.
    std::string new_err()
    {
        std::string e = err();
        std::string fresh = e.substr(std::min(seen_err, e.size()));
        seen_err = e.size();
        return fresh;
    }
    bool wait_exit(std::chrono::milliseconds timeout)
    {
        return vt::wait_for(
                   [&] {
                       drain();
                       return waitpid(pid, &status, WNOHANG) == pid;
                   },
                   timeout) &&
               (pid = -1, true);
    }
};

struct Step {
    const char *in;
    const char *out;  // the output it brings, ending in the next prompt
};

void run_steps(Console &c, const std::vector<Step> &steps)
{
    for (const Step &s : steps) {
        c.send(s.in);
        c.expect_out(s.out, s.in);
    }
}

TEST(Console, LinesAndPrompts)
{
    Console c;
    c.expect_out(">", "start");
    run_steps(c, {
                     {"1+1\n", "2\n>"},
                     {"=1+1\n", "2\n>"},
                     {"x = 1\n", ">"},
                     {"x\n", "1\n>"},
                     {"return 1, nil, 'a'\n", "1\tnil\ta\n>"},
                     {"for i=1,2 do\n", ">>"},
                     {"print(i)\n", ">>"},
                     {"end\n", "1\n2\n>"},
                     {"_PROMPT='P$ '\n", "P$ "},
                     {"_PROMPT2=7\n", "P$ "},
                     {"do\n", "7"},
                     {"end\n", "P$ "},
                     {"_PROMPT={}\n", ">"},
                     {"\n", ">"},
                 });
    EXPECT_EQ("", c.new_err());
    // End of input: one newline, then the engine starts its main loop on the state the console changed.
    c.send("\x04");
    c.expect_begin("\n@@loop x=1\n", "end of input");
    EXPECT_EQ("", c.new_err());
}

TEST(Console, ErrorTexts)
{
    Console c;
    c.expect_out(">", "start");
    const struct {
        const char *in;
        std::string err;  // what standard error must begin with
        bool traceback;   // and whether a traceback follows
    } cases[] = {
        {"x = = 1\n", "stdin:1: unexpected symbol near '='\n", false},
        {"error('boom')\n", "stdin:1: boom\nstack traceback:\n", true},
        {"error({})\n", "(error object is a table value)\nstack traceback:\n", true},
        {"error(setmetatable({}, {__tostring = function() return 'own text' end}))\n", "own text\n", false},
        {"error(42, 0)\n", "42\nstack traceback:\n", true},
        {"print = nil\n", "", false},
        {"1\n", "error calling 'print' (attempt to call a nil value)\n", false},
    };
    for (const auto &k : cases) {
        c.send(k.in);
        c.expect_out(">", k.in);
        std::string e = c.new_err();
        EXPECT_EQ(k.err, e.substr(0, k.err.size())) << k.in;
        if (!k.traceback) {
            EXPECT_EQ(k.err, e) << k.in;
        }
    }
    // Input that ends inside a statement: the compiler's message for it, then the main loop.
    c.send("function f(\n");
    c.expect_out(">>", "an open statement");
    c.send("\x04");
    c.expect_begin(">\n@@loop x=nil\n", "end of input inside a statement");
    EXPECT_EQ("stdin:1: <name> or '...' expected near <eof>\n", c.new_err());
}

TEST(Console, LongLineInPieces)
{
    Console c;
    c.expect_out(">", "start");
    // 2047 characters of comment, then a call: the call is read as a line of its own and runs.
    std::string line = "--" + std::string(2045, 'a') + "print('tail')\n";
    c.send(line);
    c.expect_out(">tail\n>", "a line of 2060 characters");
    EXPECT_EQ("", c.new_err());
}

// An error outside the typed chunk's own call (the prompt's lookup, the lookup of print) is reported and
// the console goes on.
TEST(Console, ErrorsAroundTheCallDoNotEndIt)
{
    Console c;
    c.expect_out(">", "start");
    run_steps(c, {
                     {"P = print\n", ">"},
                     {"do setmetatable(_G, {__index = function(_, k) error('lookup ' .. k, 0) end}) end\n", ">"},
                     {"print = nil\n", ">"},
                     {"1\n", ">"},
                     {"do rawset(_G, 'print', P) end\n", ">"},
                     {"do setmetatable(_G, nil) end\n", ">"},
                     {"3\n", "3\n>"},
                 });
    std::string e = c.new_err();
    EXPECT_NE(std::string::npos, e.find("lookup _PROMPT\n")) << e;
    EXPECT_NE(std::string::npos, e.find("lookup print\n")) << e;
    c.send("\x04");
    c.expect_begin("\n@@loop x=nil\n", "end of input");
}

TEST(Console, Interrupts)
{
    Console c;
    c.expect_out(">", "start");
    // An interrupt stops the running line with a traceback; the console goes on.
    c.send("print('spin') while true do end\n");
    c.expect_out("spin\n", "a line that never ends");
    c.send("\x03");
    c.expect_out(">", "an interrupt");
    std::string e = c.new_err();
    EXPECT_NE(std::string::npos, e.find("interrupted!")) << e;
    EXPECT_NE(std::string::npos, e.find("stack traceback:")) << e;
    run_steps(c, {{"1+1\n", "2\n>"}});
    // A second interrupt during the same call ends the engine with the signal's default action.
    c.send("print('read') io.read()\n");
    c.expect_out("read\n", "a line waiting for input");
    c.send("\x03");
    usleep(200000);
    c.send("\x03");
    ASSERT_TRUE(c.wait_exit(10s));
    EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGINT) << c.status;
}

TEST(Console, InterruptWhileWaitingForInputEndsTheEngine)
{
    Console c;
    c.expect_out(">", "start");
    c.send("\x03");
    ASSERT_TRUE(c.wait_exit(10s));
    EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGINT) << c.status;
}

}  // namespace
