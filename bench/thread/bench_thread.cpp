// Worker threads and the message queue, as the scripts use them.
//
// Worker start: c.thread.run until the worker's first queued message reaches its starter (state
// assembly, bundle load, boot, set_log, the configuration fetch over tmp/.__scli served by the main loop,
// the message), beside pthread_create of a thread that sends one message through the C queue below.
//
// Queue: N producer Lua states send 7-byte messages to N consumer Lua states, each on a thread of its
// own (1, 4 and 16 pairs); every consumer polls msgrecv with its own thread id until it has all of its
// producer's messages. Beside it, the same traffic through a C queue of the same shape: one mutex, a list
// and a condition variable per receiver, consumers waiting on it. Runs are interleaved (ours, C, ours,
// ...); each figure is the median of the repeats.
//
// Parallel workers: 1, half as many as processors, as many, and twice as many workers started at once by
// c.thread.run, each making and dropping about 2 MB of strings of 100 B to 2 kB a number of times (the
// heap's locks, its per-thread heaps and the collector at work on every thread); each worker times its own
// work. The figure is the median worker's time, beside one worker's alone in the same run; the counts
// take turns (1, half, all, twice, 1, ...).
//
// bench_thread [repeats [messages per run]]
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_list.h"
#include "bench_util.h"
#include "lcmd_core.h"
#include "lcmd_linit.h"

static const char *kBundle = R"lua(
local C = require "c.thread"
local gettime, sleep = require("socket.core").gettime, require("socket.core").sleep
local tmp
function lcmd_boot(t) tmp = t end
function lcmd_init() end
function lcmd_runmsg(text)
  local to = text:match('"to":"(%-?%d+)"')
  local rounds, reply = tonumber(text:match('"churn":(%d+)')), "first"
  if rounds then
    local t0 = gettime()
    for _ = 1, rounds do
      local t = {}
      for i = 1, 2000 do t[i] = string.rep("x", 100 + i * 37 % 1900) end
    end
    reply = tostring(gettime() - t0)
  end
  if to then C.msgsend(math.tointeger(tonumber(to)), reply) end
  return '{"ret":0}'
end
function lcmd_errhandle(e) return tostring(e) end
function lcmd_loop()
  local serve = dofile(rootpath .. "/serve.lua")
  serve.forever(serve.listen(tmp .. "/.__scli", 64), function() return '{"subtype":"sys","action":"set_conf"}' end)
end
function first_message()
  local me = C.self()
  C.run('{"to":"' .. me .. '"}')
  local m
  repeat m = C.msgrecv(me) until m
