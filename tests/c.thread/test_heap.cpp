// The engine's memory after worker threads end (heap_bundle.lua): rounds of workers build strings and end,
// and afterwards the engine's resident memory is back near its start, nearer still after
// c.sys.malloc_trim. Workers of 20 MB, every other round cancelled, must not leave their heaps' contents
// behind; bursts of up to 60 small workers at once must not leave a heap per worker that ran beside others.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>

#include "test_support.h"

namespace {

void run_rounds(const std::string &scenario)
{
    vt::Stage st;
    vt::copy_file(std::string(VEL_TESTS_DIR) + "/c.thread/heap_bundle.lua", st / "init.lua");
    vt::copy_support_lua(st.d.path);
    vt::RunOptions opt;
    opt.timeout = std::chrono::milliseconds(150000);
    opt.env["HEAP_SCENARIO"] = scenario;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator takes the place of the heap whose policy is under test: the rounds run, the
    // bounds are not checked.
    opt.env["HEAP_BOUNDS"] = "0";
#endif
    vt::RunResult r = st.run({"-d"}, opt);
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(0, r.status) << r.out << r.err;
    std::map<std::string, std::string> rec = vt::read_records(st.d.path);
    EXPECT_EQ(1u, rec.count("done")) << "the rounds did not finish:\n" << r.out << r.err;
    for (const auto &[check, outcome] : rec)
        EXPECT_EQ("ok", outcome) << check;
    size_t figures = r.out.find("heap (");
    if (figures != std::string::npos)
        std::cout << r.out.substr(figures, r.out.find('\n', figures) - figures + 1);
}

TEST(WorkerHeap, MemoryComesBackWhenWorkersEnd) { run_rounds("large"); }

TEST(WorkerHeap, BurstsOfSmallWorkersLeaveNoHeapsBehind) { run_rounds("burst"); }

}  // namespace
