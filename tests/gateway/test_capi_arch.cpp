// c.capi and c.arch in the real engine: test bundles call them and write what they got to a file. With the
// real library they must show its fixed answers; with the stand-in library every member of every record must
// arrive under its key as the right text, and every list handed out must go back exactly once.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "standin/standin_records.h"
#include "test_support.h"

namespace {

using Env = std::map<std::string, std::string>;

// Entry functions around the test's main(); record() writes each result as "path=type:value" lines, tables
// as "path=table:<number of keys>" followed by their members, and "name#=<number of results>".
const char *kPrelude = R"LUA(
local out = io.open("@DIR@/out.txt", "w")
local function put(path, v)
  if type(v) == "table" then
    local keys, n = {}, 0
    for k in pairs(v) do n = n + 1; keys[n] = k end
    table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
    out:write(path, "=table:", n, "\n")
    for _, k in ipairs(keys) do put(path .. "." .. tostring(k), v[k]) end
  else
    out:write(path, "=", type(v), ":", tostring(v), "\n")
  end
end
function record(name, ...)
  local n = select("#", ...)
  out:write(name, "#=", n, "\n")
  for i = 1, n do put(name .. "." .. i, (select(i, ...))) end
end
function hex(s) return (s:gsub(".", function(c) return string.format("%02X", c:byte()) end)) end
function lcmd_boot() end
function lcmd_runmsg() end
function lcmd_init()
  require("c.sys").set_log("info") -- the gateway calls' trace lines are at warn
  local ok, err = pcall(main)
  if not ok then out:write("error=", tostring(err), "\n") end
  out:close()
  os.exit(0)
end
)LUA";

// Calls every c.capi entry once, except get_inform_data, which is called twice so that a second
// answer from the library can be seen under "inform2". Each record name becomes a path prefix, so
// the first result's members land under keys such as "dev.1.<member>".
const char *kAllCapi = R"LUA(
function main()
  local capi = require "c.capi"
  record("mac", capi.get_device_mac())
  record("dev", capi.get_dev_info())
  record("ppp", capi.get_pppoe_info())
  record("br", capi.get_lan_brifname())
  record("lan", capi.get_lan_ipinfo())
  record("hosts", capi.get_online_hosts())
  record("hostinfo", capi.get_online_hostinfo())
  record("wan", capi.get_wan_info())
  record("inform", capi.get_inform_data())
  record("inform2", capi.get_inform_data())
  record("kvr", capi.get_kvr_info())
  record("open", capi.open_log())
  record("close", capi.close_log())
end
)LUA";

// Reads the table from c.arch.init() and records each part of it. "arch#.1" holds whether init
// returned anything, and main stops there when it returned nothing. The pid is compared with the
// first field of /proc/self/stat, which is the running engine's own process id. "keys.1" counts
// every member, so any extra or missing member changes it.
const char *kArch = R"LUA(
function main()
  local t = require("c.arch").init()
  record("arch#", t ~= nil)
  if not t then return end
  record("mac", hex(t.mac), #t.mac)
  record("sn", t.sn)
  record("id", t.oui, t.plugin, t.int_ver, t.src_ver)
  record("pid", math.type(t.pid), t.pid == tonumber(io.open("/proc/self/stat"):read("*l"):match("^%d+")))
  record("fn", type(t.get_pppoe))
  record("pppoe", t.get_pppoe())
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  record("keys", n)
end
)LUA";

// One engine run: its exit status and output streams, the prelude's out.txt parsed into a
// path-to-value map, and the raw ledger text, which stays empty when no ledger file was written.
struct Outcome {
    vt::RunResult run;
    std::map<std::string, std::string> out;
    std::string ledger;
    // A path with no line yields "<missing>", which never matches a "type:value" string, so a lost
    // member fails its check. Tests can also assert absence by comparing against "<missing>"
    // directly. The static string keeps the returned reference valid after the call.
    const std::string &at(const std::string &path) const
    {
        static const std::string none = "<missing>";
        auto it = out.find(path);
        return it == out.end() ? none : it->second;
    }
};

