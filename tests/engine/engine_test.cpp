// The engine program started for real in temporary stage directories, with bundles that
// record what the engine hands them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// Entry functions that write every call into rec.txt of the stage; a test redefines what it needs.
const char *kRecorder = R"LUA(
local REC = "@DIR@/rec.txt"
function rec(...)
  local t = {}
  for i = 1, select("#", ...) do t[i] = tostring((select(i, ...))) end
  local f = io.open(REC, "a")
  f:write(table.concat(t, "|"), "\n")
  f:close()
end
function sleep(s) require("socket.core").sleep(s) end
function lcmd_boot(t, d) rec("boot", t, d) end
function lcmd_init(c, ...) rec("init", c, ...) end
function lcmd_runmsg(m) rec("runmsg", m) end
function lcmd_errhandle(e) return e end
function lcmd_loop() rec("loop") os.exit(77) end
function lcmd_unittest(...) rec("ut", ...) end
)LUA";

// A stage copy with the recording bundle; the short-timer engine unless told otherwise.
struct Stage : vt::Stage {
    // With false, the base gets an empty program path instead of the short-timer build.
    explicit Stage(bool short_timers = true) : vt::Stage(short_timers ? vt::test_bin("short/velnor-dpi-inner") : "") {}
    // Puts the recorder in front with its first @DIR@ replaced by the stage path, so rec() writes
    // to this stage's rec.txt; extra comes later in the chunk and can redefine any recorder
    // function, but any @DIR@ inside extra is left as it is.
    std::string script(const std::string &extra) const
    {
        std::string s = kRecorder;
        s.replace(s.find("@DIR@"), 5, d.path);
        return s + extra;
    }
    void bundle(const std::string &extra, const std::string &where = "init.lua") const
    {
        vt::Stage::bundle(script(extra), where);
    }
    // The default 20-second timeout bounds each run.
    vt::RunResult run(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s) const
    {
        vt::RunOptions o;
        o.timeout = timeout;
        return vt::Stage::run(std::move(args), o);
    }
    std::string rec() const { return vt::read_file(d / "rec.txt"); }
};

// The messages lcmd_init is expected to receive; they are compared byte for byte, so spacing and
// key order matter.
const std::string kSetLogError = R"({"subtype":"sys", "action":"set_log", "level":"error"})";
const std::string kSetLogInfo = R"({"subtype":"sys", "action":"set_log", "level":"info", "lineinfo":true})";
const std::string kLoad = R"X({"subtype":"sys", "action":"load", "string":"return require[[c.capi]].open_log()"})X";
const std::string kHeid = R"({"subtype":"arch", "action":"set_heid", "heid":""})";

// E.g. ret_code_msg(129) gives {"subtype":"__svr_oper", "action":"set_ret_code", "ret_code":129}.
std::string ret_code_msg(int v)
{
    return R"({"subtype":"__svr_oper", "action":"set_ret_code", "ret_code":)" + std::to_string(v) + "}";
}

