// get_uptime of c.time: which clock each argument list reads, and the fall-back to /proc/uptime when the
// clock cannot be read. The process's own clock_gettime stands in front of the C library's: it notes the
// clock asked for and, when told to, fails as a kernel without that clock would. gettimeofday against the
// wall clock read around it.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lualib.h>

extern "C" int luaopen_time(lua_State *L);

namespace {
int g_watch = 0;         // note the clocks get_uptime asks for
clockid_t g_asked = -1;  // the last clock asked for while watching
bool g_fail = false;     // clock_gettime fails while watching
}  // namespace

extern "C" int clock_gettime(clockid_t clk, struct timespec *ts)
{
    using fn_t = int (*)(clockid_t, struct timespec *);
    static fn_t real = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "clock_gettime"));
    if (g_watch) {
        g_asked = clk;
        if (g_fail) {
            errno = EINVAL;
            return -1;
        }
    }
    return real(clk, ts);
}

namespace {

struct LuaState {
    lua_State *L = luaL_newstate();
    LuaState()
    {
        luaL_openlibs(L);
        luaL_requiref(L, "c.time", luaopen_time, 0);
        lua_setglobal(L, "T");
    }
    ~LuaState() { lua_close(L); }
    // Runs "return T.get_uptime(<args>)" while watching; the clock it asked for, and its two results.
    clockid_t uptime(const std::string &args, lua_Integer *s = nullptr, lua_Integer *ns = nullptr)
    {
        std::string code = "return T.get_uptime(" + args + ")";
        g_asked = -1;
        g_watch = 1;
        int rc = luaL_dostring(L, code.c_str());
        g_watch = 0;
        EXPECT_EQ(LUA_OK, rc) << lua_tostring(L, -1);
        EXPECT_EQ(2, lua_gettop(L));
        if (s)
            *s = lua_tointeger(L, -2);
        if (ns)
            *ns = lua_tointeger(L, -1);
        lua_settop(L, 0);
        return g_asked;
    }
};

TEST(GetUptime, ClockByArguments)
{
    const struct {
        const char *args;
        clockid_t clock;
    } cases[] = {
        {"", CLOCK_MONOTONIC_RAW},
        {"'MONOTONIC_RAW'", CLOCK_MONOTONIC_RAW},
        {"'BOOTTIME'", CLOCK_BOOTTIME},
        {"'MONOTONIC'", CLOCK_MONOTONIC},
        {"'boottime'", CLOCK_MONOTONIC_RAW},
        {"'BOOTTIME', 1", CLOCK_MONOTONIC_RAW},
        {"'BOOTTIME '", CLOCK_MONOTONIC_RAW},
        {"'MONOTONIC\\0'", CLOCK_MONOTONIC_RAW},
        {"'BOOT'", CLOCK_MONOTONIC_RAW},
        {"{}", CLOCK_MONOTONIC_RAW},
        {"nil", CLOCK_MONOTONIC_RAW},
        {"7", CLOCK_MONOTONIC_RAW},
    };
    LuaState st;
    for (const auto &c : cases)
        EXPECT_EQ(c.clock, st.uptime(c.args)) << "get_uptime(" << c.args << ")";
}

TEST(GetUptime, ResultIsTheClock)
{
    LuaState st;
    struct timespec before, after;
    ::clock_gettime(CLOCK_BOOTTIME, &before);
    lua_Integer s = -1, ns = -1;
    st.uptime("'BOOTTIME'", &s, &ns);
    ::clock_gettime(CLOCK_BOOTTIME, &after);
    long long got = s * 1000000000LL + ns;
    EXPECT_GE(got, before.tv_sec * 1000000000LL + before.tv_nsec);
    EXPECT_LE(got, after.tv_sec * 1000000000LL + after.tv_nsec);
}

TEST(GetUptime, FallsBackToProcUptime)
{
    auto proc_uptime = [] {
        double t = 0;
        std::ifstream("/proc/uptime") >> t;
        return t;
    };
    LuaState st;
    double before = proc_uptime();
    g_fail = true;
    lua_Integer s = -1, ns = -1;
    st.uptime("'MONOTONIC'", &s, &ns);
    g_fail = false;
    double after = proc_uptime();
    EXPECT_GE(ns, 0);
    EXPECT_LT(ns, 1000000000);
    double got = static_cast<double>(s) + static_cast<double>(ns) / 1e9;
    EXPECT_GE(got, before - 0.001);
    EXPECT_LE(got, after + 0.001);
    EXPECT_GT(s, 0);
}

// The wall clock to the microsecond: the pair lies between two readings of CLOCK_REALTIME taken around
// the call. A few calls some way apart, so that no moment of the second makes a wrong unit pass.
TEST(GetTimeOfDay, MicrosecondsOfTheWallClock)
{
    LuaState st;
    auto micros = [](const struct timespec &t) { return t.tv_sec * 1000000LL + t.tv_nsec / 1000; };
    for (int i = 0; i < 5; i++) {
        struct timespec before, after;
        ::clock_gettime(CLOCK_REALTIME, &before);
        ASSERT_EQ(LUA_OK, luaL_dostring(st.L, "return T.gettimeofday()"));
        ::clock_gettime(CLOCK_REALTIME, &after);
        long long got = lua_tointeger(st.L, -2) * 1000000LL + lua_tointeger(st.L, -1);
        EXPECT_GE(lua_tointeger(st.L, -1), 0);
        EXPECT_LT(lua_tointeger(st.L, -1), 1000000);
        EXPECT_GE(got, micros(before));
        EXPECT_LE(got, micros(after));
        lua_settop(st.L, 0);
        usleep(1234);
    }
}

}  // namespace