end
-- p workers at once, each churning the given rounds: the median of their times, in seconds
function parallel(p, rounds)
  local me = C.self()
  for _ = 1, p do C.run('{"to":"' .. me .. '","churn":' .. rounds .. '}') end
  local times = {}
  while #times < p do
    local m = C.msgrecv(me)
    if m then times[#times + 1] = tonumber(m) else sleep(0.001) end
  end
  table.sort(times)
  return times[#times // 2 + 1]
end
function produce(to, n)
  local send = C.msgsend
  for _ = 1, n do
    if not send(to, "message") then error("msgsend refused") end
  end
end
function consume(n)
  local me, recv = C.self(), C.msgrecv
  local got = 0
  while got < n do
    if recv(me) then got = got + 1 end
  end
end
)lua";

using vb::clk;

using vb::median;

// Calls the bundle's function fn with nargs of (a, b): its first result as a number (0 for none).
static double call(lua_State *L, const char *fn, lua_Integer a, lua_Integer b, int nargs)
{
    lua_getglobal(L, fn);
    lua_Integer args[2] = {a, b};
    for (int i = 0; i < nargs; i++)
        lua_pushinteger(L, args[i]);
    if (lua_pcall(L, nargs, 1, 0) != LUA_OK) {
        fprintf(stderr, "%s: %s\n", fn, lua_tostring(L, -1));
        exit(1);
    }
    double v = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return v;
}

// ---- the C queue: one mutex, a list and a condition variable per receiver ----

struct cq_msg {
    list_head node;
    char *text;
};

struct cq_box {
    list_head msgs;
    pthread_cond_t cv;
};

static pthread_mutex_t g_cq_lock = PTHREAD_MUTEX_INITIALIZER;
static cq_box g_cq_box[64];

static void cq_init(void)
{
    for (cq_box &b : g_cq_box) {
        INIT_LIST_HEAD(&b.msgs);
        pthread_cond_init(&b.cv, nullptr);
    }
}

static void cq_send(int to, const char *text)
{
    auto *m = static_cast<cq_msg *>(malloc(sizeof(cq_msg)));
    m->text = strdup(text);
    pthread_mutex_lock(&g_cq_lock);
    list_add_tail(&m->node, &g_cq_box[to].msgs);
    pthread_cond_signal(&g_cq_box[to].cv);
    pthread_mutex_unlock(&g_cq_lock);
}

static void cq_recv(int me, char *out, size_t room)
{
    cq_box &b = g_cq_box[me];
    pthread_mutex_lock(&g_cq_lock);
    while (list_empty(&b.msgs))
        pthread_cond_wait(&b.cv, &g_cq_lock);
    cq_msg *m = list_entry(b.msgs.next, cq_msg, node);
    list_del(&m->node);
    pthread_mutex_unlock(&g_cq_lock);
    snprintf(out, room, "%s", m->text);
    free(m->text);
    free(m);
}

// ---- pairs ----

struct run_t {
    double secs;  // wall time from the start signal to the last thread's end
    double cpu;   // CPU seconds of the process over the same stretch
};

static double cpu_now(void)
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Starts 2 * pairs threads that wait for one signal, then times them from that signal to the last join.
// consumer(i) runs on thread i's consumer side; producer(i, consumer thread) on its producer side.
template <class Cons, class Prod>
static run_t run_pairs(int pairs, Cons consumer, Prod producer)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto wait_go = [&] {
        ready.fetch_add(1);
        go.wait(false);
    };
    std::vector<std::thread> cons, prod;
    for (int i = 0; i < pairs; i++)
        cons.emplace_back([&, i] {
            wait_go();
            consumer(i);
        });
    for (int i = 0; i < pairs; i++) {
        pthread_t to = cons[i].native_handle();
        prod.emplace_back([&, i, to] {
            wait_go();
            producer(i, to);
        });
    }
    while (ready.load() < 2 * pairs)
        std::this_thread::yield();
    double c0 = cpu_now();
    auto t0 = clk::now();
    go = true;
    go.notify_all();
    for (auto &t : prod)
        t.join();
    for (auto &t : cons)
        t.join();
    run_t r = {vb::since(t0), cpu_now() - c0};
    return r;
}

static run_t lua_pairs(std::vector<lua_State *> &states, int pairs, int n)
{
    return run_pairs(
        pairs, [&](int i) { call(states[2 * i], "consume", n, 0, 1); },
        [&](int i, pthread_t to) { call(states[2 * i + 1], "produce", static_cast<lua_Integer>(to), n, 2); });
}

static run_t c_pairs(int pairs, int n)
{
    return run_pairs(
        pairs,
        [&](int i) {
            char buf[16];
            for (int k = 0; k < n; k++)
                cq_recv(i, buf, sizeof(buf));
        },
        [&](int i, pthread_t) {
            for (int k = 0; k < n; k++)
                cq_send(i, "message");
        });
}

// ---- worker start ----

static void *c_worker(void *)
{
    cq_send(0, "first");
    return nullptr;
}

static double c_worker_start_us(void)
{
    auto t0 = clk::now();
    pthread_t t;
    if (pthread_create(&t, nullptr, c_worker, nullptr) != 0)
        exit(1);
    char buf[16];
    cq_recv(0, buf, sizeof(buf));
    double us = vb::since<std::micro>(t0);
    pthread_join(t, nullptr);
    return us;
}

