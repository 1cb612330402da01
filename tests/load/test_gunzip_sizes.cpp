// comm_pkt_gunzip on large streams: the content comes back whole whether the buffer grows, starts from
// the trailer's size, or is given a bound; a trailer that lies only costs a different first buffer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <stdlib.h>

#include <string>

#include "app_crypto_zlib.h"

namespace {

std::string gzip(const std::string &content, int level = 6)
{
    z_stream zs = {};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, content.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.data()));
    zs.avail_in = static_cast<uInt>(content.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Text that compresses by about 20 to 1 (the buffer must grow several times from 3 x the input), or
// almost not at all.
std::string content_of(size_t n, bool compressible)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        s[i] = compressible ? "velnor gateway "[(i / 3 + (x % 64 == 0)) % 15] : static_cast<char>(x);
    }
    return s;
}

struct Result {
    int rc;
    std::string out;
};

Result gunzip(const std::string &in, int size)
{
    unsigned char *out = nullptr;
    int rc =
        comm_pkt_gunzip(reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()), &out, size);
    Result r{rc, rc >= 0 && out ? std::string(reinterpret_cast<const char *>(out), static_cast<size_t>(rc))
                                : std::string()};
    free(out);
    return r;
}

// The trailer's size field (the last four bytes) replaced, for the cases where it lies.
std::string with_trailer_size(std::string gz, uint32_t size)
{
    for (int i = 0; i < 4; i++)
        gz[gz.size() - 4 + i] = static_cast<char>(size >> (8 * i));
    return gz;
}

TEST(Gunzip, LargeStreamsComeBackWhole)
{
    const struct {
        size_t size;
        bool compressible;
    } cases[] = {{1, true}, {4096, true}, {1 << 20, true}, {(1 << 20) + 7, false}, {16 << 20, true}, {40 << 20, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << (c.compressible ? " compressible" : " random"));
        std::string content = content_of(c.size, c.compressible);
        std::string gz = gzip(content);
        if (c.size >= (1 << 20) && c.compressible) {
            ASSERT_GT(content.size(), 3 * gz.size()) << "the fixture must make the buffer grow";
        }
        // As it is (the first buffer from the trailer's size), and with four zero bytes behind the member,
        // which hide that size, so the buffer grows from three times the input.
        for (const std::string &in : {gz, gz + std::string(4, '\0')}) {
            Result r = gunzip(in, 0);
            ASSERT_EQ(r.rc, static_cast<int>(content.size()));
            EXPECT_TRUE(r.out == content);
        }
        // The size as a bound: exact, one short (content of size + 1 is accepted), two short (refused).
        EXPECT_TRUE(gunzip(gz, static_cast<int>(c.size)).out == content);
        if (c.size >= 2) {
            EXPECT_EQ(gunzip(gz, static_cast<int>(c.size) - 1).rc, static_cast<int>(c.size));
            EXPECT_EQ(gunzip(gz, static_cast<int>(c.size) - 2).rc, -3);
        }
    }
}

// The size in the trailer is only a hint: wrong, it must neither break the result nor be believed.
TEST(Gunzip, TrailerSizeIsOnlyAHint)
{
    std::string big = content_of(8 << 20, true), small = "first member";
    std::string gz_big = gzip(big), gz_small = gzip(small);
    // The hint of a second member: far too small for the first, then far too large.
    Result r = gunzip(gz_big + gz_small, -1);
    ASSERT_EQ(r.rc, static_cast<int>(big.size()));
    EXPECT_TRUE(r.out == big);
    r = gunzip(gz_small + gz_big, 0);
    ASSERT_EQ(r.rc, static_cast<int>(small.size()));
    EXPECT_EQ(r.out, small);
    // Bytes behind the member that claim 4 GiB: ignored beyond the ratio deflate can reach.
    r = gunzip(gz_big + std::string("\xff\xff\xff\xff", 4), 0);
    ASSERT_EQ(r.rc, static_cast<int>(big.size()));
    EXPECT_TRUE(r.out == big);
    // A trailer whose size does not match the content fails the stream's own check.
    EXPECT_EQ(gunzip(with_trailer_size(gz_big, 3), 0).rc, -4);
    EXPECT_EQ(gunzip(with_trailer_size(gz_big, static_cast<uint32_t>(big.size()) * 2), 0).rc, -4);
}

TEST(Gunzip, TruncatedLargeStreamEnds)
{
    std::string gz = gzip(content_of(4 << 20, true));
    for (size_t keep : {gz.size() / 2, gz.size() - 9, gz.size() - 1}) {
        SCOPED_TRACE(keep);
        EXPECT_LT(gunzip(gz.substr(0, keep), 0).rc, 0);
    }
}

}  // namespace
