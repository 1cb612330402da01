// The registration of every module, held against one table (registration.lua) in every kind of state the
// engine builds: the unit-test state, the main state and a worker's.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

TEST(Registration, EveryModuleInEveryKindOfState)
{
    vt::Stage st;
    for (const char *f : {"registration.lua", "registration_bundle.lua"})
        vt::copy_file(std::string(VEL_TESTS_DIR) + "/engine/" + f, st / f);
    vt::copy_file(st / "registration_bundle.lua", st / "init.lua");
    vt::RunResult engine = st.run({});
    EXPECT_EQ(engine.status, 0) << engine.out << engine.err;
    vt::RunResult ut = st.run_as("ut", {"x"});
    EXPECT_EQ(ut.status, 0) << ut.out << ut.err;
    for (const char *kind : {"ut", "main", "worker"}) {
        std::string path = st / (std::string("reg-") + kind + ".txt");
        EXPECT_EQ(vt::file_exists(path) ? vt::read_file(path) : "<not run>", "ok") << kind;
    }
}

}  // namespace
