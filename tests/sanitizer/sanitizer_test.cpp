// The sanitizers of this build report in the processes that tests start, with the environment every test
// inherits, and their reports turn into a failed status.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

TEST(PlantedFaults, EachEndsTheProcessInFailureWithItsReport)
{
    const struct {
        const char *fault;
        const char *report;  // empty: the process must end cleanly
    } rows[] = {
        {"none", ""},
        {"leak", "ERROR: LeakSanitizer: detected memory leaks"},
        {"overflow", "runtime error: signed integer overflow"},
        {"float-cast", "is outside the range of representable values"},
        {"use-after-free", "ERROR: AddressSanitizer: heap-use-after-free"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.fault);
        vt::RunResult res = vt::run({vt::test_bin("planted_fault"), r.fault});
        ASSERT_FALSE(res.timed_out);
        if (*r.report == '\0') {
            EXPECT_EQ(0, res.status) << res.err;
            EXPECT_EQ(std::string::npos, res.err.find("Sanitizer")) << res.err;
            continue;
        }
        EXPECT_NE(0, res.status) << res.err;
        EXPECT_NE(std::string::npos, res.err.find(r.report)) << res.err;
    }
}

}  // namespace
