// What the program's list of needed libraries must keep: the shared unwinder. Cancelling a worker unwinds
// its stack with the copy of libgcc that glibc loads; a second, static copy in the program (what
// -static-libgcc would put there) makes that unwinding abort the process as soon as a C++ frame with a
// destructor sits under the cancellation point.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

TEST(ProgramLink, UnwinderIsTheSharedOne)
{
    vt::RunResult r = vt::run({"readelf", "-d", vt::stage_bin("velnor-dpi-inner")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(NEEDED)             Shared library: [libgcc_s.so.1]"), std::string::npos) << r.out;
}

}  // namespace
