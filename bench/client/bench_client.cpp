// The local command socket under load, each figure beside its baseline from the same run, measured in
// turns (ours, baseline, ours, ...) and quoted as the median of the turns:
//   - a request through the engine running the example bundle, against a bare C server in a process of
//     its own that answers with the same reply text; both reached through lcmd_client, and a bare C
//     exchange with the bare server to show what the client itself costs;
//   - the engine's RSS after 1,000 to 60,000 requests;
//   - CLI_client as a whole process, against a bare C client doing one framed exchange, for the engine
//     as built and for the same engine linked the way it was before (every library loaded at start);
//   - the engine started until it answers on its socket, against the stand-alone interpreter lua5.3 that
//     loads the same modules (Debian's shared modules), binds its socket and answers, and against a bare
//     Lua state with those modules linked in the way the engine has them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "lcmd_client.h"
#include "lcmd_frame.h"
#include "test_support.h"

namespace fs = std::filesystem;
using vb::clk;

extern char **environ;

namespace {

double now_us() { return std::chrono::duration<double, std::micro>(clk::now().time_since_epoch()).count(); }

using vb::median;

std::string g_base;             // the run's temporary folder, removed on every way out
std::vector<pid_t> g_children;  // programs still running

void stop(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

[[noreturn]] void die(const std::string &why)
{
    fprintf(stderr, "%s\n", why.c_str());
    for (pid_t pid : g_children)
        stop(pid);
    if (!g_base.empty())
        fs::remove_all(g_base);
    exit(1);
}

pid_t spawn(const std::vector<std::string> &words, int out_fd)
{
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// A whole process from start to exit, its output read to the end: microseconds, or -1 on a failure.
double process_us(const std::vector<std::string> &words)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return -1;
    double t0 = now_us();
    pid_t pid = spawn(words, p[1]);
    close(p[1]);
    char buf[4096];
    size_t got = 0;
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0)
        got += static_cast<size_t>(n);
    close(p[0]);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0 || got == 0)
        return -1;
    return now_us() - t0;
}

bool client_request(const std::string &dir, const char *req, std::string *reply = nullptr)
{
    char *argv[] = {const_cast<char *>(req), nullptr};
    char *res = nullptr;
    int rc = lcmd_client(dir.c_str(), 1, argv, &res, nullptr);
    if (rc == 0 && reply && res)
        *reply = res;
    free(res);
    return rc == 0;
}

// The same exchange in bare C, no client code of ours.
bool bare_request(const std::string &sock, const std::string &req)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string reply;
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0 &&
              lcmd_frame_send(fd, req.data(), req.size(), nullptr, nullptr) == LCMD_IO_DONE &&
              lcmd_frame_recv(fd, reply, nullptr, nullptr) == LCMD_IO_DONE;
    if (fd >= 0)
        close(fd);
    return ok && !reply.empty();
}

// Polls with lcmd_client until the socket in dir answers: microseconds since t0, or -1.
double ready_us(const std::string &dir, double t0, double limit_us = 10e6)
{
    while (now_us() - t0 < limit_us) {
        if (client_request(dir, "{\"subtype\":\"sys\",\"action\":\"get_info\"}"))
            return now_us() - t0;
        usleep(200);
    }
    return -1;
}

// A folder that runs a program of the stage: the program, the gateway library, the
// example bundle, the CLI_client name, and a tmp/ of its own or the engine's.
void stage_dir(const std::string &dir, const std::string &program, const std::string &tmp_link = "")
{
    fs::create_directories(dir);
    fs::copy_file(program, dir + "/velnor-dpi-inner", fs::copy_options::overwrite_existing);
    fs::copy_file(std::string(VEL_STAGE_DIR) + "/libselvix.so", dir + "/libselvix.so",
                  fs::copy_options::overwrite_existing);
    // Another bundle that serves the socket can be measured in place of the example.
    const char *bundle = getenv("VEL_BENCH_BUNDLE");
    fs::copy_file(bundle ? std::string(bundle) : std::string(VEL_SOURCE_DIR) + "/examples/init.lua", dir + "/init.lua",
                  fs::copy_options::overwrite_existing);
    fs::create_symlink("velnor-dpi-inner", dir + "/CLI_client");
    if (tmp_link.empty()) {
        fs::create_directories(dir + "/tmp");
        fs::create_directories(dir + "/data");
        fs::copy_file(std::string(VEL_STAGE_DIR) + "/config", dir + "/config", fs::copy_options::overwrite_existing);
    } else {
        fs::create_symlink(tmp_link, dir + "/tmp");
    }
}