// Builds a fresh stage holding the prelude plus the given main, runs the engine once and returns
// its results. Env is taken by value, so the caller's variables and the two set here end up in one
// map. With standin set, LD_LIBRARY_PATH points at the gateway-standin build folder so the engine
// loads that library, and the library is told where to write its ledger.
Outcome run_bundle(const std::string &main, bool standin, Env env = {})
{
    vt::Stage d;
    std::string prelude = kPrelude;
    // The prelude holds "@DIR@" exactly once; 5 is its length. The output file therefore lands
    // inside the stage directory.
    prelude.replace(prelude.find("@DIR@"), 5, d.d.path);
    d.bundle(prelude + main);
    vt::RunOptions o;
    o.env = env;
    if (standin) {
        o.env["LD_LIBRARY_PATH"] = vt::test_bin("gateway-standin");
        o.env["SELVIX_STANDIN_LEDGER"] = d / "ledger.txt";
    }
    Outcome r;
    r.run = d.run({}, o);
    // A run that never opened out.txt leaves the map empty, so every later at() returns
    // "<missing>".
    std::istringstream in(vt::file_exists(d / "out.txt") ? vt::read_file(d / "out.txt") : "");
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        // The split is at the first '=', so a value that itself contains '=' stays whole. For
        // example, "ppp.1.IdleTime=string:0" maps "ppp.1.IdleTime" to "string:0".
        r.out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (vt::file_exists(d / "ledger.txt"))
        r.ledger = vt::read_file(d / "ledger.txt");
    // lcmd_init always ends with os.exit(0), so a nonzero status means the engine failed before or
    // outside main. An "error" line appears only when pcall(main) raised.
    EXPECT_EQ(r.run.status, 0) << r.run.out << r.run.err;
    EXPECT_EQ(r.at("error"), "<missing>");
    return r;
}

// A log line of the engine's logger, without its time stamp.
std::string logged(const std::string &level, const std::string &func, const std::string &msg)
{
    // The leading "]" is the end of the time stamp, so the match cannot start partway into another
    // field. For example, logged("warn", "f", "x") gives "][warn][f]: x\n".
    return "][" + level + "][" + func + "]: " + msg + "\n";
}

// Both trace lines must exist, and the start line must come first. find returns the first
// occurrence, so for a function called twice only its first pair is checked. The end text has two
// spaces before "end".
void expect_bracketed(const std::string &log, const std::string &func, const std::string &api, int ret)
{
    auto start = log.find(logged("warn", func, "start Interface: " + api));
    auto end = log.find(logged("warn", func, "  end Interface: " + api + ", ret: " + std::to_string(ret)));
    EXPECT_NE(start, std::string::npos) << func;
    EXPECT_NE(end, std::string::npos) << func;
    EXPECT_LT(start, end) << func;
}

// The table's member count must equal the expected list's size, so an extra key fails even when
// every expected key is present. Each value must arrive typed as a Lua string.
void expect_record(const Outcome &r, const std::string &path, const standin::expected_t &want)
{
    EXPECT_EQ(r.at(path), "table:" + std::to_string(want.size())) << path;
    for (auto &[key, value] : want)
        EXPECT_EQ(r.at(path + "." + key), "string:" + value) << path << "." << key;
}

// Every list handed out went back once, with the count it came with.
void expect_ledger_balanced(const std::string &ledger, int lists)
{
    // Each ledger record is read as four tokens: the kind, the API name, a pointer and a count.
    // Get and release are paired on pointer plus count, so releasing a list with a different count
    // than it was handed out with counts as an unmatched release.
    std::map<std::string, int> open;
    std::istringstream in(ledger);
    std::string what, api, ptr;
    int num, gets = 0;
    while (in >> what >> api >> ptr >> num) {
        if (what == "get") {
            gets++;
            open[ptr + " " + std::to_string(num)]++;
        } else if (what == "release") {
            // The post-decrement compares the count before this release with 1. A second release
            // of the same pointer and count therefore sees 0, and so does a release that had no
            // get, since the map default is 0.
            EXPECT_EQ(open[ptr + " " + std::to_string(num)]--, 1) << "released without a get: " << api;
        }
    }
    // kAllCapi hands out five lists: get_online_hosts, get_online_hostinfo, get_wan_info and
    // get_inform_data twice, which is 1 + 1 + 1 + 2 = 5.
    EXPECT_EQ(gets, lists) << ledger;
    for (auto &[k, n] : open)
        EXPECT_EQ(n, 0) << "not released once: " << k << "\n" << ledger;
}

