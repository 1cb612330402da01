// The program defines the capture calls it makes (engine/modules/lcmd_pcap_lazy.cpp), so that the linker, with
// --as-needed, leaves libpcap off its list of needed libraries: no role needs libpcap to start, and the
// pcap module loads it on first use. These tests go red when a new capture call, a link option or a
// toolchain change puts libpcap back on that list.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The file the loader takes for libpcap.so.0.8.
std::string libpcap_file()
{
    void *h = dlopen("libpcap.so.0.8", RTLD_LAZY | RTLD_LOCAL);
    struct link_map *map = nullptr;
    std::string path = h && dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 ? map->l_name : "";
    if (h)
        dlclose(h);
    return path;
}

// argv run in a mount namespace of its own where libpcap's file reads as empty (/dev/null bound over it),
// so that loading the library fails; the machine's files are left as they are.
std::vector<std::string> without_libpcap(const std::vector<std::string> &argv)
{
    std::vector<std::string> words = {"unshare",     "-m", "sh", "-c", "mount --bind /dev/null \"$0\" && exec \"$@\"",
                                      libpcap_file()};
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

TEST(PcapLazy, NotANeededLibraryOfTheProgram)
{
    vt::RunResult r = vt::run({"readelf", "-d", vt::stage_bin("velnor-dpi-inner")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libpcap"), std::string::npos) << r.out;
}

// The engine serves the example bundle and CLI_client asks it, both where libpcap cannot load; a script
// that opens a capture there gets the module's failure, not a dead process.
TEST(PcapLazy, RolesRunWhereLibpcapCannotLoad)
{
    ASSERT_FALSE(libpcap_file().empty());
    vt::RunResult probe = vt::run(without_libpcap({"sh", "-c", "test ! -s \"$0\"", libpcap_file()}));
    ASSERT_EQ(probe.status, 0) << probe.err;

    vt::Stage st;
    st.bundle(vt::read_file(std::string(VEL_SOURCE_DIR) + "/examples/init.lua"));
    vt::Process engine = vt::spawn(without_libpcap({st.exe()}));
    bool served = vt::wait_for(
        [&] {
            return vt::run(without_libpcap({st.role("CLI_client"), "sys", "get_info"})).out.find("\"ret\":\t0") !=
                   std::string::npos;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(served) << engine.out() << engine.err();

    vt::Stage ut;
    ut.bundle("lcmd_init = function() end\nlcmd_runmsg = function() end\n"
              "lcmd_unittest = function()\n"
              "  print('open', require('pcap').open_live('lo', 64, 0, 100))\n"
              "  io.stdout:flush()\n"
              "end\n");
    vt::RunResult r = vt::run(without_libpcap({ut.role("ut"), "x"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("open\tnil\tcannot load libpcap.so.0.8"), std::string::npos) << r.out << r.err;
}

}  // namespace
