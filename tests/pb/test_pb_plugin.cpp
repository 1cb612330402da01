// The pb plugin as processes see it: an engine state loads it (libprotobuf with it), a CLI_client never
// does; the engine finds it beside itself or one folder up; without it every state still builds and pb's
// functions raise the loader's reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

namespace {

const char *kPlugin = "libvelnor_pb.so";

// A unit-test bundle that reports whether pb works and that the other modules do.
const char *kBundle = "lcmd_init = function() end\n"
                      "lcmd_runmsg = function() end\n"
                      "lcmd_unittest = function()\n"
                      "  local ok, e = pcall(require('pb').load, '')\n"
                      "  print('pb', ok, ok and '' or e)\n"
                      "  print('cjson', math.type(require('cjson').decode('[1]')[1]))\n"
                      "  io.stdout:flush()\n"
                      "end\n";

// The shared objects that the dynamic loader reports loading.
std::string loaded_objects(const vt::RunResult &r)
{
    std::string out;
    size_t at = 0;
    while ((at = r.err.find("calling init: ", at)) != std::string::npos) {
        size_t end = r.err.find('\n', at);
        out += r.err.substr(at + 14, end - at - 14) + "\n";
        at = end;
    }
    return out;
}

TEST(PbPlugin, LoadedByEngineStatesNeverByTheClient)
{
    vt::Stage st;
    st.bundle(kBundle);
    vt::RunOptions opt;
    opt.env["LD_DEBUG"] = "files";
    vt::RunResult ut = st.run_as("ut", {"x"}, opt);
    EXPECT_NE(ut.out.find("pb\ttrue"), std::string::npos) << ut.out << ut.err;
    EXPECT_NE(loaded_objects(ut).find(kPlugin), std::string::npos) << loaded_objects(ut);
    EXPECT_NE(loaded_objects(ut).find("libprotobuf"), std::string::npos) << loaded_objects(ut);

    vt::RunResult cli = st.run_as("CLI_client", {"help"}, opt);
    EXPECT_EQ(cli.signal, 0);
    EXPECT_EQ(loaded_objects(cli).find(kPlugin), std::string::npos) << loaded_objects(cli);
    EXPECT_EQ(loaded_objects(cli).find("libprotobuf"), std::string::npos) << loaded_objects(cli);
}

TEST(PbPlugin, LoadedOnlyWhenAScriptUsesPb)
{
    // A state that never touches pb does not load the plugin; walking the module is a use.
    struct Case {
        const char *name, *body, *out;
        bool loaded;
    } cases[] = {
        {"unused", "print('cjson', require('cjson').encode({1}))", "cjson\t[1]", false},
        {"required only", "print('type', type(require('pb')))", "type\ttable", false},
        {"walked",
         "local n = 0 for k, f in pairs(require('pb')) do n = n + (type(f) == 'function' and 1 or 0) end "
         "print('functions', n)",
         "functions\t10", true},
        {"field read", "print('encode', type(require('pb').encode))", "encode\tfunction", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt::Stage st;
        st.bundle(std::string("lcmd_init = function() end\nlcmd_runmsg = function() end\n"
                              "lcmd_unittest = function() ") +
                  c.body + " io.stdout:flush() end\n");
        vt::RunOptions opt;
        opt.env["LD_DEBUG"] = "files";
        vt::RunResult ut = st.run_as("ut", {"x"}, opt);
        EXPECT_NE(ut.out.find(c.out), std::string::npos) << ut.out << ut.err;
        EXPECT_EQ(c.loaded, loaded_objects(ut).find(kPlugin) != std::string::npos) << loaded_objects(ut);
    }
}

TEST(PbPlugin, FoundOneFolderUp)
{
    vt::Stage st;
    vt::make_dirs(st / "data");
    vt::copy_file(st.exe(), st / "data/velnor-dpi-inner");
    vt::write_file(st / "data/init.lua", kBundle);
    ASSERT_EQ(0, symlink("velnor-dpi-inner", (st / "data/ut").c_str()));
    vt::RunOptions opt;
    opt.cwd = st / "data";
    vt::RunResult r = vt::run({st / "data/ut", "x"}, opt);
    EXPECT_NE(r.out.find("pb\ttrue"), std::string::npos) << r.out << r.err;
}

TEST(PbPlugin, MissingPluginLeavesStatesWorking)
{
    vt::Stage st;
    st.bundle(kBundle);
    ASSERT_EQ(0, unlink((st / kPlugin).c_str()));
    vt::RunResult r = st.run_as("ut", {"-d", "x"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("pb\tfalse\tcannot load libvelnor_pb.so: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cjson\tinteger"), std::string::npos) << r.out;
    EXPECT_EQ(1u, vt::count_of(r.out, "][error][luaopen_pb]: cannot load libvelnor_pb.so")) << r.out;
}

}  // namespace
