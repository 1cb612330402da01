// Round trips of lcmd_client against the example bundle served by the real engine, beside a bare
// AF_UNIX echo with the same framing, and the cost of one CLI_client process from start to printed reply.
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
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lcmd_client.h"
#include "lcmd_frame.h"

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

extern char **environ;

struct Figures {
    double per_sec = 0, median_us = 0;
    size_t n = 0;
};

// Runs op until the time is up; op returns false on a failed round trip.
static Figures measure(double seconds, const std::function<bool()> &op)
{
    std::vector<double> us;
    auto end = clk::now() + std::chrono::duration<double>(seconds);
    auto t0 = clk::now();
    while (clk::now() < end) {
        auto a = clk::now();
        if (!op()) {
            fprintf(stderr, "round trip failed\n");
            exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(clk::now() - a).count());
    }
    double total = std::chrono::duration<double>(clk::now() - t0).count();
    std::sort(us.begin(), us.end());
    return {us.size() / total, us[us.size() / 2], us.size()};
}

static void row(const char *name, const Figures &f)
{
    printf("%-44s %10.0f req/s   median %8.1f us   (%zu runs)\n", name, f.per_sec, f.median_us, f.n);
}

static int listen_at(const std::string &path)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0 || listen(fd, 64) < 0)
        return -1;
    return fd;
}

// The bare echo: one frame in, the same frame back, one connection each, as the bundle's loop does.
static bool bare_round_trip(const std::string &path, const std::string &req)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string reply;
    bool ok = fd >= 0 && connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == 0 &&
              lcmd_frame_send(fd, req.data(), req.size(), nullptr, nullptr) == LCMD_IO_DONE &&
              lcmd_frame_recv(fd, reply, nullptr, nullptr) == LCMD_IO_DONE;
    if (fd >= 0)
        close(fd);
    return ok && reply == req;
}

static pid_t spawn_quiet(const std::vector<std::string> &words, int out_fd)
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
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Start a program and read its standard output to the end; true when it printed something and exited 0.
static bool run_to_output(const std::vector<std::string> &words, bool want_output)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return false;
    pid_t pid = spawn_quiet(words, p[1]);
    close(p[1]);
    char buf[4096];
    size_t got = 0;
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0)
        got += (size_t)n;
    close(p[0]);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return false;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 && (!want_output || got > 0);
}

int main()
{
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/bench_client.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string dir = tmpl;
    fs::copy(VEL_STAGE_DIR, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::create_directories(dir + "/tmp");
    fs::copy_file(std::string(VEL_SOURCE_DIR) + "/examples/init.lua", dir + "/init.lua",
                  fs::copy_options::overwrite_existing);
    fs::create_symlink("velnor-dpi-inner", dir + "/CLI_client");
    std::string tmp = dir + "/tmp";

    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t engine = spawn_quiet({dir + "/velnor-dpi-inner"}, devnull);
    if (engine < 0)
        return 1;

    std::string get_info = "{\"subtype\":\"sys\", \"action\":\"get_info\"}";
    std::string probe = "{\"subtype\":\"sys\", \"action\":\"collect_memory\"}";
    auto client = [&](const std::string &req) {
        char *argv[] = {const_cast<char *>(req.c_str()), nullptr};
        char *res = nullptr;
        int rc = lcmd_client(tmp.c_str(), 1, argv, &res, nullptr);
        free(res);
        return rc == 0;
    };
    auto ready = clk::now() + std::chrono::seconds(10);
    while (!client(get_info)) {
        if (clk::now() > ready) {
            fprintf(stderr, "the engine does not serve %s/.__scli\n", tmp.c_str());
            kill(engine, SIGKILL);
            waitpid(engine, nullptr, 0);
            fs::remove_all(dir);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // The bare echo server, on a socket of its own in the same directory.
    std::string echo_path = dir + "/echo.sock";
    int lfd = listen_at(echo_path);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::string req;
            if (lcmd_frame_recv(fd, req, nullptr, nullptr) == LCMD_IO_DONE)
                lcmd_frame_send(fd, req.data(), req.size(), nullptr, nullptr);
            close(fd);
        }
    });

    printf("local command socket, one connection per request (same run)\n");
    Figures bare = measure(1.5, [&] { return bare_round_trip(echo_path, get_info); });
    Figures ours = measure(1.5, [&] { return client(get_info); });
    Figures probes = measure(1.0, [&] { return client(probe); });
    row("bare AF_UNIX echo, same framing", bare);
    row("lcmd_client -> example bundle (get_info)", ours);
    row("lcmd_client -> example bundle (collect_memory)", probes);
    printf("ratio get_info/bare: median %.2fx, throughput %.2fx\n", ours.median_us / bare.median_us,
           bare.per_sec / ours.per_sec);

    printf("\nprocess start to printed reply\n");
    Figures spawn_true = measure(1.0, [&] { return run_to_output({"/bin/true"}, false); });
    Figures cli = measure(2.0, [&] { return run_to_output({dir + "/CLI_client", "sys", "get_info"}, true); });
    row("/bin/true (bare process start)", spawn_true);
    row("CLI_client sys get_info", cli);
    printf("ratio CLI_client/true: median %.2fx; CLI_client/lcmd_client: median %.2fx\n",
           cli.median_us / spawn_true.median_us, cli.median_us / ours.median_us);

    stop = true;
    shutdown(lfd, SHUT_RDWR);
    bare_round_trip(echo_path, "x");  // wakes the accept
    echo.join();
    close(lfd);
    kill(engine, SIGKILL);
    waitpid(engine, nullptr, 0);
    close(devnull);
    fs::remove_all(dir);
    return 0;
}
