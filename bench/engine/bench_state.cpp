// Cost of assembling a Lua state with every module the engine registers, next to a bare
// state with Lua's stock libraries running the same bundle: alternating turns, medians.
#include <lua5.3/lauxlib.h>
#include <lua5.3/lualib.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "lcmd_core.h"
#include "lcmd_linit.h"

// The bundle defines lcmd_init and lcmd_runmsg besides a small table loop; the same text is
// written to init.lua in dir, which the bare side loads by path with luaL_dofile.
static const char *kBundle = "local t = {}\n"
                             "for i = 1, 50 do t[i] = i * 2 end\n"
                             "function lcmd_init() return nil end\n"
                             "function lcmd_runmsg(m) return nil end\n";

// Returns mean microseconds per call, taken as one span over all n calls: for example, 300 calls
// in 45,000 us give 150.
template <class F>
static double per_call_us(int n, F f)
{
    auto t0 = vb::clk::now();
    for (int i = 0; i < n; i++)
        f();
    return vb::since<std::micro>(t0) / n;
}

int main(int argc, char **argv)
{
    lcmd_register_modules();
    int n = argc > 1 ? atoi(argv[1]) : 300;
    // mkdtemp fills in the XXXXXX in place, so dir must be a writable array rather than a string
    // literal.
    char dir[] = "/tmp/velbench.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string file = std::string(dir) + "/init.lua";
    FILE *fp = fopen(file.c_str(), "w");
    fputs(kBundle, fp);
    fclose(fp);

    auto ours_turn = [&] {
        return per_call_us(n, [&] {
            // A null state aborts the run, so a failed assembly is never counted as a fast one.
            lua_State *L = lcmd_start_L(dir, 1);
            if (!L)
                abort();
            lua_close(L);
        });
    };
    auto bare_turn = [&] {
        return per_call_us(n, [&] {
            lua_State *L = luaL_newstate();
            luaL_openlibs(L);
            if (luaL_dofile(L, file.c_str()) != LUA_OK)
                abort();
            lua_close(L);
        });
    };
    std::vector<double> a, b;
    // The two sides alternate for seven turns each, so drift in machine load falls on both; the
    // median is the fourth of seven.
    for (int t = 0; t < 7; t++) {
        a.push_back(ours_turn());
        b.push_back(bare_turn());
    }
    double ours = vb::median(a), bare = vb::median(b);
    printf("state assembly (lcmd_start_L, all modules + bundle): %8.1f us\n", ours);
    printf("bare luaL_newstate + luaL_openlibs + same bundle:     %8.1f us\n", bare);
    printf("ratio: %.2f\n", ours / bare);
    // The file goes first, because rmdir removes only an empty directory.
    unlink(file.c_str());
    rmdir(dir);
    return 0;
}
