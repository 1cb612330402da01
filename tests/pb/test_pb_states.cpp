// pb in the engine's own states: the main state and a worker's each go through every failure of
// pb_survive.lua and keep working, and a worker's type database is its own. pb is part of the engine: no
// library is loaded for it, in any role.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_support.h"

namespace {

TEST(PbStates, MainAndWorkerStatesStayUsableAfterFailures)
{
    vt::Stage st;
    vt::copy_file(std::string(VEL_TESTS_DIR) + "/pb/pb_states_bundle.lua", st / "init.lua");
    vt::copy_file(std::string(VEL_TESTS_DIR) + "/pb/pb_survive.lua", st / "pb_survive.lua");
    vt::copy_file(std::string(PB_SETS_DIR) + "/kinds.pb", st / "kinds.pb");
    vt::RunOptions opt;
    opt.timeout = std::chrono::milliseconds(120000);
    vt::RunResult r = st.run({"-d"}, opt);
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(0, r.signal) << r.out << r.err;
    std::map<std::string, std::string> rec = vt::read_records(st.d.path);
    for (const char *check : {"main", "worker", "worker_database_own", "done"})
        EXPECT_EQ("ok", rec[check]) << check << "\n" << r.out << r.err;
}

TEST(PbStates, NoLibraryLoadedForPb)
{
    vt::Stage st;
    st.bundle("lcmd_init = function() end\nlcmd_runmsg = function() end\n"
              "lcmd_unittest = function() print('pb', require('pb').tohex('\\1')) io.stdout:flush() end\n");
    vt::RunOptions opt;
    opt.env["LD_DEBUG"] = "files";
    for (const char *role : {"ut", "CLI_client"}) {
        vt::RunResult r = st.run_as(role, {role == std::string("ut") ? "x" : "help"}, opt);
        EXPECT_EQ(0, r.signal) << role;
        EXPECT_EQ(std::string::npos, r.err.find("libprotobuf")) << role;
        EXPECT_EQ(std::string::npos, r.err.find("libvelnor_pb")) << role;
        if (role == std::string("ut")) {
            EXPECT_NE(std::string::npos, r.out.find("pb\t01")) << r.out << r.err;
        }
    }
}

}  // namespace
