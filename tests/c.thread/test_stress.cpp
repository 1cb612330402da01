// c.thread from many threads at once: the queue's copy while the queue grows, the id table while ids come
// and go on every thread, and the thread registry while threads start, end, are asked after and cancelled.
// Bounded in count and time; the sanitizer builds (ThreadSanitizer among them) run them as they are.
#include <gtest/gtest.h>
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>
#include <pthread.h>

#include <atomic>
#include <iostream>
#include <map>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lcmd_modules.h"
#include "lcmd_thread_registry.h"
#include "test_support.h"

namespace {

lua_State *queue_state()
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "c.thread", luaopen_thread, 0);
    lua_setglobal(L, "C");
    return L;
}

// Runs chunk on a state of its own with integer arguments; "ok", or what went wrong.
std::string run_chunk(const char *chunk, std::vector<lua_Integer> args)
{
    lua_State *L = queue_state();
    std::string r;
    if (luaL_loadstring(L, chunk) != LUA_OK) {
        r = lua_tostring(L, -1);
    } else {
        for (lua_Integer a : args)
            lua_pushinteger(L, a);
        if (lua_pcall(L, static_cast<int>(args.size()), 1, 0) != LUA_OK)
            r = std::string("error: ") + lua_tostring(L, -1);
        else
            r = lua_isstring(L, -1) ? lua_tostring(L, -1) : "ok";
    }
    lua_close(L);
    return r;
}

// Runs every chunk at once, each on a thread and state of its own; their results, in order.
std::vector<std::string> run_together(const std::vector<std::pair<const char *, std::vector<lua_Integer>>> &jobs)
{
    std::vector<std::string> results(jobs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs.size(); i++)
        threads.emplace_back([&, i] { results[i] = run_chunk(jobs[i].first, jobs[i].second); });
    for (auto &t : threads)
        t.join();
    return results;
}

// Texts that say their own length ("<n>:" and n bytes of one letter), so that a torn copy shows.
const char *kText = R"lua(
function text(n, c) return n .. ":" .. string.rep(c, n) end
function whole(m)
  local n, body = m:match("^(%d+):(.*)$")
  return n and #body == tonumber(n) and body == string.rep(body:sub(1, 1), #body)
end
)lua";

// A grower adds small texts and a 32 KiB one to its own id and takes them back, so that the bytes queued
// jump by more than a quarter between two looks; a shower copies the queue meanwhile and checks every row
// until each grower has told it (at id 1 or 2) that it is done.
const char *kGrower = R"lua(
local id, rounds = ...
for r = 1, rounds do
  for k = 1, 4 do C.msgsend(id, text(k, "s")) end
  C.msgsend(id, text(32768, "b"))
  for k = 1, 4 do if C.msgrecv(id) ~= text(k, "s") then return "small text " .. k .. " of round " .. r end end
  if not whole(C.msgrecv(id) or "") then return "big text of round " .. r end
end
for _, shower in ipairs({ 1, 2 }) do C.msgsend(shower, text(4, "d")) end
)lua";

const char *kShower = R"lua(
local growers, me = ...
local copies, done = 0, 0
while done < growers do
  local rows = C.msgshow()
  copies = copies + 1
  for i, row in ipairs(rows) do
    if not whole(row.msg) then return "row " .. i .. " torn: " .. row.msg:sub(1, 20) end
  end
  while C.msgrecv(me) do done = done + 1 end
end
if copies < 2 then return "copied " .. copies .. " times" end
)lua";

// The copy taken while other threads add texts much longer than what was queued when it measured: its
// room is measured again, rows and bytes alike, once it holds the lock to fill it.
TEST(Stress, MsgshowWhileTheQueueGrows)
{
    std::string prelude = kText;
    std::string grower = prelude + kGrower, shower = prelude + kShower;
    // Rows that stay queued, so that the row count always has room to spare.
    ASSERT_EQ(run_chunk((prelude + "for i = 1, 40 do C.msgsend(7, text(1, 'q')) end").c_str(), {}), "ok");
    const lua_Integer growers = 3, rounds = 1000;
    std::vector<std::pair<const char *, std::vector<lua_Integer>>> jobs;
    for (lua_Integer g = 1; g <= growers; g++)
        jobs.push_back({grower.c_str(), {0x7f1000000000 + g * 0x1000, rounds}});
    for (lua_Integer s = 1; s <= 2; s++)
        jobs.push_back({shower.c_str(), {growers, s}});
    for (const std::string &r : run_together(jobs))
        EXPECT_EQ(r, "ok");
    EXPECT_EQ(run_chunk("local n = 0 while C.msgrecv(7) do n = n + 1 end return n .. ' ' .. #C.msgshow()", {}), "40 0");
}