// With the real library, every call returns its fixed answer and is wrapped in start and end trace
// lines with ret 0.
TEST(CapiRealLibrary, FixedAnswersAndTraceLines)
{
    Outcome r = run_bundle(kAllCapi, false);
    EXPECT_EQ(r.at("mac.1"), "string:01:23:45:67:89:AB");
    EXPECT_EQ(r.at("dev.1"), "table:31");
    // expect_devinfo is used here only for its key list. Every member must be empty or "0", and it
    // must be "0" for exactly those members whose expected text is made of digits alone.
    for (auto &[key, value] : standin::expect_devinfo(0)) {
        const std::string &got = r.at("dev.1." + key);
        EXPECT_TRUE(got == "string:" || got == "string:0") << key << " " << got;
        EXPECT_EQ(got == "string:0", value.find_first_not_of("0123456789") == std::string::npos) << key;
    }
    EXPECT_EQ(r.at("ppp.1"), "table:5");
    EXPECT_EQ(r.at("ppp.1.PPPoEUserName"), "string:075512345678");
    for (const char *k : {"WANName", "PPPoEPassword", "DialMode"})
        EXPECT_EQ(r.at(std::string("ppp.1.") + k), "string:") << k;
    EXPECT_EQ(r.at("ppp.1.IdleTime"), "string:0");
    EXPECT_EQ(r.at("br.1"), "string:br0");
    EXPECT_EQ(r.at("lan.1"), "table:2");
    EXPECT_EQ(r.at("lan.1.ip"), "string:192.168.1.1");
    EXPECT_EQ(r.at("lan.1.mask"), "string:255.255.255.0");
    // These three list calls each return a single nil with the real library, so the table count
    // check does not apply to them.
    for (const char *k : {"hosts", "wan", "inform"}) {
        EXPECT_EQ(r.at(std::string(k) + "#"), "1") << k;
        EXPECT_EQ(r.at(std::string(k) + ".1"), "nil:nil") << k;
    }
    EXPECT_EQ(r.at("hostinfo#"), "1");
    EXPECT_EQ(r.at("hostinfo.1"), "table:0");
    EXPECT_EQ(r.at("kvr.1"), "table:12");
    for (const char *k : {"ActiveMTD", "BackupMTD", "KvrmgLogLevel"})
        EXPECT_EQ(r.at(std::string("kvr.1.") + k), "string:0");
    EXPECT_EQ(r.at("kvr.1.CPUArch"), "string:");
    EXPECT_EQ(r.at("open#"), "0");
    EXPECT_EQ(r.at("close#"), "0");

    const std::string &log = r.run.out;
    expect_bracketed(log, "get_device_mac", "api_getDeviceMAC", 0);
    expect_bracketed(log, "get_dev_info", "api_getDevInfo", 0);
    expect_bracketed(log, "get_pppoe_info", "api_getPPPoEInfo", 0);
    expect_bracketed(log, "get_lan_brifname", "api_getBridgeIfName", 0);
    expect_bracketed(log, "get_lan_ipinfo", "api_getLANHostIP", 0);
    expect_bracketed(log, "get_online_hosts", "api_getLANHostInfoByClass", 0);
    expect_bracketed(log, "get_online_hostinfo", "api_getLANHostInfo", 0);
    expect_bracketed(log, "get_wan_info", "api_getWANInfo", 0);
    expect_bracketed(log, "get_inform_data", "api_InformGetData", 0);
    expect_bracketed(log, "get_kvr_info", "api_getKVRInfo", 0);
    // 11 = ten traced functions plus the second get_inform_data. open_log and close_log write a
    // single "call" line instead of a start/end pair, so they are checked separately below.
    EXPECT_EQ(vt::count_of(log, "start Interface: "), 11u);  // get_inform_data runs twice
    EXPECT_NE(log.find(logged("warn", "open_log", "call api_sysLogOpen(ostreld)")), std::string::npos) << log;
    EXPECT_NE(log.find(logged("warn", "close_log", "call api_sysLogClose()")), std::string::npos) << log;
    // No line at error level may appear anywhere in the run.
    EXPECT_EQ(log.find("][error]["), std::string::npos) << log;
}

