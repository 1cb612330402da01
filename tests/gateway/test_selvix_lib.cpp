// The gateway library's file: exactly the 42 exports, no SONAME, only the C library; and which of the
// program's roles load it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

// Checks the built gateway library and the engine program through the output of nm and readelf,
// then by running the real programs. kExports is the expected set of dynamic symbols, compared
// against nm's defined symbols. dynamic_section feeds the SONAME, dependency and run-path checks.
// The last test serves an engine from a staged directory, runs a copy named CLI_client from a
// directory with no library against that engine's tmp/, and finally starts a lone engine with
// nothing near it.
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

// Uses EXPECT rather than ASSERT because ASSERT cannot return a value. A failing readelf is
// recorded but still returns its output, which may be empty. On empty output the find-equals-npos
// checks pass, so only the EXPECT_NE checks of callers catch it.
std::string dynamic_section(const std::string &file)
{
    vt::RunResult r = vt::run({"readelf", "-d", file});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(SelvixLibrary, ExportsExactlyTheApiFunctionsAsPlainText)
{
    // Guards the list itself. A doubled name collapses in the set and leaves it below 42, so a
    // dropped or repeated entry fails here before the comparison.
    ASSERT_EQ(kExports.size(), 42u);
    // --defined-only leaves out undefined symbols, such as the C library functions the library
    // imports, so only what the library itself provides is compared.
    vt::RunResult r = vt::run({"nm", "-D", "--defined-only", lib_path()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> seen;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string addr, kind, name;
        // Each nm line reads "address type name". A line with fewer fields, such as a blank one,
        // leaves name empty and is skipped below.
        f >> addr >> kind >> name;
        if (name.empty())
            continue;
        EXPECT_EQ(kind, "T") << line;  // functions in the text section, no data
        seen.insert(name);
    }
    // Set equality fails on an extra export as well as on a missing one, whatever the order nm
    // prints them in.
    EXPECT_EQ(seen, kExports);
}

TEST(SelvixLibrary, HasNoSonameAndNeedsOnlyTheCLibrary)
{
    std::string d = dynamic_section(lib_path());
    // readelf prints each dynamic tag in parentheses and each needed library's name in brackets. A
    // missing "(SONAME)" means no SONAME entry, and "[libc.so.6]" matches the NEEDED entry for the
    // C library.
    EXPECT_EQ(d.find("(SONAME)"), std::string::npos) << d;
    EXPECT_EQ(d.find("libstdc++"), std::string::npos) << d;
    EXPECT_NE(d.find("[libc.so.6]"), std::string::npos) << d;
}

// The program binds the library when a role that runs scripts starts: the loader neither maps it nor searches
// a run path for the libraries every process needs.
TEST(SelvixLibrary, TheProgramNeitherRecordsItNorCarriesARunPath)
{
    std::string d = dynamic_section(vt::stage_bin("velnor-dpi-inner"));
    // No mention of the name anywhere in the dynamic section means no NEEDED entry records the
    // library.
    EXPECT_EQ(d.find("libselvix"), std::string::npos) << d;
    EXPECT_EQ(d.find("(RUNPATH)"), std::string::npos) << d;
    EXPECT_EQ(d.find("(RPATH)"), std::string::npos) << d;
}

// CLI_client never needs the library; the engine without one anywhere ends at start as the loader would
// have ended it, with the library's name on standard error.
TEST(SelvixLibrary, OnlyTheRolesThatRunScriptsNeedIt)
{
    vt::TempDir served;
    vt::copy_stage(served.path);
    vt::copy_file(std::string(VEL_SOURCE_DIR) + "/examples/init.lua", served / "init.lua");
    vt::Process engine = vt::spawn({served / "velnor-dpi-inner"});
    // Polls for up to ten seconds for the engine's tmp/.__scli. The engine process stays in scope
    // for the rest of the test, so the client below has something to talk to.
    ASSERT_TRUE(vt::wait_for([&] { return vt::file_exists(served / "tmp/.__scli"); }, std::chrono::seconds(10)));

    vt::TempDir bare;
    vt::make_dirs(bare / "data");
    vt::copy_file(vt::stage_bin("velnor-dpi-inner"), bare / "CLI_client");
    // The link gives the client the served engine's tmp/, where .__scli lives, while bare itself
    // holds no library at all.
    std::filesystem::create_symlink(served / "tmp", bare / "tmp");
    vt::RunResult cli = vt::run({bare / "CLI_client", "sys", "get_info"});
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_NE(cli.out.find("\"ret\""), std::string::npos) << cli.out;

    vt::TempDir lone;
    vt::copy_file(vt::stage_bin("velnor-dpi-inner"), lone / "velnor-dpi-inner");
    vt::RunResult alone = vt::run({lone / "velnor-dpi-inner"});
    // 127 is the status the dynamic loader exits with when a needed library cannot be found,
    // matching the message checked next.
    EXPECT_EQ(alone.status, 127);
    EXPECT_NE(alone.err.find("error while loading shared libraries: libselvix.so"), std::string::npos) << alone.err;
    EXPECT_FALSE(vt::file_exists(lone / "tmp"));  // ended before it made anything
    EXPECT_FALSE(vt::file_exists(lone / "data"));
}

}  // namespace