// Each thread sends to 40 ids of its own and takes the messages back, round after round, so that the id
// table grows past 128 ids and shrinks to its smallest size over and over, from several threads at once.
// A box lost in a resize loses its messages.
const char *kIdChurn = R"lua(
local base, rounds = ...
for r = 1, rounds do
  local n = 20 + r % 21
  for i = 1, n do
    if not C.msgsend(base + i * 0x1000, r .. "/" .. i) then return "refused" end
  end
  for i = 1, n do
    local m = C.msgrecv(base + i * 0x1000)
    if m ~= r .. "/" .. i then return "id " .. i .. " of round " .. r .. " got " .. tostring(m) end
  end
end
)lua";

TEST(Stress, IdTableResizesUnderManyThreads)
{
    std::vector<std::pair<const char *, std::vector<lua_Integer>>> jobs;
    for (lua_Integer t = 1; t <= 4; t++)
        jobs.push_back({kIdChurn, {0x7e0000000000 + t * 0x10000000, 1500}});
    for (const std::string &r : run_together(jobs))
        EXPECT_EQ(r, "ok");
    EXPECT_EQ(run_chunk("return #C.msgshow() .. ''", {}), "0");
}

// ---- the registry ----

// A worker in miniature: registered with a slot of its own, it ends at once, unregistering itself and
// freeing its slot as a worker's clean-up does. Cancellation stays disabled, as in a worker.
void *quick_worker(void *arg)
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    auto *slot = static_cast<lcmd_thread_slot_t *>(arg);
    lcmd_thread_swapstate(slot, nullptr);
    lcmd_thread_unregister(pthread_self());
    delete slot;
    return nullptr;
}

// Starters start and join workers while pokers ask after and cancel the ids just started. A worker that
// has ended is never alive: a registration made after the worker's own unregistration would stay behind,
// and a cancel would then reach a freed slot and a thread that is gone.
TEST(Stress, RegistryUnderStartsIsaliveAndCancels)
{
    const int starters = 3, pokers = 2, each = 400;
    std::atomic<unsigned long> recent[16] = {};
    std::atomic<int> started{0}, starters_left{starters}, stale{0}, asked{0};
    // Shared while a starter has a worker of its own; taken alone to tell a registration left behind
    // from a live worker of another starter that was given the same id.
    std::shared_mutex live;
    std::vector<std::thread> threads;
    for (int s = 0; s < starters; s++)
        threads.emplace_back([&] {
            for (int i = 0; i < each; i++) {
                pthread_t id;
                {
                    std::shared_lock hold(live);
                    auto *slot = new lcmd_thread_slot_t{nullptr, nullptr, 0};
                    int rc = lcmd_thread_start_worker(&id, quick_worker, slot, slot);
                    if (rc != 0) {
                        delete slot;
                        ADD_FAILURE() << "start: " << rc;
                        continue;
                    }
                    recent[started.fetch_add(1) % 16].store(static_cast<unsigned long>(id));
                    pthread_join(id, nullptr);
                }
                if (lcmd_thread_isalive(static_cast<unsigned long>(id))) {
                    std::unique_lock alone(live);
                    stale += lcmd_thread_isalive(static_cast<unsigned long>(id));
                }
            }
            starters_left--;
        });
    for (int p = 0; p < pokers; p++)
        threads.emplace_back([&, p] {
            for (unsigned n = p; starters_left > 0; n++) {
                unsigned long id = recent[n % 16].load();
                if (id && lcmd_thread_isalive(id))
                    asked += lcmd_thread_cancel(id);
                std::this_thread::yield();
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(stale.load(), 0) << "ended workers still registered";
    EXPECT_EQ(started.load(), starters * each);
    for (auto &id : recent)
        EXPECT_FALSE(lcmd_thread_isalive(id.load()));
    // Not every run catches a worker alive: the figure is for the reader.
    std::cout << "cancels that found their worker: " << asked.load() << "\n";
}

// ---- workers in the running engine ----

// Six workers at once start children, copy the queue as it grows, ask after the ids they find and end
// their children by message or cancel (storm_bundle.lua). Every check holds, every worker ends, and the
// queue is left empty.
TEST(Stress, WorkersRunCancelAndAskAfterOneAnotherAtOnce)
{
    vt::Stage st;
    vt::copy_file(std::string(VEL_TESTS_DIR) + "/c.thread/storm_bundle.lua", st / "init.lua");
    vt::copy_support_lua(st.d.path);
    vt::RunOptions opt;
    opt.timeout = std::chrono::milliseconds(180000);
    vt::RunResult r = st.run({"-d"}, opt);
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(0, r.status) << r.out << r.err;
    std::map<std::string, std::string> rec = vt::read_records(st.d.path);
    EXPECT_EQ(1u, rec.count("done")) << "the scenario did not finish:\n" << r.out << r.err;
    for (const auto &[check, outcome] : rec)
        EXPECT_EQ("ok", outcome) << check;
    for (const char *name : {"storm_crowd_reported", "storm_children_posted", "storm_all_ended", "storm_queue_empty"})
        EXPECT_EQ(1u, rec.count(name)) << "not checked: " << name;
    EXPECT_EQ(std::string::npos, r.out.find("pcall")) << r.out;
}

}  // namespace