TEST(ArchRealLibrary, IdentityTable)
{
    // The mac is recorded as upper-case hex of its bytes together with its byte length of 6, and
    // sn carries the same hex text. The 8 keys are mac, sn, oui, plugin, int_ver, src_ver, pid and
    // get_pppoe.
    Outcome r = run_bundle(kArch, false);
    EXPECT_EQ(r.at("mac.1"), "string:0123456789AB");
    EXPECT_EQ(r.at("mac.2"), "number:6");
    EXPECT_EQ(r.at("sn.1"), "string:0123456789AB");
    EXPECT_EQ(r.at("id.1"), "string:velnor");
    EXPECT_EQ(r.at("id.2"), "string:ostreld");
    EXPECT_EQ(r.at("id.3"), "string:3.0.0.1");
    EXPECT_EQ(r.at("id.4"), "string:856fa80");
    EXPECT_EQ(r.at("pid.1"), "string:integer");
    EXPECT_EQ(r.at("pid.2"), "boolean:true");
    EXPECT_EQ(r.at("fn.1"), "string:function");
    EXPECT_EQ(r.at("pppoe.1"), "string:075512345678");
    EXPECT_EQ(r.at("keys.1"), "number:8");
    expect_bracketed(r.run.out, "arch_get_mac", "api_getDeviceMAC", 0);
    expect_bracketed(r.run.out, "larch_get_pppoe", "api_getPPPoEInfo", 0);
}

TEST(CapiStandIn, EveryMemberUnderItsKeyAsText)
{
    // In "full" mode the library fills every member of every record. Each one must come through
    // under its own key as text.
    Outcome r = run_bundle(kAllCapi, true, {{"SELVIX_STANDIN_MODE", "full"}});
    expect_record(r, "dev.1", standin::expect_devinfo(0));
    expect_record(r, "ppp.1", standin::expect_pppoe(0));
    expect_record(r, "kvr.1", standin::expect_kvr(0));
    EXPECT_EQ(r.at("hostinfo.1"), "table:3");
    EXPECT_EQ(r.at("wan.1"), "table:3");
    for (int i = 0; i < 3; i++) {
        expect_record(r, "hostinfo.1." + std::to_string(i + 1), standin::expect_lanhost(i));
        expect_record(r, "wan.1." + std::to_string(i + 1), standin::expect_wan(i));
    }
    // These pin the sizes of the expectation tables, so a member added to or dropped from them is
    // noticed here as well as in expect_record.
    EXPECT_EQ(standin::expect_devinfo(0).size(), 31u);
    EXPECT_EQ(standin::expect_lanhost(0).size(), 36u);
    EXPECT_EQ(standin::expect_wan(0).size(), 42u);
    EXPECT_EQ(standin::expect_sta(0).size(), 21u);

    // The device summary: 13 plain members, szLANMac joined, deviceNum, StaInfos.
    standin::expected_t inform = standin::expect_inform(0);
    std::string joined;
    // The four LAN MACs are joined by commas in colon form. The i == 0 guard keeps a comma off the
    // front, so four values give three commas.
    for (int i = 0; i < 4; i++)
        joined += (i ? "," : "") + standin::colon_form(standin::lan_mac_value(i));
    inform.emplace_back("szLANMac", joined);
    inform.emplace_back("deviceNum", "3");
    // 16 = 13 plain members + szLANMac + deviceNum + StaInfos.
    EXPECT_EQ(r.at("inform.1"), "table:16");
    for (auto &[key, value] : inform)
        EXPECT_EQ(r.at("inform.1." + key), "string:" + value) << key;
    EXPECT_EQ(r.at("inform.1.StaInfos"), "table:3");
    for (int i = 0; i < 3; i++)
        expect_record(r, "inform.1.StaInfos." + std::to_string(i + 1), standin::expect_sta(i));

    // Hosts 0 and 2 share a MAC: two entries, the later host's values under the shared one.
    const std::string shared = standin::colon_form(standin::mac_value(2, 0));
    const std::string other = standin::colon_form(standin::mac_value(2, 1));
    EXPECT_EQ(r.at("hosts.1"), "table:2");
    EXPECT_EQ(r.at("hosts.1." + shared), "table:2");
    EXPECT_EQ(r.at("hosts.1." + shared + ".ip"), "string:10.9.8.7");
    EXPECT_EQ(r.at("hosts.1." + shared + ".hostname"), "string:later-host");
    EXPECT_EQ(r.at("hosts.1." + other + ".ip"), "string:" + standin::text_value("IP", 5, 1, 17));
    EXPECT_EQ(r.at("hosts.1." + other + ".hostname"), "string:" + standin::text_value("DhcpName", 3, 1, 64));

    // Caller buffers that the library filled to the last byte are ended by the caller.
    EXPECT_EQ(r.at("mac.1"), "string:00:11:22:aa:BB:cc");
    // The expected lengths are 32 characters for the bridge name and 31 each for ip and mask.
    EXPECT_EQ(r.at("br.1"), "string:" + std::string(32, 'x'));
    EXPECT_EQ(r.at("lan.1.ip"), "string:" + std::string(31, '1'));
    EXPECT_EQ(r.at("lan.1.mask"), "string:" + std::string(31, '2'));

    // The open_log call shows up in the ledger as an "open" record carrying the name passed to
    // api_sysLogOpen.
    expect_ledger_balanced(r.ledger, 5);
    EXPECT_NE(r.ledger.find("open ostreld"), std::string::npos);
    EXPECT_EQ(r.run.out.find("][error]["), std::string::npos) << r.run.out;
    // No member value reaches the log, the password least of all.
    EXPECT_EQ(r.run.out.find("PPPoEPassword."), std::string::npos);
}