int main(int argc, char **argv)
{
    lcmd_register_modules();
    lcmd_heap_policy();  // as the engine's roles that run scripts set it
    int reps = argc > 1 ? atoi(argv[1]) : 7;
    int total = argc > 2 ? atoi(argv[2]) : 400000;
    cq_init();
    char dir[] = "/tmp/velbench.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string d = dir, tmp = d + "/tmp";
    mkdir(tmp.c_str(), 0700);
    FILE *fp = fopen((d + "/init.lua").c_str(), "w");
    fputs(kBundle, fp);
    fclose(fp);
    std::filesystem::copy_file(VEL_SERVE_LUA, d + "/serve.lua");

    if (app_lcmd_init(dir, tmp.c_str(), nullptr, (d + "/config").c_str(), 0, nullptr) != 0)
        return 1;
    pthread_t loop;
    pthread_create(&loop, nullptr, app_lcmd_loop, nullptr);
    std::string sock = tmp + "/.__scli";
    struct stat st;
    while (stat(sock.c_str(), &st) != 0)
        usleep(1000);

    lua_State *B = lcmd_start_L(dir, 1);
    std::vector<double> worker_us, cstart_us, bare_us;
    for (int r = 0; r < reps * 5; r++) {
        auto t0 = clk::now();
        call(B, "first_message", 0, 0, 0);
        worker_us.push_back(vb::since<std::micro>(t0));
        cstart_us.push_back(c_worker_start_us());
        t0 = clk::now();
        lua_close(lcmd_start_L(dir, 1));
        bare_us.push_back(vb::since<std::micro>(t0));
    }
    printf("worker start to its first message: c.thread.run %9.1f us   pthread_create + one message %7.1f us"
           "   ratio %.1f\n",
           median(worker_us), median(cstart_us), median(worker_us) / median(cstart_us));
    printf("  of which a state's assembly and load (lcmd_start_L + lua_close): %9.1f us\n", median(bare_us));
    fflush(stdout);

    double one_pair = 0;
    for (int pairs : {1, 4, 16}) {
        std::vector<lua_State *> states;
        for (int i = 0; i < 2 * pairs; i++)
            states.push_back(lcmd_start_L(dir, 1));
        int n = total / pairs;
        double msgs = static_cast<double>(n) * pairs;
        std::vector<double> ours, bare, ours_cpu, bare_cpu;
        for (int r = 0; r < reps; r++) {
            run_t a = lua_pairs(states, pairs, n), b = c_pairs(pairs, n);
            ours.push_back(msgs / a.secs);
            bare.push_back(msgs / b.secs);
            ours_cpu.push_back(a.cpu * 1e9 / msgs);
            bare_cpu.push_back(b.cpu * 1e9 / msgs);
        }
        for (lua_State *L : states)
            lua_close(L);
        double o = median(ours), c = median(bare);
        if (pairs == 1)
            one_pair = o;
        printf("%2d pair%s: c.thread %9.0f msg/s (%8.0f per pair, %4.2fx of 1 pair, %5.0f ns CPU/msg)   "
               "C queue %9.0f msg/s (%8.0f per pair, %5.0f ns CPU/msg)   cost ratio %5.2f\n",
               pairs, pairs == 1 ? " " : "s", o, o / pairs, o / one_pair, median(ours_cpu), c, c / pairs,
               median(bare_cpu), c / o);
        fflush(stdout);
    }

    long procs = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<int> counts = {1};
    for (long p : {procs / 2, procs, 2 * procs})
        if (p > counts.back())
            counts.push_back(static_cast<int>(p));
    std::vector<std::vector<double>> churn(counts.size());
    for (int r = 0; r < reps; r++)
        for (size_t i = 0; i < counts.size(); i++)
            churn[i].push_back(call(B, "parallel", counts[i], 40, 2) * 1e3);
    for (size_t i = 0; i < counts.size(); i++)
        printf("%2d worker%s at once (%ld processors), 40 x 2 MB of strings each: %7.1f ms per worker, %4.2fx of one "
               "alone\n",
               counts[i], counts[i] == 1 ? " " : "s", procs, median(churn[i]), median(churn[i]) / median(churn[0]));
    lua_close(B);
    unlink((d + "/init.lua").c_str());
    unlink((d + "/serve.lua").c_str());
    unlink(sock.c_str());
    rmdir(tmp.c_str());
    rmdir(dir);
    fflush(stdout);
    _exit(0);  // the main loop thread still waits in accept
}
