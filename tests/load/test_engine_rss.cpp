// The engine's memory under thousands of requests over tmp/.__scli: it must stay flat, for the example
// bundle and for a bare serving loop alike (each request leaves a socket object awaiting its finalizer).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>

#include "lcmd_client.h"
#include "test_support.h"

namespace {

// A bundle that serves the socket as plainly as a script can: one blocking accept after another.
const char kBareLoop[] = R"lua(
local tmp
function lcmd_boot(t) tmp = t end
function lcmd_init() end
function lcmd_runmsg() end
function lcmd_errhandle(e) return tostring(e) end
function lcmd_loop()
    local serve = dofile(rootpath .. "/serve.lua")
    serve.forever(serve.listen(tmp .. "/.__scli"), function() return '{"ret":0}' end)
end
)lua";

bool request(const std::string &tmp)
{
    char word[] = "{\"action\":\"help\"}";
    char *argv[] = {word, nullptr};
    char *res = nullptr, *err = nullptr;
    int rc = lcmd_client(tmp.c_str(), 1, argv, &res, &err);
    bool ok = rc == 0 && res != nullptr;
    free(res);
    free(err);
    return ok;
}

TEST(EngineMemory, StaysFlatUnderSustainedRequests)
{
    const struct {
        const char *name;
        std::string bundle;
    } bundles[] = {
        {"example bundle", vt::read_file(std::string(VEL_SOURCE_DIR) + "/examples/init.lua")},
        {"bare loop", kBareLoop},
    };
    for (const auto &b : bundles) {
        SCOPED_TRACE(b.name);
        vt::TempDir d;
        vt::copy_stage(d.path);
        vt::write_file(d / "init.lua", b.bundle);
        vt::copy_support_lua(d.path);
        vt::RunOptions opt;
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer holds freed memory back in a quarantine of its own, which would hide the heap's shape.
        const char *asan = getenv("ASAN_OPTIONS");
        opt.env["ASAN_OPTIONS"] =
            std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
#endif
        vt::Process engine = vt::spawn({d / "velnor-dpi-inner"}, opt);
        std::string tmp = d / "tmp";
        ASSERT_TRUE(vt::wait_for([&] { return request(tmp); }, std::chrono::seconds(10))) << engine.err();

        for (int i = 0; i < 1000; i++)
            ASSERT_TRUE(request(tmp)) << i;
        long warm = vt::rss_kb(engine.pid);
        for (int i = 0; i < 20000; i++)
            ASSERT_TRUE(request(tmp)) << i;
        long after = vt::rss_kb(engine.pid);
        ASSERT_GT(warm, 0);
        // A flat heap stays within a few pages; a pile of sockets awaiting finalizers adds megabytes.
        EXPECT_LE(after, warm + warm / 4 + 1024)
            << "RSS after 1,000 requests " << warm << " kB, after 21,000 " << after << " kB";
    }
}

}  // namespace
