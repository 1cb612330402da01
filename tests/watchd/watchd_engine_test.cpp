// The daemon supervising the real engine, under a name of this test's own, through
// restarts, a new cycle, an unpacked upgrade and the fall-back.
#include <gtest/gtest.h>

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

TEST(WatchEngine, NextStartGetsTheCodeOfTheLastEnd)
{
    vt::TempDir d;
    vt::copy_stage(d.path);
    vt::copy_file(vt::test_bin("watchd/ostreld"), d / "ostreld");
    std::string name = wt::unique_name();
    vt::copy_file(vt::test_bin("short/velnor-dpi-inner"), d / name);
    std::string bundle = kBundle;
    bundle.replace(bundle.find("@DIR@"), 5, d.path);
    vt::write_file(d / "init.lua", bundle);
    vt::write_file(d / "config", R"({"__watch":{"processes":[{"base":")" + name + R"("}]}})");
    // The upgrade that the third start announces: the engine and its bundle.
    auto tar = vt::run({"/bin/tar", "-czf", d / "tmp/zvupgrade.tgz", "-C", d.path, name, "init.lua"});
    ASSERT_EQ(tar.status, 0) << tar.err;

    vt::RunOptions opt;
    opt.cwd = "/";
    vt::Process daemon = vt::spawn({d / "ostreld"}, opt);
    auto lines = [&] { return wt::lines_of(vt::read_file(d / "rec.txt")); };
    bool done = vt::wait_for([&] { return lines().size() >= 5; }, 60s);
    daemon.kill_now(SIGKILL);
    daemon.wait(5s);
    vt::run({"/usr/bin/killall", "-9", "--", name});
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

}  // namespace
