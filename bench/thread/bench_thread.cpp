// Worker threads and the message queue. A worker's start to its first queued message (state assembly,
// bundle load, boot, set_log, the configuration fetch over tmp/.__scli served by the main loop, the
// message) next to the bare state assembly; and queue send+receive pairs per second from 1, 4 and 16
// threads, each on a Lua state of its own, next to the same list and mutex work in bare C.
// Runs are interleaved; each figure is the median of the repeats.
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_list.h"
#include "lcmd_core.h"

static const char *kBundle = R"lua(
local C = require "c.thread"
local unix = require "socket.unix"
local tmp
function lcmd_boot(t) tmp = t end
function lcmd_init() end
function lcmd_runmsg(text)
  local to = text:match('"to":"(%-?%d+)"')
  if to then C.msgsend(math.tointeger(tonumber(to)), "first") end
  return '{"ret":0}'
end
function lcmd_errhandle(e) return tostring(e) end
function lcmd_loop()
  local path = tmp .. "/.__scli"
  os.remove(path)
  local s = unix.stream()
  assert(s:bind(path))
  assert(s:listen(64))
  while true do
    local c = s:accept()
    if c then
      c:settimeout(5)
      local h = c:receive(4)
      if h and c:receive((string.unpack("=I4", h))) then
        c:send(string.pack("=s4", '{"subtype":"sys","action":"set_conf"}'))
      end
      c:close()
    end
  end
end
function first_message()
  local me = C.self()
  C.run('{"to":"' .. me .. '"}')
  local m
  repeat m = C.msgrecv(me) until m
end
function queue_pairs(n)
  local me, send, recv = C.self(), C.msgsend, C.msgrecv
  for _ = 1, n do
    send(me, "message")
    recv(me)
  end
end
)lua";

using clk = std::chrono::steady_clock;

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

static void call(lua_State *L, const char *fn, lua_Integer arg)
{
    lua_getglobal(L, fn);
    lua_pushinteger(L, arg);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        fprintf(stderr, "%s: %s\n", fn, lua_tostring(L, -1));
        exit(1);
    }
}

// ---- bare C: the same queue work without Lua ----

struct bare_msg {
    list_head node;
    unsigned long id;
    char *text;
};
static list_head g_bare_head = {&g_bare_head, &g_bare_head};
static pthread_mutex_t g_bare_lock = PTHREAD_MUTEX_INITIALIZER;

static void bare_pairs(unsigned long id, int n)
{
    for (int i = 0; i < n; i++) {
        auto *m = static_cast<bare_msg *>(calloc(1, sizeof(bare_msg)));
        m->id = id;
        m->text = strdup("message");
        pthread_mutex_lock(&g_bare_lock);
        list_add_tail(&m->node, &g_bare_head);
        pthread_mutex_unlock(&g_bare_lock);
        bare_msg *p, *found = nullptr;
        pthread_mutex_lock(&g_bare_lock);
        list_for_each_entry(p, &g_bare_head, node)
        {
            if (p->id == id) {
                list_del(&p->node);
                found = p;
                break;
            }
        }
        pthread_mutex_unlock(&g_bare_lock);
        free(found->text);
        free(found);
    }
}

// Pairs per second over all threads.
static double run_threads(int nthreads, int n, bool lua, const char *dir)
{
    std::vector<lua_State *> states;
    for (int t = 0; lua && t < nthreads; t++)
        states.push_back(lcmd_start_L(dir, 1));
    std::vector<std::thread> threads;
    auto t0 = clk::now();
    for (int t = 0; t < nthreads; t++) {
        if (lua)
            threads.emplace_back([&, t] { call(states[t], "queue_pairs", n); });
        else
            threads.emplace_back([=] { bare_pairs(static_cast<unsigned long>(t) + 1, n); });
    }
    for (auto &th : threads)
        th.join();
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    for (lua_State *L : states)
        lua_close(L);
    return nthreads * static_cast<double>(n) / secs;
}

int main(int argc, char **argv)
{
    int reps = argc > 1 ? atoi(argv[1]) : 7;
    char dir[] = "/tmp/velbench.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string d = dir, tmp = d + "/tmp";
    mkdir(tmp.c_str(), 0700);
    FILE *fp = fopen((d + "/init.lua").c_str(), "w");
    fputs(kBundle, fp);
    fclose(fp);

    if (app_lcmd_init(dir, tmp.c_str(), nullptr, (d + "/config").c_str(), 0, nullptr) != 0)
        return 1;
    pthread_t loop;
    pthread_create(&loop, nullptr, app_lcmd_loop, nullptr);
    std::string sock = tmp + "/.__scli";
    struct stat st;
    while (stat(sock.c_str(), &st) != 0)
        usleep(1000);

    lua_State *B = lcmd_start_L(dir, 1);
    std::vector<double> worker_us, bare_us, thread_us;
    for (int r = 0; r < reps * 5; r++) {
        auto t0 = clk::now();
        call(B, "first_message", 0);
        worker_us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
        t0 = clk::now();
        lua_State *L = lcmd_start_L(dir, 1);
        lua_close(L);
        bare_us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
        t0 = clk::now();
        std::thread([&] { lua_close(lcmd_start_L(dir, 1)); }).join();
        thread_us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
    }
    printf("worker start to first message (assembly, boot, set_log, fetch, message): %9.1f us\n", median(worker_us));
    printf("bare state assembly (lcmd_start_L + lua_close):                           %9.1f us\n", median(bare_us));
    printf("the same on a new thread, joined:                                         %9.1f us\n", median(thread_us));

    const int n = 200000;
    for (int threads : {1, 4, 16}) {
        std::vector<double> ours, bare;
        for (int r = 0; r < reps; r++) {
            ours.push_back(run_threads(threads, n / threads, true, dir));
            bare.push_back(run_threads(threads, n / threads, false, dir));
        }
        printf("queue send+recv pairs/s, %2d threads: c.thread %10.0f   bare C list+mutex %10.0f   ratio %.2f\n",
               threads, median(ours), median(bare), median(bare) / median(ours));
    }
    lua_close(B);
    unlink((d + "/init.lua").c_str());
    unlink(sock.c_str());
    rmdir(tmp.c_str());
    rmdir(dir);
    fflush(stdout);
    _exit(0);  // the main loop thread still waits in accept
}
