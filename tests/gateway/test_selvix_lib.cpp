// The gateway library's file: exactly the 42 exports, no SONAME, only the C library; and the engine's way of
// finding it (its own directory or the one above, never the current directory).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

const std::set<std::string> kExports = {"api_sysLogOpen",
                                        "api_sysLogClose",
                                        "api_getDeviceMAC",
                                        "api_getDevInfo",
                                        "api_getPPPoEInfo",
                                        "api_getLANHostIP",
                                        "api_getBridgeIfName",
                                        "api_getLANHostInfoByClass",
                                        "api_releaseLANHostInfoByClass",
                                        "api_getTrafficControlProfile",
                                        "api_getTrafficControlAllProfileStatus",
                                        "api_releaseTrafficControlAllProfileStatus",
                                        "api_addFirewallTrafficControl",
                                        "api_deleteFirewallTrafficControl",
                                        "api_getFirewallTrafficControl",
                                        "api_releaseFirewallTrafficControl",
                                        "api_addIPSets",
                                        "api_deleteIPSets",
                                        "api_clearIPSets",
                                        "api_deleteIPSetsEntry",
                                        "api_getIPSetsAllConf",
                                        "api_releaseIPSetsAllConf",
                                        "api_getIPSetsAllInfo",
                                        "api_releaseIPSetsAllInfo",
                                        "api_checkIPSetEntry",
                                        "api_getFirewallL2TPVPNProfile",
                                        "api_getFirewallL2TPVPNAllProfileStatus",
                                        "api_releaseFirewallL2TPVPNAllProfileStatus",
                                        "api_addFirewallL2TPVPN",
                                        "api_deleteFirewallL2TPVPN",
                                        "api_getFirewallL2TPVPN",
                                        "api_releaseFirewallL2TPVPN",
                                        "api_getFirewallL2TPVPNStatus",
                                        "api_getWorkMode",
                                        "api_getDevType",
                                        "api_getLANHostInfo",
                                        "api_releaseLANHostInfo",
                                        "api_getWANInfo",
                                        "api_releaseWANInfo",
                                        "api_InformGetData",
                                        "api_InformReleaseData",
                                        "api_getKVRInfo"};

std::string lib_path() { return vt::stage_bin("libselvix.so"); }

std::string dynamic_section(const std::string &file)
{
    vt::RunResult r = vt::run({"/usr/bin/readelf", "-d", file});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(SelvixLibrary, ExportsExactlyTheApiFunctionsAsPlainText)
{
    ASSERT_EQ(kExports.size(), 42u);
    vt::RunResult r = vt::run({"/usr/bin/nm", "-D", "--defined-only", lib_path()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> seen;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string addr, kind, name;
        f >> addr >> kind >> name;
        if (name.empty())
            continue;
        EXPECT_EQ(kind, "T") << line;  // functions in the text section, no data
        seen.insert(name);
    }
    EXPECT_EQ(seen, kExports);
}

TEST(SelvixLibrary, HasNoSonameAndNeedsOnlyTheCLibrary)
{
    std::string d = dynamic_section(lib_path());
    EXPECT_EQ(d.find("(SONAME)"), std::string::npos) << d;
    EXPECT_EQ(d.find("libstdc++"), std::string::npos) << d;
    EXPECT_NE(d.find("[libc.so.6]"), std::string::npos) << d;
}

TEST(SelvixLibrary, EngineFindsItBesideItselfOrOneUpButNeverInTheCurrentDirectory)
{
    std::string d = dynamic_section(vt::stage_bin("velnor-dpi-inner"));
    EXPECT_NE(d.find("Shared library: [libselvix.so]"), std::string::npos) << d;
    // RUNPATH (not RPATH) so that LD_LIBRARY_PATH can still stand a test library in.
    auto pos = d.find("(RUNPATH)");
    ASSERT_NE(pos, std::string::npos) << d;
    auto open = d.find('[', pos), close = d.find(']', pos);
    std::string runpath = d.substr(open + 1, close - open - 1);
    EXPECT_EQ(runpath, "$ORIGIN:$ORIGIN/..");
    EXPECT_EQ(d.find("(RPATH)"), std::string::npos) << d;
}

}  // namespace
