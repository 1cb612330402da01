// Where the engine finds the gateway library: beside itself or one folder up (started from the data
// directory), and never in the directory it is started from.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

// A bundle that writes c.capi's bridge name to out.txt in dir and ends the engine.
std::string bridge_bundle(const std::string &dir)
{
    return "function lcmd_boot() end\nfunction lcmd_runmsg() end\n"
           "function lcmd_init()\n"
           "  local f = io.open('" +
           dir +
           "/out.txt', 'w')\n"
           "  f:write(require('c.capi').get_lan_brifname())\n"
           "  f:close()\n"
           "  os.exit(0)\n"
           "end\n";
}

TEST(GatewayLibrarySearch, BesideOrOneUpNeverTheCurrentDirectory)
{
    vt::TempDir d;
    vt::copy_stage(d.path);
    vt::make_dirs(d / "data/tmp");
    vt::make_dirs(d / "data/data");
    vt::copy_file(d / "velnor-dpi-inner", d / "data/velnor-dpi-inner");
    vt::write_file(d / "data/init.lua", bridge_bundle(d / "data"));
    vt::RunResult up = vt::run({d / "data/velnor-dpi-inner"});
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(vt::file_exists(d / "data/out.txt") ? vt::read_file(d / "data/out.txt") : "", "br0");

    // An engine with no library near it, started from a directory that holds one: it must not load it.
    vt::TempDir e;
    vt::make_dirs(e / "bin/sub");
    vt::make_dirs(e / "cwd");
    vt::copy_file(vt::stage_bin("velnor-dpi-inner"), e / "bin/sub/velnor-dpi-inner");
    vt::copy_file(vt::test_bin("gateway-standin/libselvix.so"), e / "cwd/libselvix.so");
    vt::RunOptions o;
    o.cwd = e / "cwd";
    vt::RunResult planted = vt::run({e / "bin/sub/velnor-dpi-inner"}, o);
    EXPECT_NE(planted.status, 0);
    EXPECT_NE(planted.err.find("libselvix.so"), std::string::npos) << planted.err;
}

}  // namespace