TEST(CapiStandIn, FailuresAreLoggedAndEveryListStillGoesBack)
{
    // In "fail" mode every getter returns 3 and every release returns 5, so get and release
    // failures are logged separately.
    Outcome r =
        run_bundle(kAllCapi, true,
                   {{"SELVIX_STANDIN_MODE", "fail"}, {"SELVIX_STANDIN_RC", "3"}, {"SELVIX_STANDIN_RELEASE_RC", "5"}});
    // Calls that return a value or a record give no results at all on failure. The list calls
    // below still give one nil.
    for (const char *k : {"mac", "dev", "ppp", "br", "lan", "kvr"})
        EXPECT_EQ(r.at(std::string(k) + "#"), "0") << k;
    for (const char *k : {"hosts", "hostinfo", "wan", "inform"}) {
        EXPECT_EQ(r.at(std::string(k) + "#"), "1") << k;
        EXPECT_EQ(r.at(std::string(k) + ".1"), "nil:nil") << k;
    }
    const std::string &log = r.run.out;
    struct {
        const char *func, *api, *line;
    } fixed[] = {
        {"get_device_mac", "api_getDeviceMAC", "api_getDeviceMAC failed, ret: 3"},
        {"get_dev_info", "api_getDevInfo", "api_getDevInfo failed, ret: 3"},
        {"get_pppoe_info", "api_getPPPoEInfo", "api_getPPPoEInfo failed, ret: 3"},
        {"get_lan_brifname", "api_getBridgeIfName", "api_getBridgeIfName failed, ret: 3"},
        {"get_lan_ipinfo", "api_getLANHostIP", "api_getLANHostIP failed, ret: 3"},
        {"get_kvr_info", "api_getKVRInfo", "api_getKVRInfo failed, ret: 3"},
        {"get_online_hosts", "api_getLANHostInfoByClass", "api_getLANHostInfoByClass(ONLINE) failed, ret: 3"},
        {"get_online_hosts", "api_getLANHostInfoByClass",
         "api_releaseLANHostInfoByClass(ONLINE, num 1) failed, ret: 5"},
        {"get_online_hostinfo", "api_getLANHostInfo", "api_getLANHostInfo failed, ret: 3"},
        {"get_online_hostinfo", "api_getLANHostInfo", "api_releaseLANHostInfo(num 1) failed, ret: 5"},
        {"get_wan_info", "api_getWANInfo", "api_getWANInfo failed, ret: 3"},
        {"get_wan_info", "api_getWANInfo", "api_releaseWANInfo(num 1) failed, ret: 5"},
        {"get_inform_data", "api_InformGetData", "api_InformGetData failed, ret: 3"},
        {"get_inform_data", "api_InformGetData", "api_InformReleaseData(num 7) failed, ret: 5"},
    };
    // Every failing call keeps its start/end bracket, now with ret 3, and adds an error line. The
    // release lines show that the count a list came with (1, or 7 for inform) is still passed back
    // after a failed get, and that a failed release does not change the result.
    for (auto &f : fixed) {
        expect_bracketed(log, f.func, f.api, 3);
        EXPECT_NE(log.find(logged("error", f.func, f.line)), std::string::npos) << f.line << "\n" << log;
    }
    // Even with every get failing, each of the five lists goes back exactly once.
    expect_ledger_balanced(r.ledger, 5);
}