TEST(EngineStartup, EntryCallsInOrderWithAndWithoutDebug)
{
    for (bool debug : {false, true}) {
        Stage s;
        s.bundle("");
        // Each pass uses a fresh Stage, so the second run's record is not mixed with the first
        // one's.
        auto r = s.run(debug ? std::vector<std::string>{"-d"} : std::vector<std::string>{});
        // 77 comes from the recorder's lcmd_loop calling os.exit(77), so it shows the engine
        // reached its main loop.
        EXPECT_EQ(r.status, 77) << r.out;
        // The whole record must match: boot with the tmp and data paths, init with the config path
        // and three messages whose log level follows -d, runmsg with ret code 0, then loop; an
        // extra or reordered call fails.
        std::string want = "boot|" + (s.d / "tmp") + "|" + (s.d / "data") + "\n" + "init|" + (s.d / "config") + "|" +
                           (debug ? kSetLogInfo : kSetLogError) + "|" + kLoad + "|" + kHeid + "\n" + "runmsg|" +
                           ret_code_msg(0) + "\n" + "loop\n";
        EXPECT_EQ(s.rec(), want);
        if (debug) {
            EXPECT_NE(r.out.find("[info][lcmd_init_all]: sigpath " + s.d.path + ", luapath " + s.d.path + "\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("[info][lcmd_init_all]: tmppath " + (s.d / "tmp") + ", datapath " + (s.d / "data")),
                      std::string::npos);
        } else {
            // Without -d nothing at all may appear on stdout.
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(EngineStartup, RetCodeOption)
{
    struct {
        std::vector<std::string> args;
        int want;
    } cases[] = {{{"-r", "0x81"}, 129}, {{"-r", "abc"}, 0},   {{}, 0},          {{"-r", "010"}, 8},
                 {{"-r", "-5"}, -5},    {{"-r", "12xy"}, 12}, {{"-m", "5"}, 0}, {{"-r", "1", "-r", "199"}, 199}};
    for (auto &c : cases) {
        Stage s;
        s.bundle("");
        auto r = s.run(c.args);
        EXPECT_EQ(r.status, 77);
        // Only the runmsg line is searched, so the other record lines may differ.
        EXPECT_NE(s.rec().find("runmsg|" + ret_code_msg(c.want) + "\n"), std::string::npos)
            << (c.args.empty() ? "" : c.args.back()) << "\n"
            << s.rec();
    }
    // An unknown option is reported by the parser and ignored.
    Stage s;
    s.bundle("");
    auto r = s.run({"-x"});
    EXPECT_EQ(r.status, 77);
    // The complaint goes to stderr while the run still reaches the loop and exits 77.
    EXPECT_NE(r.err.find("invalid option"), std::string::npos) << r.err;
}

TEST(EngineStartup, GlobalsCenumAndModulesInEveryState)
{
    Stage s;
    s.bundle(R"LUA(
rec("rootpath", rootpath)
local n = 0
for _ in pairs(CENUM) do n = n + 1 end
rec("cenum", n, CENUM.APP_RETCODE_ABNORMAL_BLOCK, CENUM.COMM_ACTION_GZIP_ACTION, math.type(CENUM.USERSPACE_ENGINE),
    CENUM.COMM_ACTION_DEVOPS_DPI_SIGCOLLECT_UPDATE)
CENUM.APP_RETCODE_NORMAL = 1
local libs = {}
for _, name in ipairs({"_G", "package", "coroutine", "table", "io", "os", "string", "math", "utf8", "debug", "lfs",
                       "bit32"}) do
  libs[#libs + 1] = type(_G[name]) .. (package.loaded[name] == _G[name] and "" or "!")
end
rec("libs", table.concat(libs, ","))
local pre = {}
for _, name in ipairs({"cjson", "socket.core", "socket.unix", "mime.core"}) do
  pre[#pre + 1] = type(package.loaded[name]) .. "/" .. tostring(rawget(_G, name))
end
rec("preloaded", table.concat(pre, ","), next(package.preload))
local native = {}
for _, name in ipairs({"c.crypto", "c.capi", "c.arch"}) do
  native[#native + 1] = type(package.loaded[name]) .. "/" .. tostring(rawget(_G, name))
end
rec("native", table.concat(native, ","), rawget(_G, "c"))
rec("json", require("cjson").encode({a = 1}))
function lcmd_unittest() rec("ut-normal", CENUM.APP_RETCODE_NORMAL) end
)LUA");
    // In the ut role the bundle's own lcmd_unittest replaces the recorder's, and the test expects
    // status 0.
    auto r = s.run_as("ut", {});
    EXPECT_EQ(r.status, 0) << r.out;
    // The test expects rootpath to be the stage, 31 CENUM entries, a writable CENUM (the later
    // read gives 1), every standard library as the same table in package.loaded, the preloaded and
    // c.* modules loaded but not set as globals, an empty package.preload and no global c.
    EXPECT_EQ(s.rec(), "rootpath|" + s.d.path + "\n" + "cenum|31|nil|65535|integer|61449\n" +
                           "libs|table,table,table,table,table,table,table,table,table,table,table,table\n" +
                           "preloaded|table/nil,table/nil,table/nil,table/nil|nil\n" +
                           "native|table/nil,table/nil,table/nil|nil\n" + "json|{\"a\":1}\n" + "ut-normal|1\n");
}

TEST(EngineStartup, NoFirstWordRunsTheEngineWhereItStands)
{
    Stage s;
    s.bundle("");
    vt::RunOptions o;
    // The engine starts inside the stage with an empty argument list; boot must still get the
    // stage's tmp and data paths.
    o.cwd = s.d.path;
    o.exec_path = s.exe();
    auto r = vt::run({}, o);
    EXPECT_EQ(r.status, 77) << r.out;
    // Only the first record line, the boot call, is compared.
    EXPECT_EQ(s.rec().substr(0, s.rec().find('\n')), "boot|" + (s.d / "tmp") + "|" + (s.d / "data"));
}

TEST(EngineStartup, PidFileAndSecondEngine)
{
    Stage s(false);  // the stage build: the refusal must come without the 10-second pause
    // The loop sleeps 60 s, so the first engine keeps its pid file while the second one starts.
    s.bundle(R"LUA(function lcmd_loop() rec("loop") sleep(60) end)LUA");
    vt::RunOptions o;
    auto first = vt::spawn({s.exe()}, o);
    // Waits up to 10 s for the first engine's loop record before reading the pid file.
    ASSERT_TRUE(vt::wait_for([&] { return s.rec().find("loop") != std::string::npos; }, 10s));
    EXPECT_EQ(vt::read_file(s.d / "tmp/app_k27_run.pid"), std::to_string(first.pid));

    auto t0 = std::chrono::steady_clock::now();
    auto second = s.run({"-d"});
    // Under 5 s, so the refusal must not wait out a long pause.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(second.status, 129);
    EXPECT_NE(second.out.find("already in use for " + (s.d / "tmp/app_k27_run.pid") + "\n"), std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("[error][main_run_set]: already running\n"), std::string::npos);
    // The refused engine must leave the first engine's pid in the file.
    EXPECT_EQ(vt::read_file(s.d / "tmp/app_k27_run.pid"), std::to_string(first.pid));
}

TEST(EngineStartup, WrongVendorWordEndsEveryRoleWith129)
{
    Stage s;
    s.bundle("");
    // A vendor word other than "velnor" must give 129 with no output even with -d, no pid file and
    // no entry call.
    auto r = s.run({"-O", "other", "-d"});
    EXPECT_EQ(r.status, 129);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(vt::file_exists(s.d / "tmp/app_k27_run.pid"));
    EXPECT_EQ(s.rec(), "");
    for (const char *role : {"CLI_client", "ut"}) {
        // "Velnor" is refused too, but lowercase "velnor" reaches the loop, so the test expects
        // the word to match case-sensitively.
        auto rr = s.run_as(role, {"-O", "Velnor", "help"});
        EXPECT_EQ(rr.status, 129) << role;
        EXPECT_EQ(rr.out, "") << role;
    }
    EXPECT_EQ(s.rec(), "");
    EXPECT_EQ(s.run({"-O", "velnor"}).status, 77);
}

TEST(EngineStartup, DirectoriesAndAliveFile)
{
    Stage s;
    vt::make_dirs(s.d / "start/mytmp");
    // The loop polls up to 300 times at 10 ms, about 3 s, for the alive file, records "alive" once
    // found, then exits 77.
    s.bundle(R"LUA(
function lcmd_loop()
  for _ = 1, 300 do
    local f = io.open("@DIR@/alive")
    if f then f:close() rec("alive") break end
    sleep(0.01)
  end
  os.exit(77)
end)LUA");
    // script() replaced only the recorder's @DIR@; this fills in the one inside the lcmd_loop
    // override.
    std::string bundle = vt::read_file(s.d / "init.lua");
    bundle.replace(bundle.find("@DIR@"), 5, s.d.path);
    // Calls the base bundle directly so the recorder is not put in front a second time.
    s.vt::Stage::bundle(bundle);
    vt::RunOptions o;
    o.cwd = s.d / "start";
    // -T is resolved against the start directory, -A against the program's; a missing -D falls back.
    auto r = vt::run({s.exe(), "-T", "mytmp", "-D", "nodata", "-A", "alive"}, o);
    EXPECT_EQ(r.status, 77) << r.out;
    EXPECT_EQ(s.rec().substr(0, s.rec().find('\n')), "boot|" + (s.d / "start/mytmp") + "|" + (s.d / "data"));
    EXPECT_NE(s.rec().find("alive\n"), std::string::npos) << s.rec();
    // The pid file goes into the -T directory, not the stage's tmp.
    EXPECT_TRUE(vt::file_exists(s.d / "start/mytmp/app_k27_run.pid"));

    // No data directory: lcmd_boot gets nil and the log line says so without a NULL.
    Stage n;
    n.bundle("");
    rmdir((n.d / "data").c_str());
    auto rn = n.run({"-d"});
    EXPECT_EQ(rn.status, 77);
    // rec writes tostring(nil), hence the literal "nil".
    EXPECT_EQ(n.rec().substr(0, n.rec().find('\n')), "boot|" + (n.d / "tmp") + "|nil");
    EXPECT_NE(rn.out.find("datapath (none)"), std::string::npos) << rn.out;

    // No tmp directory: the pid file cannot be taken.
    Stage t;
    t.bundle("");
    rmdir((t.d / "tmp").c_str());
    auto rt = t.run({"-d"});
    // Without tmp the start is refused with the same message as for a held pid file, before any
    // entry function runs.
    EXPECT_EQ(rt.status, 129);
    EXPECT_NE(rt.out.find("[error][main_run_set]: already running\n"), std::string::npos) << rt.out;
    EXPECT_EQ(t.rec(), "");
}

TEST(EngineStartup, BootCheckChoosesScriptDirectory)
{
    struct {
        const char *bootchk;
        // from_data: data/init.lua is expected to run; sig_data: the signature path is expected to
        // be data.
        bool from_data;
        bool sig_data;
    } cases[] = {
        {R"({"luadata":1})", true, false},    {R"({"LuaData":1})", true, false},
        {R"({"luadata":true})", true, false}, {R"({"luadata":"1"})", false, false},
        {R"({"luadata":2})", false, false},   {"not json", false, false},
        {R"({"sigdata":1})", false, true},    {"", false, false},
    };
    for (auto &c : cases) {
        Stage s;
        // Both bundles record rootpath, so the first record line shows which one ran and what
        // rootpath was at that point.
        s.bundle(R"(rec("chunk", rootpath))");
        s.bundle(R"(rec("chunk", rootpath))", "data/init.lua");
        vt::write_file(s.d / "data/.bootchk", c.bootchk);
        auto r = s.run({"-d"});
        EXPECT_EQ(r.status, 77) << c.bootchk;
        std::string dir = c.from_data ? s.d / "data" : s.d.path;
        EXPECT_EQ(s.rec().substr(0, s.rec().find('\n')), "chunk|" + dir) << c.bootchk;
        std::string sig = c.sig_data ? s.d / "data" : s.d.path;
        EXPECT_NE(r.out.find("sigpath " + sig + ", luapath " + dir + "\n"), std::string::npos) << r.out;
        // The configuration path always names the program's directory.
        EXPECT_NE(s.rec().find("init|" + (s.d / "config") + "|"), std::string::npos) << c.bootchk;
    }
}

TEST(EngineStartup, InitResults)
{
    struct {
        const char *init;
        const char *line;  // nullptr: start-up succeeds
    } cases[] = {
        {"return nil", nullptr},
        {"return false", nullptr},
        {"return true", nullptr},
        {"return {}", nullptr},
        {"", nullptr},
        {"return ''", "[fatal][app_lcmd_init]: lcmd_init return failed :\n"},
        {"return 0", "[fatal][app_lcmd_init]: lcmd_init return failed :0\n"},
        {"error({})", "[fatal][app_lcmd_init]: pcall lcmd_init failed :(error object is a table value)\n"},
        {"error('bad init')", "[fatal][app_lcmd_init]: pcall lcmd_init failed :[string \"init.lua\"]:18: bad init\n"},
    };
    for (auto &c : cases) {
        Stage s;
        s.bundle(std::string("function lcmd_init()\n") + c.init + "\nend\n");
        auto t0 = std::chrono::steady_clock::now();
        auto r = s.run({});
        if (!c.line) {
            EXPECT_EQ(r.status, 77) << c.init << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 129) << c.init;
        // At least 900 ms must pass before the engine exits with 129.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);  // the pause before 129
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.init << "\n" << r.out;
        // A failed init must stop the engine before runmsg.
        EXPECT_EQ(s.rec().find("runmsg"), std::string::npos);
    }
    // With -d the start-up failure itself is logged too.
    Stage s;
    s.bundle("function lcmd_boot() error('no boot') end");
    auto r = s.run({"-d"});
    EXPECT_EQ(r.status, 129);
    EXPECT_NE(r.out.find("[fatal][lcmd_boot]: lcmd_boot failed :[string \"init.lua\"]:17: no boot\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[error][main]: failed to init lua engine\n"), std::string::npos);
}

TEST(EngineStartup, RefusedBundles)
{
    const std::string refused = "[fatal][app_lcmd_init]: failed init lua state\n";
    struct {
        const char *name;
        std::function<void(Stage &)> make;
        std::string out_has;  // besides the refusal line; empty: nothing else
    } cases[] = {
        {"no runmsg", [](Stage &s) { s.bundle("lcmd_runmsg = nil"); }, ""},
        {"callable table", [](Stage &s) { s.bundle("lcmd_runmsg = setmetatable({}, {__call = print})"); }, ""},
        {"empty file", [](Stage &s) { s.vt::Stage::bundle(""); }, ""},
        {"no bundle", [](Stage &) {}, ""},
        {"syntax error", [](Stage &s) { s.vt::Stage::bundle("x = = 1"); },
         "[fatal][lcmd_load_file]: luaL_dofile init.lua failed :[string \"init.lua\"]:1: unexpected symbol near '='\n"},
        {"init.bin unreadable",
         [](Stage &s) {
             s.bundle("");
             vt::make_dirs(s.d / "init.bin");
         },
         ""},
        {"strict globals without lcmd_boot",
         [](Stage &s) {
             s.bundle("lcmd_boot = nil\nsetmetatable(_G, {__index = function(_, k) error('undefined ' .. k) end})");
         },
         "[fatal][lcmd_boot]: lcmd_boot failed :attempt to call a nil value\n"},
    };
    for (auto &c : cases) {
        Stage s;
        c.make(s);
        auto r = s.run({});
        EXPECT_EQ(r.status, 129) << c.name;
        EXPECT_NE(r.out.find(refused), std::string::npos || !c.out_has.empty()) << c.name;
        if (c.out_has.empty())
            EXPECT_EQ(r.out.substr(r.out.find("][") + 1), refused) << c.name;
        else
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.name << "\n" << r.out;
        // In every case no entry function may be called.
        EXPECT_EQ(s.rec(), "") << c.name;
    }
}

TEST(EngineStartup, BinBundleWinsOverLua)
{
    Stage s;
    s.bundle(R"(rec("from lua"))");
    // init.bin records and then raises, so exit 129 with only "from bin" in the record shows
    // init.lua never ran.
    s.bundle(R"(rec("from bin") error("stop"))", "init.bin");
    auto r = s.run({});
    EXPECT_EQ(r.status, 129);
    EXPECT_EQ(s.rec(), "from bin\n");
    EXPECT_NE(r.out.find("luaL_dofile init.bin failed :[string \"init.bin\"]:"), std::string::npos) << r.out;
}

TEST(EngineStartup, DirectModeRunmsgResults)
{
    struct {
        const char *body;
        const char *line;
    } cases[] = {
        {"return 'reply', nil", nullptr},
        {"return nil, 'bad'", "[fatal][app_lcmd_runmsg]: runmsg return failed :bad\n"},
        {"return nil, 5", "[fatal][app_lcmd_runmsg]: runmsg return failed :5\n"},
        {"error('oops', 0)", "[fatal][app_lcmd_runmsg]: pcall runmsg failed :oops\n"},
        {"error(setmetatable({}, {__tostring = function() os.exit(3) end}))",
         "[fatal][app_lcmd_runmsg]: pcall runmsg failed :(error object is a table value)\n"},
    };
    for (auto &c : cases) {
        Stage s;
        s.bundle(std::string("function lcmd_runmsg(m)\nrec('runmsg')\n") + c.body + "\nend\n");
        auto r = s.run({});
        EXPECT_EQ(r.status, 77) << c.body;  // the main loop starts all the same
        if (c.line)
            EXPECT_NE(r.out.find(c.line), std::string::npos) << c.body << "\n" << r.out;
        else
            EXPECT_EQ(r.out, "");
    }
}

TEST(EngineHealth, FourFailedProbesEndWith128)
{
    Stage s;
    // The loop records and then raises a table, so the engine leaves its main loop at once.
    s.bundle("function lcmd_loop() rec('loop') error({}) end");
    auto r = s.run({"-d"});
    EXPECT_EQ(r.status, 128) << r.out;
    const char *lines[] = {
        "[fatal][app_lcmd_loop]: pcall lcmd_loop failed :(error object is a table value)\n",
        "[fatal][app_lcmd_loop]: exit main loop\n",
        "[error][health_check]: lua engine block errcnt 1\n",
        "[error][health_check]: lua engine block errcnt 4\n",
        "[error][health_check]: lua engine block larger than 3 times, will restart\n",
    };
    // Each line is searched from where the previous one matched, so they must appear in this
    // order; pos stays at the start of a match, not past it.
    size_t pos = 0;
    for (const char *l : lines) {
        size_t at = r.out.find(l, pos);
        EXPECT_NE(at, std::string::npos) << l << "\n" << r.out;
        if (at != std::string::npos)
            pos = at;
    }
    // Exactly four failed runmsg probes, and the count stops at 4 with no "errcnt 5".
    EXPECT_EQ(vt::count_of(r.out, "[error][app_lcmd_runmsg]: pcall runmsg failed\n"), 4u);
    EXPECT_EQ(r.out.find("errcnt 5"), std::string::npos);
}

TEST(EngineRoles, UnitTestRole)
{
    Stage s;
    s.bundle("");
    auto r = s.run_as("ut", {"-d", "t1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(s.rec(), "ut|-d|t1\n");  // no lcmd_boot or lcmd_init in this role
    EXPECT_FALSE(vt::file_exists(s.d / "tmp/app_k27_run.pid"));

    Stage f;
    f.bundle("function lcmd_unittest(a) error('ut ' .. a, 0) end");
    auto rf = f.run_as("ut", {"x"});
    EXPECT_EQ(rf.status, 0);
    EXPECT_NE(rf.out.find("[fatal][app_lcmd_unittest]: pcall lcmd_unittest failed :ut x\n"), std::string::npos)
        << rf.out;

    Stage n;  // a bundle the host refuses: nothing runs, still 0
    n.bundle("lcmd_init = nil");
    auto rn = n.run_as("ut", {"x"});
    EXPECT_EQ(rn.status, 0);
    EXPECT_EQ(n.rec(), "");
}

TEST(EngineRoles, ClientRoleTakesNoPidFile)
{
    Stage s;
    s.bundle("");
    auto r = s.run_as("CLI_client", {"sys", "collect_memory"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(vt::file_exists(s.d / "tmp/app_k27_run.pid"));
    EXPECT_EQ(s.rec(), "");
}

}  // namespace

namespace {

TEST(EngineHealth, ProbeSucceedsOverTheSocketAfterFailures)
{
    // The example bundle, whose loop starts serving only after a probe has failed.
    Stage s;
    std::string example = vt::read_file(std::string(VEL_SOURCE_DIR) + "/examples/init.lua");
    // Puts a 1.5 s delay in front of the example's lcmd_loop, so at least one probe fails before
    // it starts serving.
    s.vt::Stage::bundle(example + R"LUA(
local serve = lcmd_loop
function lcmd_loop()
  require("socket.core").sleep(1.5)
  return serve()
end
)LUA");
    auto p = vt::spawn({s.exe(), "-d", "-A", "alive"});
    // Waits up to 15 s for the reset line, which the test expects after a successful probe.
    ASSERT_TRUE(vt::wait_for([&] { return p.out().find("reset continuous errcnt to zero") != std::string::npos; }, 15s))
        << p.out();
    std::string out = p.out();
    EXPECT_NE(out.find("[error][health_check]: lua engine block errcnt 1\n"), std::string::npos) << out;
    // Fewer than four failures, so no restart.
    EXPECT_EQ(out.find("errcnt 4"), std::string::npos);
    EXPECT_TRUE(vt::file_exists(s.d / "alive"));
    // Probes go on succeeding: no new failure is counted.
    std::this_thread::sleep_for(2500ms);
    // A further 2.5 s must add no new failure count.
    EXPECT_EQ(vt::count_of(p.out(), "lua engine block errcnt"), vt::count_of(out, "lua engine block errcnt"));
    // A zero-timeout wait must return false.
    EXPECT_FALSE(p.wait(0ms));
}

}  // namespace
