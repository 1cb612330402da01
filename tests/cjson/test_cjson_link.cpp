// cjson as every program links it (Debian's lua-cjson source with our patch), opened in a bare Lua state of
// a binary that links only the kit library: the integer decoding comes with the library itself. Upstream's
// own test suite, from the same source package, runs against it: every case passes except the three whose
// texts (inf and nan without a decimal point) now decode to the minimum integer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "bare_lua.h"

extern "C" int luaopen_cjson(lua_State *L);
extern "C" int luaopen_cjson_safe(lua_State *L);

namespace {

TEST(CjsonLink, BareStateDecodesIntegers)
{
    lua_State *L = vt::bare_lua({{"cjson", luaopen_cjson}});
    ASSERT_NE(L, nullptr);
    const char *chunk = "local j = require('cjson')\n"
                        "local ok, e = pcall(j.decode, '[1 2]')\n"
                        "return math.type(j.decode('12')), math.type(j.decode('12.0')), e";
    ASSERT_EQ(luaL_dostring(L, chunk), 0) << lua_tostring(L, -1);
    EXPECT_STREQ(lua_tostring(L, 1), "integer");
    EXPECT_STREQ(lua_tostring(L, 2), "float");
    EXPECT_STREQ(lua_tostring(L, 3), "Expected comma or array end but found T_INTEGER at character 4");
    lua_close(L);
}

// The encoder as the published library writes: integral values plain, large ones in the exponent form,
// the non-finite ones at a short precision.
TEST(CjsonLink, EncodeTexts)
{
    lua_State *L = vt::bare_lua({{"cjson", luaopen_cjson}});
    ASSERT_NE(L, nullptr);
    const char *chunk = "local j = require('cjson')\n"
                        "local a = j.encode({0, -0.0, 12, -7, 1e15, 2^53, 2^63, math.maxinteger, 1e100, 0.5,"
                        " 99999999999999, 100000000000000})\n"
                        "local k = j.new()\n"
                        "k.encode_number_precision(3)\n"
                        "k.encode_invalid_numbers(true)\n"
                        "local b = k.encode({999, 1000, -1000, 12.5, 1/0, -1/0})\n"
                        "return a, b";
    ASSERT_EQ(luaL_dostring(L, chunk), 0) << lua_tostring(L, -1);
    EXPECT_STREQ(lua_tostring(L, 1), "[0,-0,12,-7,1e+15,9.007199254741e+15,9.2233720368548e+18,"
                                     "9.2233720368548e+18,1e+100,0.5,99999999999999,1e+14]");
    EXPECT_STREQ(lua_tostring(L, 2), "[999,1e+03,-1e+03,12.5,inf,-inf]");
    lua_close(L);
}

// The suite prints one "==> Test [n] name: PASS|FAIL" line per case and ends with os.exit(1) on a failure;
// both are caught here, the suite's helpers (cjson.util) and data files taken from the source package.
TEST(CjsonLink, UpstreamSuiteFailsOnlyWhereIntegersDiffer)
{
    const std::string src = VEL_CJSON_SOURCE;
    ASSERT_EQ(chdir((src + "/tests").c_str()), 0) << src;
    lua_State *L = vt::bare_lua({{"cjson", luaopen_cjson}, {"cjson.safe", luaopen_cjson_safe}});
    ASSERT_NE(L, nullptr);
    const char *chunk =
        "local src = ...\n"
        "package.path = src .. '/lua/?.lua'\n"
        "arg = {}\n"
        "local passed, failed = 0, {}\n"
        "print = function(line)\n"
        "  local name, verdict = tostring(line):match('^==> Test %[%d+%] (.-): (%u+)$')\n"
        "  if verdict == 'PASS' then passed = passed + 1 elseif verdict then failed[#failed + 1] = name end\n"
        "end\n"
        "os.exit = function() error('exit', 0) end\n"
        "local ok, e = pcall(dofile, 'test.lua')\n"
        "if not ok and e ~= 'exit' then error(e, 0) end\n"
        "return passed, table.concat(failed, '\\n')";
    ASSERT_EQ(luaL_loadstring(L, chunk), LUA_OK);
    lua_pushstring(L, src.c_str());
    ASSERT_EQ(lua_pcall(L, 1, 2, 0), LUA_OK) << lua_tostring(L, -1);
    EXPECT_GT(lua_tointeger(L, 1), 0);
    std::set<std::string> failed;
    std::string names = lua_tostring(L, 2);
    for (size_t at = 0; at < names.size();) {
        size_t end = names.find('\n', at);
        failed.insert(names.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? names.size() : end + 1;
    }
    EXPECT_EQ(failed, (std::set<std::string>{"Decode +-Inf", "Decode +-Infinity", "Decode +-NaN"}));
    lua_close(L);
}

}  // namespace