TEST(CapiStandIn, EmptyListsAndStationRules)
{
    // In "empty" mode the lists come back with no entries, and each must become an empty table
    // rather than nil.
    Outcome r = run_bundle(kAllCapi, true, {{"SELVIX_STANDIN_MODE", "empty"}});
    EXPECT_EQ(r.at("hosts.1"), "table:0");
    EXPECT_EQ(r.at("hostinfo.1"), "table:0");
    EXPECT_EQ(r.at("wan.1"), "table:0");
    // deviceNum 3 without a station array, then deviceNum 0 with one: no stations either time.
    EXPECT_EQ(r.at("inform.1.deviceNum"), "string:3");
    EXPECT_EQ(r.at("inform.1.StaInfos"), "table:0");
    EXPECT_EQ(r.at("inform2.1.deviceNum"), "string:0");
    EXPECT_EQ(r.at("inform2.1.StaInfos"), "table:0");
    // Four empty MACs joined give three commas.
    EXPECT_EQ(r.at("inform.1.szLANMac"), "string:,,,");
    expect_ledger_balanced(r.ledger, 5);
    // Empty lists are still released: the WAN release is logged, and some ledger line ends in a
    // count of 0.
    EXPECT_NE(r.ledger.find("release api_releaseWANInfo "), std::string::npos);
    EXPECT_NE(r.ledger.find(" 0\n"), std::string::npos);
    EXPECT_EQ(r.run.out.find("][error]["), std::string::npos) << r.run.out;
}

TEST(ArchStandIn, MacTexts)
{
    // Each case gives the MAC text the library returns and what get_device_mac and c.arch must
    // make of it.
    struct Case {
        const char *text;
        const char *capi;  // get_device_mac
        const char *raw;   // c.arch mac in hex, nullptr: init returns nothing
    } cases[] = {
        {"00:11:22:aa:BB:cc", "00:11:22:aa:BB:cc", "001122AABBCC"},
        {"00-11-22-aa-bb-cc", "00-11-22-aa-bb-cc", "001122AABBCC"},
        {"001122aabbcc", "00:11:22:AA:BB:CC", "001122AABBCC"},
        {"00:11:22:aa:bb", "00:11:22:aa:bb", nullptr},
        {"0011zzaabbcc", "00:11:ZZ:AA:BB:CC", nullptr},
        {"0123456789abcdef012345", "0123456789abcdef0", "0123456789AB"},
        {"FILL", "bbbbbbbbbbbbbbbbb", "BBBBBBBBBBBB"},
    };
    // Appends a second main that records get_device_mac and then runs the kArch main kept in
    // arch_main, so one run checks both.
    const std::string main = std::string(kArch) + R"LUA(
local arch_main = main
function main()
  record("capi", require("c.capi").get_device_mac())
  arch_main()
end
)LUA";
    for (const Case &c : cases) {
        // A new stage and engine run is made for each case.
        Outcome r = run_bundle(main, true, {{"SELVIX_STANDIN_MAC", c.text}});
        EXPECT_EQ(r.at("capi.1"), std::string("string:") + c.capi) << c.text;
        // The API call itself succeeds even when its text is rejected, so the bracket always shows
        // ret 0. The rejection comes afterwards, in its own error line.
        expect_bracketed(r.run.out, "arch_get_mac", "api_getDeviceMAC", 0);
        if (c.raw) {
            EXPECT_EQ(r.at("mac.1"), std::string("string:") + c.raw) << c.text;
            EXPECT_EQ(r.at("mac.2"), "number:6") << c.text;
            EXPECT_EQ(r.at("sn.1"), std::string("string:") + c.raw) << c.text;
        } else {
            // For these cases init returns nothing, and the error line quotes the text exactly as
            // the library returned it.
            EXPECT_EQ(r.at("arch#.1"), "boolean:false") << c.text;
            EXPECT_NE(r.run.out.find(logged("error", "arch_get_mac",
                                            std::string("invalid DeviceMAC(") + c.text + ") from api_getDeviceMAC")),
                      std::string::npos)
                << r.run.out;
        }
    }
}

