// The c.thread queue under many ids, many threads and no memory: Lua states of their own on threads of
// their own, as worker threads have.
#include <gtest/gtest.h>
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <barrier>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lcmd_modules.h"
#include "lua_budget.h"
#include "test_support.h"

namespace {

lua_State *queue_state(vt::LuaBudget *budget = nullptr)
{
    lua_State *L = budget ? lua_newstate(vt::budget_alloc, budget) : luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "c.thread", luaopen_thread, 0);
    lua_setglobal(L, "C");
    return L;
}

// Runs a chunk with integer arguments; its first result as a string ("nil" when none), or the error.
std::string run(lua_State *L, const char *chunk, std::vector<lua_Integer> args = {})
{
    if (luaL_loadstring(L, chunk) != LUA_OK)
        return lua_tostring(L, -1);
    for (lua_Integer a : args)
        lua_pushinteger(L, a);
    if (lua_pcall(L, static_cast<int>(args.size()), 1, 0) != LUA_OK) {
        std::string e = std::string("error: ") + lua_tostring(L, -1);
        lua_settop(L, 0);
        return e;
    }
    std::string r = lua_isstring(L, -1)    ? lua_tostring(L, -1)
                    : lua_isboolean(L, -1) ? (lua_toboolean(L, -1) ? "true" : "false")
                                           : "nil";
    lua_settop(L, 0);
    return r;
}

// The address and thread sanitizers allocate for the program: mallinfo2 sees none of it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_HEAP 1
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);  // the sanitizer runtime's own count
#endif

