// cjson's number formatting as linked (integral values written without snprintf) against the library's
// own function (reached as __real_fpconv_g_fmt): the same bytes and length for every precision the
// library allows, over a table of awkward values and a sweep of random ones; and cjson.encode itself.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "bare_lua.h"

#include <random>
#include <string>

extern "C" {
int fpconv_g_fmt(char *str, double num, int precision);
int __real_fpconv_g_fmt(char *str, double num, int precision);
int luaopen_cjson(lua_State *L);
}

namespace {

// One value at one precision: the wrapped and the library's output, bytes and length.
::testing::AssertionResult same_text(double v, int precision)
{
    char ours[64], theirs[64];
    memset(ours, 'x', sizeof ours);
    memset(theirs, 'x', sizeof theirs);
    int n1 = fpconv_g_fmt(ours, v, precision);
    int n2 = __real_fpconv_g_fmt(theirs, v, precision);
    if (n1 == n2 && memcmp(ours, theirs, static_cast<size_t>(n2) + 1) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "%." << precision << "g of " << std::hexfloat << v << ": ours \""
                                         << std::string(ours, n1 > 0 ? static_cast<size_t>(n1) : 0) << "\" (" << n1
                                         << "), library \"" << std::string(theirs, n2 > 0 ? static_cast<size_t>(n2) : 0)
                                         << "\" (" << n2 << ")";
}

TEST(CjsonNumbers, SameBytesAsTheLibrary)
{
    const double p53 = 9007199254740992.0, p63 = 9223372036854775808.0;
    const double values[] = {// integers, zero and its sign
                             0.0, -0.0, 1, -1, 7, 9, 10, 99, 100, 12345, -12345, 1e9, 4294967295.0, 4294967296.0,
                             // around 10^14, where the largest precision ends
                             99999999999999.0, 100000000000000.0, -99999999999999.0, -100000000000000.0,
                             999999999999999.0, 1e15, -1e15, 1e16, 123456789012345.0, 12345678901234.0,
                             // around 2^53 and 2^63, and far beyond
                             p53 - 1, p53, p53 + 2, -p53, p63, -p63, 1.8446744073709552e19, 1e100, -1e100, 1e308,
                             1.7976931348623157e308,
                             // not integral
                             0.5, -0.5, 1.5, 2.5, 0.1, 1e-5, 4.9e-324, 2.2250738585072014e-308, 99999.5, 999999999999.9,
                             9999999999999.5, 1234.0000000001,
                             // not finite
                             HUGE_VAL, -HUGE_VAL, NAN, -NAN};
    for (int precision = 1; precision <= 14; precision++)
        for (double v : values)
            EXPECT_TRUE(same_text(v, precision));
}

// Integers of every length around the powers of ten, and random doubles of every magnitude and sign.
TEST(CjsonNumbers, SweepAgreesWithTheLibrary)
{
    std::mt19937_64 rng(12345);
    int failures = 0;
    for (int precision = 1; precision <= 14 && failures < 5; precision++) {
        for (int digits = 0; digits <= 18; digits++) {
            double p = pow(10.0, digits);
            for (double v : {p - 1, p, p + 1, -p, -(p - 1), p * 3 + 7})
                if (!same_text(v, precision) && ++failures < 5)
                    ADD_FAILURE() << same_text(v, precision).message();
        }
        for (int i = 0; i < 20000; i++) {
            uint64_t bits = rng();
            double v;
            if (i % 2) {
                memcpy(&v, &bits, sizeof v);  // any double, NaN payloads and subnormals included
            } else {
                v = static_cast<double>(static_cast<int64_t>(bits) >> (bits % 60));  // integers of any size
            }
            if (!same_text(v, precision) && ++failures < 5)
                ADD_FAILURE() << same_text(v, precision).message();
        }
    }
    EXPECT_EQ(failures, 0);
}

// The encoder as scripts see it, default precision and a short one.
TEST(CjsonNumbers, EncodeTexts)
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

}  // namespace