void ratio_row(const char *what, double ours, double base, const char *unit = "us")
{
    printf("  %-52s %9.1f %s  baseline %9.1f %s  ratio %.2fx\n", what, ours, unit, base, unit, ours / base);
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 15;
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/bench_client.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string base = tmpl, engine_dir = base + "/engine", bare_dir = base + "/bare";
    g_base = base;
    std::string bin = VEL_BENCH_BIN_DIR;
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);

    stage_dir(engine_dir, std::string(VEL_STAGE_DIR) + "/velnor-dpi-inner");
    stage_dir(base + "/before", bin + "/dynlink/velnor-dpi-inner", engine_dir + "/tmp");
    pid_t engine = spawn({engine_dir + "/velnor-dpi-inner"}, devnull);
    g_children.push_back(engine);
    std::string tmp = engine_dir + "/tmp";
    if (engine < 0 || ready_us(tmp, now_us()) < 0)
        die("the engine does not serve " + tmp + "/.__scli");

    const char *req = "{\"subtype\":\"sys\",\"action\":\"get_info\"}";
    std::string reply;
    client_request(tmp, req, &reply);
    fs::create_directories(bare_dir);
    std::ofstream(base + "/reply.json") << reply;
    pid_t bare = spawn({bin + "/bench_bare_server", bare_dir + "/.__scli", base + "/reply.json"}, devnull);
    g_children.push_back(bare);
    if (bare < 0 || ready_us(bare_dir, now_us()) < 0)
        die("the bare server does not answer");

    printf("local command socket, one connection per request: median of %d turns of 400 requests\n", rounds);
    std::vector<double> ours, theirs, bare_c;
    auto turn = [&](const std::function<bool()> &op) {
        double t0 = now_us();
        for (int i = 0; i < 400; i++)
            if (!op())
                die("a request failed");
        return (now_us() - t0) / 400;
    };
    for (int r = 0; r < rounds; r++) {
        ours.push_back(turn([&] { return client_request(tmp, req); }));
        theirs.push_back(turn([&] { return client_request(bare_dir, req); }));
        bare_c.push_back(turn([&] { return bare_request(bare_dir + "/.__scli", req); }));
    }
    ratio_row("lcmd_client -> engine, example bundle (get_info)", median(ours), median(theirs));
    ratio_row("lcmd_client -> bare C server, same reply", median(theirs), median(bare_c));
    printf("  (baselines: lcmd_client -> bare C server; bare C exchange -> bare C server)\n");

    printf("\nengine RSS under sustained requests (example bundle)\n");
    long at_1k = 0;
    int done = 0;
    for (int mark : {1000, 10000, 30000, 60000}) {
        for (; done < mark; done++)
            if (!client_request(tmp, "{\"action\":\"help\"}"))
                die("a request failed");
        long kb = vt::rss_kb(engine);
        if (mark == 1000)
            at_1k = kb;
        printf("  after %6d requests: %6ld kB  (%.2fx the figure after 1,000)\n", mark, kb,
               static_cast<double>(kb) / at_1k);
    }
    fflush(stdout);

    printf("\nprocess start to printed reply: median of %d turns\n", rounds * 4);
    std::vector<double> cli, before, bare_cli;
    for (int r = 0; r < rounds * 4; r++) {
        cli.push_back(process_us({engine_dir + "/CLI_client", "sys", "get_info"}));
        before.push_back(process_us({base + "/before/CLI_client", "sys", "get_info"}));
        bare_cli.push_back(process_us({bin + "/bench_bare_client", tmp + "/.__scli"}));
        if (cli.back() < 0 || before.back() < 0 || bare_cli.back() < 0)
            die("a process failed");
    }
    ratio_row("CLI_client sys get_info (as built)", median(cli), median(bare_cli));
    ratio_row("CLI_client sys get_info (every library at start)", median(before), median(bare_cli));
    printf("  (baseline: bare C client, one framed exchange with the same engine)\n");
    stop(engine);
    stop(bare);
    g_children.clear();

    printf("\nstart until the socket answers: median of %d turns\n", rounds);
    std::string script = std::string(VEL_SOURCE_DIR) + "/bench/client/bare_serve.lua";
    std::vector<double> start_engine, start_interp, start_lua;
    auto start_until_ready = [&](const std::vector<std::string> &words, const std::string &dir) {
        double t0 = now_us();
        pid_t p = spawn(words, devnull);
        g_children = {p};
        double us = p < 0 ? -1 : ready_us(dir, t0);
        stop(p);
        g_children.clear();
        if (us < 0)
            die("a start failed: " + words[0]);
        return us;
    };
    for (int r = 0; r < rounds; r++) {
        start_engine.push_back(start_until_ready({engine_dir + "/velnor-dpi-inner"}, tmp));
        start_interp.push_back(start_until_ready({"lua5.3", script, bare_dir + "/.__scli"}, bare_dir));
        start_lua.push_back(start_until_ready({bin + "/bench_bare_lua", script, bare_dir + "/.__scli"}, bare_dir));
    }
    ratio_row("engine with the example bundle", median(start_engine) / 1000, median(start_interp) / 1000, "ms");
    printf("  (baseline: the stand-alone lua5.3 loading socket.core, socket.unix and cjson, then serving)\n");
    ratio_row("engine with the example bundle", median(start_engine) / 1000, median(start_lua) / 1000, "ms");
    printf("  (baseline: a bare Lua state with those modules linked in, then serving)\n");

    close(devnull);
    fs::remove_all(base);
    return 0;
}