// Bytes the process holds from the heap.
size_t heap_in_use()
{
#ifdef SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

// Ids aligned as thread ids are, one message each; then every message received, or the queue flushed.
// The queue's memory, beside what the Lua state holds, returns to where it was.
TEST(Queue, ManyIdsLeaveNoMemoryBehind)
{
    const char *send = "for i = 1, ... do assert(C.msgsend(0x7f3a00000000 + i * 0x1000, 'message ' .. i)) end";
    const char *recv = "for i = 1, ... do assert(C.msgrecv(0x7f3a00000000 + i * 0x1000) == 'message ' .. i) end "
                       "return #C.msgshow()";
    for (bool flush : {false, true}) {
        SCOPED_TRACE(flush ? "flushed" : "received");
        vt::LuaBudget budget;
        lua_State *L = queue_state(&budget);
        auto ours = [&] {
            lua_gc(L, LUA_GCCOLLECT, 0);
            return static_cast<long>(heap_in_use()) - static_cast<long>(budget.used);
        };
        ASSERT_EQ(run(L, send, {100}), "nil");
        ASSERT_EQ(run(L, recv, {100}), "0");
        long before = ours();
        const int ids = 100000;
        ASSERT_EQ(run(L, send, {ids}), "nil");
        long peak = ours();
        ASSERT_EQ(flush ? run(L, "C.msgflush() return #C.msgshow()") : run(L, recv, {ids}), "0");
        long after = ours();
        EXPECT_GT(peak - before, ids * 64L);
        EXPECT_LT(after - before, 64L << 10) << "before " << before << ", peak " << peak << ", after " << after;
        lua_close(L);
    }
}

// Eight states on eight threads each send to every other one, and to one id they all receive from, while
// they poll their own id and call msgshow now and then. Every message arrives exactly once, and each
// receiver sees each sender's messages in the order they were sent.
const char *kPeer = R"lua(
local ids, me, rounds, shared = ...
local n, self = #ids, ids[me]
local last, got, bad, from_shared = {}, 0, nil, {}
local function poll()
  local m = C.msgrecv(self)
  while m do
    local from, k = m:match("^(%d+):(%d+)$")
    from, k = tonumber(from), tonumber(k)
    if k ~= (last[from] or 0) + 1 then bad = bad or ("from " .. m .. " after " .. tostring(last[from])) end
    last[from], got = k, got + 1
    m = C.msgrecv(self)
  end
  local s = C.msgrecv(shared)
  if s then from_shared[#from_shared + 1] = s end
end
for k = 1, rounds do
  for u = 1, n do
    if u ~= me and not C.msgsend(ids[u], me .. ":" .. k) then bad = bad or "refused" end
  end
  C.msgsend(shared, me .. ":" .. k)
  if k % 500 == 0 then C.msgshow() end
  poll()
end
local deadline = os.time() + 60
while got < (n - 1) * rounds and os.time() < deadline do poll() end
if got ~= (n - 1) * rounds then bad = bad or ("got " .. got) end
return (bad or "ok") .. "|" .. table.concat(from_shared, ",")
)lua";

TEST(Queue, ConcurrentStatesGetEveryMessageOnceInOrder)
{
    const int peers = 8, rounds = 3000;
    const lua_Integer shared = -42;
    std::vector<lua_Integer> ids(peers);
    std::vector<std::string> results(peers);
    std::barrier sync(peers);
    std::vector<std::thread> threads;
    for (int i = 0; i < peers; i++)
        threads.emplace_back([&, i] {
            lua_State *L = queue_state();
            ids[i] = std::stoll(run(L, "return tostring(C.self())"));
            sync.arrive_and_wait();
            luaL_loadstring(L, kPeer);
            lua_createtable(L, peers, 0);
            for (int p = 0; p < peers; p++) {
                lua_pushinteger(L, ids[p]);
                lua_rawseti(L, -2, p + 1);
            }
            lua_pushinteger(L, i + 1);
            lua_pushinteger(L, rounds);
            lua_pushinteger(L, shared);
            results[i] =
                lua_pcall(L, 4, 1, 0) == LUA_OK ? lua_tostring(L, -1) : std::string("error: ") + lua_tostring(L, -1);
            lua_close(L);
        });
    for (auto &t : threads)
        t.join();

    // What no peer took from the shared id is still there, in order.
    lua_State *L = queue_state();
    std::string rest = run(L,
                           "local id, t = ..., {} for _ = 1, 1e9 do local m = C.msgrecv(id) if not m then break end "
                           "t[#t + 1] = m end return table.concat(t, ',')",
                           {shared});
    EXPECT_EQ(run(L, "return #C.msgshow()"), "0");
    lua_close(L);

    std::set<std::string> seen;
    size_t dups = 0;
    auto take = [&](const std::string &list, const std::string &who) {
        std::map<int, int> last;
        std::istringstream in(list);
        for (std::string m; std::getline(in, m, ',');) {
            int from = std::stoi(m), k = std::stoi(m.substr(m.find(':') + 1));
            EXPECT_GT(k, last[from]) << who << " got " << m << " after " << last[from];
            last[from] = k;
            dups += !seen.insert(m).second;
        }
    };
    for (int i = 0; i < peers; i++) {
        size_t bar = results[i].find('|');
        ASSERT_NE(bar, std::string::npos) << results[i];
        EXPECT_EQ(results[i].substr(0, bar), "ok") << "peer " << i + 1;
        take(results[i].substr(bar + 1), "peer " + std::to_string(i + 1));
    }
    take(rest, "the drain");
    EXPECT_EQ(dups, 0u);
    EXPECT_EQ(seen.size(), static_cast<size_t>(peers * rounds));
}

#ifndef SANITIZER_HEAP
// A message whose copy cannot be made: msgsend says false, nothing is queued, and the queue goes on.
// (The sanitizers reserve more address space than any limit left here would allow.)
TEST(Queue, SendWithoutMemoryQueuesNothing)
{
    lua_State *L = queue_state();
    ASSERT_EQ(run(L, "big = string.rep('x', 64 << 20) C.msgsend(5, 'before')"), "nil");
    rlimit old;
    getrlimit(RLIMIT_AS, &old);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(vt::status_kb(getpid(), "VmSize") + (16 << 10)) << 10;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &low), 0);
    std::string sent = run(L, "return C.msgsend(5, big)");
    setrlimit(RLIMIT_AS, &old);
    EXPECT_EQ(sent, "false");
    EXPECT_EQ(run(L, "local t = C.msgshow() return #t .. t[1].msg"), "1before");
    EXPECT_EQ(run(L, "return C.msgrecv(5)"), "before");
    EXPECT_EQ(run(L, "return C.msgrecv(5)"), "nil");
    EXPECT_EQ(run(L, "return C.msgsend(5, 'after') and C.msgrecv(5)"), "after");
    lua_close(L);
}
#endif

}  // namespace
