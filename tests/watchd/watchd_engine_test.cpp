// The daemon supervising the real engine, under a name of this test's own, through
// restarts, a new cycle, an unpacked upgrade and the fall-back.
#include <gtest/gtest.h>

#include <thread>

#include "watch_fixture.h"

using namespace std::chrono_literals;

namespace {

// Each start records the code it was handed and its script directory, then ends with the
// code for its turn; the last start stays running.
const char *kBundle = R"LUA(
local REC = "@DIR@/rec.txt"
local EXITS = { 128, 160, 130, 129 }
local ret
local function starts()
  local n = 0
  local f = io.open(REC, "r")
  if f then for _ in f:lines() do n = n + 1 end f:close() end
  return n
end
function lcmd_boot() end
function lcmd_init() end
function lcmd_errhandle(e) return e end
function lcmd_runmsg(m)
  local code = m:match('"action":%s*"set_ret_code".-"ret_code":%s*(%-?%d+)')
  if code then ret = code end
end
function lcmd_loop()
  local n = starts()
  local f = io.open(REC, "a")
  f:write(tostring(ret), " ", rootpath, "\n")
  f:close()
  if EXITS[n + 1] then os.exit(EXITS[n + 1]) end
  while true do require("socket.core").sleep(1) end
end
)LUA";

// A stage with the short-timer daemon and the short-timer engine under a name of the test's own.
std::string make_stage(const vt::TempDir &d, const char *bundle_text, std::string &bundle)
{
    vt::copy_stage(d.path);
    vt::copy_file(vt::test_bin("watchd/ostreld"), d / "ostreld");
    std::string name = wt::unique_name();
    vt::copy_file(vt::test_bin("short/velnor-dpi-inner"), d / name);
    bundle = bundle_text;
    bundle.replace(bundle.find("@DIR@"), 5, d.path);
    return name;
}

TEST(WatchEngine, NextStartGetsTheCodeOfTheLastEnd)
{
    vt::TempDir d;
    std::string bundle;
    std::string name = make_stage(d, kBundle, bundle);
    vt::write_file(d / "init.lua", bundle);
    vt::write_file(d / "config", R"({"__watch":{"processes":[{"base":")" + name + R"("}]}})");
    // The upgrade that the third start announces: the engine and its bundle.
    auto tar = vt::run({"tar", "-czf", d / "tmp/zvupgrade.tgz", "-C", d.path, name, "init.lua"});
    ASSERT_EQ(tar.status, 0) << tar.err;

    vt::RunOptions opt;
    opt.cwd = "/";
    vt::Process daemon = vt::spawn({d / "ostreld"}, opt);
    auto lines = [&] { return wt::lines_of(vt::read_file(d / "rec.txt")); };
    bool done = vt::wait_for([&] { return lines().size() >= 5; }, 60s);
    daemon.kill_now(SIGKILL);
    daemon.wait(5s);
    vt::run({"killall", "-9", "--", name});
    ASSERT_TRUE(done) << daemon.out() << vt::read_file(d / "tmp/ostreld.run");

    auto rec = lines();
    EXPECT_EQ(rec[0], "0 " + d.path);
    EXPECT_EQ(rec[1], "128 " + d.path);
    EXPECT_EQ(rec[2], "160 " + d.path);
    EXPECT_EQ(rec[3], "130 " + d.path + "/data");  // started from the unpacked tree
    EXPECT_EQ(rec[4], "129 " + d.path);            // fell back to its own directory
    EXPECT_FALSE(vt::file_exists(d / "data/.bootchk"));
    EXPECT_FALSE(vt::file_exists(d / "tmp/zvupgrade.tgz"));
    EXPECT_NE(daemon.out().find("failed boot, then clean bootchk, and try again\n"), std::string::npos);
    std::string run = vt::read_file(d / "tmp/ostreld.run");
    for (int code : {128, 160, 130, 129})
        EXPECT_NE(run.find(name + " exited normally with code(" + std::to_string(code) + ")"), std::string::npos)
            << run;
}

// An engine that keeps running holds its pid file; when another program ends the cycle, the
// engine is killed and the new one must not find the file still locked. It is the example
// bundle, which answers the health probes however long the test takes, recording each start.
const char *kStayingBundle = R"LUA(
local REC = "@DIR@/rec.txt"
local ret
local runmsg, serve = lcmd_runmsg, lcmd_loop
function lcmd_runmsg(m)
  local code = m:match('"action":%s*"set_ret_code".-"ret_code":%s*(%-?%d+)')
  if code then ret = code end
  return runmsg(m)
end
function lcmd_loop()
  local f = io.open(REC, "a")
  f:write(tostring(ret), "\n")
  f:close()
  return serve()
end
)LUA";

TEST(WatchEngine, NewCycleWaitsForTheKilledEngine)
{
    vt::TempDir d;
    std::string bundle;
    std::string engine = make_stage(d, kStayingBundle, bundle), prog = wt::unique_name();
    vt::copy_file(vt::test_bin("watchd/wd_prog"), d / prog);
    vt::write_file(d / "init.lua", vt::read_file(std::string(VEL_SOURCE_DIR) + "/examples/init.lua") + bundle);
    // The second 160 waits for the second engine to run, however slow the machine.
    vt::write_file(d / (prog + ".plan"), "hang\nexit 160\nexit 160 after rec.txt 2\nhang\n");
    vt::write_file(d / "config",
                   R"({"__watch":{"processes":[{"base":")" + engine + R"("},{"base":")" + prog + R"("}]}})");

    vt::RunOptions opt;
    opt.cwd = "/";
    vt::Process daemon = vt::spawn({d / "ostreld"}, opt);
    auto lines = [&] { return wt::lines_of(vt::read_file(d / "rec.txt")); };
    // The first engine runs its loop, then the program is made to end the cycle twice.
    auto prog_starts = [&] { return wt::lines_of(vt::read_file(d / (prog + ".log"))).size(); };
    bool first = vt::wait_for([&] { return lines().size() >= 1 && prog_starts() >= 1; }, 20s);
    if (first)
        vt::run({"killall", "-9", "--", prog});
    bool done = first && vt::wait_for([&] { return lines().size() >= 3; }, 30s);
    std::this_thread::sleep_for(1s);
    daemon.kill_now(SIGKILL);
    daemon.wait(5s);
    vt::run({"killall", "-9", "--", engine});
    vt::run({"killall", "-9", "--", prog});
    ASSERT_TRUE(done) << daemon.out() << vt::read_file(d / "tmp/ostreld.run");

    auto rec = lines();
    EXPECT_EQ(rec, (std::vector<std::string>{"0", "160", "160"}));
    std::string run = vt::read_file(d / "tmp/ostreld.run");
    EXPECT_EQ(run.find(engine + " exited normally"), std::string::npos) << run;
}

}  // namespace
