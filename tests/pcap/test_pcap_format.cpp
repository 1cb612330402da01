// The packet-time text of pcap's next is written without printf's slow "%f" path; it must be the same
// text as "%f" into a 64-byte buffer for every value, packet times and the edges of the fast path above all.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <random>
#include <string>

#include "../../engine/modules/lcmd_pcap.cpp"

namespace {

std::string printf_f(double d)
{
    char b[64];
    snprintf(b, sizeof b, "%f", d);
    return b;
}

std::string ours(double d)
{
    char b[64];
    int n = lpcap_format_secs(b, d);
    EXPECT_TRUE(n >= 0 && n < 64) << n;
    return std::string(b, static_cast<size_t>(n));
}

TEST(PcapTimeText, SameAsPrintfF)
{
    const double fixed[] = {0.0,
                            -0.0,
                            12.25,
                            0.5,
                            1.5,
                            2.5,
                            0.0000005,
                            0.0000015,
                            0.0000025,
                            0.9999995,
                            1.0000005,
                            -0.0000001,
                            -1.25,
                            1797440355.504675,
                            4294967295.999999,
                            9.2e18,
                            1e300,
                            -1e300,
                            0.00048828125,
                            0.000488281,
                            INFINITY,
                            -INFINITY,
                            NAN,
                            1e-300,
                            4503599627370495.5};
    for (double d : fixed)
        EXPECT_EQ(printf_f(d), ours(d)) << d;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200000; i++) {
        double d = lpcap_tv2secs_aux(static_cast<int64_t>(rng() % 4000000000u), static_cast<int64_t>(rng() % 1000000u));
        ASSERT_EQ(printf_f(d), ours(d)) << d;
    }
    for (int i = 0; i < 100000; i++) {
        double d;
        uint64_t bits = rng();
        memcpy(&d, &bits, sizeof d);
        ASSERT_EQ(printf_f(d), ours(d)) << d;
    }
    // Values that are exact ties in six decimals: k/2^21 for odd k has 21 binary fraction digits.
    for (int64_t k = 1; k < 400000; k += 2) {
        double d = ldexp(static_cast<double>(k), -7);
        ASSERT_EQ(printf_f(d), ours(d)) << d;
    }
}

}  // namespace