TEST(ArchStandIn, ApiFailures)
{
    // A failing MAC call makes init return nothing and logs the return code.
    Outcome mac = run_bundle(kArch, true, {{"SELVIX_STANDIN_FAIL", "api_getDeviceMAC"}, {"SELVIX_STANDIN_RC", "3"}});
    EXPECT_EQ(mac.at("arch#.1"), "boolean:false");
    expect_bracketed(mac.run.out, "arch_get_mac", "api_getDeviceMAC", 3);
    EXPECT_NE(mac.run.out.find(logged("error", "arch_get_mac", "failed to get sn from api_getDeviceMAC, ret: 3")),
              std::string::npos)
        << mac.run.out;

    // A failing PPPoE call does not stop init: the table is still built, get_pppoe returns no
    // results, and no error line is written. Only the ret 4 appears, in the end trace line.
    Outcome ppp = run_bundle(kArch, true, {{"SELVIX_STANDIN_FAIL", "api_getPPPoEInfo"}, {"SELVIX_STANDIN_RC", "4"}});
    EXPECT_EQ(ppp.at("arch#.1"), "boolean:true");
    EXPECT_EQ(ppp.at("pppoe#"), "0");
    expect_bracketed(ppp.run.out, "larch_get_pppoe", "api_getPPPoEInfo", 4);
    EXPECT_EQ(ppp.run.out.find("][error]["), std::string::npos) << ppp.run.out;

    // The user name is read up to its member's width.
    Outcome ok = run_bundle(kArch, true);
    // With no variables set, the user name is expected to match the text that text_value produces
    // for a width of 65.
    EXPECT_EQ(ok.at("pppoe.1"), "string:" + standin::text_value("PPPoEUserName", 2, 0, 65));
}

// The engine finds the library beside itself or one folder up (started from the data directory), and never in
// the directory it is started from.
TEST(GatewayLibrarySearch, BesideOrOneUpNeverTheCurrentDirectory)
{
    // The whole stage is copied, and the engine is copied into data/, so the library in the stage
    // root is one folder above the engine. out.txt and init.lua live under data/.
    vt::TempDir d;
    vt::copy_stage(d.path);
    vt::make_dirs(d / "data/tmp");
    vt::make_dirs(d / "data/data");
    vt::copy_file(d / "velnor-dpi-inner", d / "data/velnor-dpi-inner");
    std::string prelude = kPrelude;
    prelude.replace(prelude.find("@DIR@"), 5, d / "data");
    vt::write_file(d / "data/init.lua",
                   prelude + "function main() record('br', require('c.capi').get_lan_brifname()) end");
    // Run with default options. It must succeed and reach the library, as shown by the bridge name
    // "br0" in the output.
    vt::RunResult up = vt::run({d / "data/velnor-dpi-inner"});
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_NE(vt::read_file(d / "data/out.txt").find("br.1=string:br0\n"), std::string::npos);

    // An engine with no library near it, started from a directory that holds one: it must not load it.
    vt::TempDir e;
    // The engine sits in bin/sub with no library beside it or in bin, while the library sits in
    // the working directory cwd.
    vt::make_dirs(e / "bin/sub");
    vt::make_dirs(e / "cwd");
    vt::copy_file(vt::stage_bin("velnor-dpi-inner"), e / "bin/sub/velnor-dpi-inner");
    vt::copy_file(vt::test_bin("gateway-standin/libselvix.so"), e / "cwd/libselvix.so");
    vt::RunOptions o;
    o.cwd = e / "cwd";
    vt::RunResult planted = vt::run({e / "bin/sub/velnor-dpi-inner"}, o);
    // Loading must fail, so the run exits nonzero, and the library's file name must appear in
    // stderr.
    EXPECT_NE(planted.status, 0);
    EXPECT_NE(planted.err.find("libselvix.so"), std::string::npos) << planted.err;
}

}  // namespace
