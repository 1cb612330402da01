// zlib deflate and inflate and gzip inflate over whole buffers; see app_crypto_zlib.h.
#include "app_crypto_zlib.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zlib.h>

#include <algorithm>

namespace {

// A zlib stream that is ended on every path once its set-up has succeeded.
struct zstream_owner {
    z_stream zs;
    bool inflating, live = false;
    explicit zstream_owner(bool inflate) : inflating(inflate) { memset(&zs, 0, sizeof zs); }
    ~zstream_owner()
    {
        if (live)
            inflating ? inflateEnd(&zs) : deflateEnd(&zs);
    }
    bool started(int rc) { return live = rc == Z_OK; }
    zstream_owner(const zstream_owner &) = delete;
    zstream_owner &operator=(const zstream_owner &) = delete;
};

// A malloc'd buffer freed unless it is handed out.
struct buffer_owner {
    unsigned char *p = nullptr;
    ~buffer_owner() { free(p); }
    unsigned char *release()
    {
        unsigned char *q = p;
        p = nullptr;
        return q;
    }
};

// Inflates a complete zlib stream that uses all of in into out: the count, or -1.
int inflate_buffer(const unsigned char *in, int len, unsigned char *out, size_t max_len)
{
    zstream_owner z(true);
    if (!z.started(inflateInit(&z.zs)))
        return -1;
    z.zs.next_in = const_cast<Bytef *>(in);
    z.zs.avail_in = static_cast<uInt>(len);
    z.zs.next_out = out;
    z.zs.avail_out = static_cast<uInt>(max_len);
    int rc = inflate(&z.zs, Z_FINISH);
    uLong produced = z.zs.total_out;
    if (rc != Z_STREAM_END || z.zs.avail_in != 0 || produced > INT_MAX)
        return -1;
    return static_cast<int>(produced);
}

// The size a gzip member announces in its trailer (modulo 2^32), read from the last four bytes of the
// input. Only a hint for the first buffer: it may belong to another member, or lie; the growth below
// never depends on it being right.
int64_t gzip_size_hint(const unsigned char *in, int len)
{
    if (len < 18)  // a 10-byte header, an empty block and the 8-byte trailer
        return 0;
    const unsigned char *t = in + len - 4;
    return static_cast<int64_t>(t[0]) | static_cast<int64_t>(t[1]) << 8 | static_cast<int64_t>(t[2]) << 16 |
           static_cast<int64_t>(t[3]) << 24;
}

// Deflate cannot compress by more than about 1032 to 1: a hint above that is a lie.
constexpr int64_t GZIP_MAX_RATIO = 1032;

}  // namespace

extern "C" int comm_pkt_deflate(const unsigned char *in, int len, unsigned char *out, int max_len)
{
    if (len < 0 || max_len < 0 || (len > 0 && !in) || (max_len > 0 && !out))
        return -1;
    zstream_owner z(false);
    if (!z.started(deflateInit(&z.zs, 9))) {
        printf("deflateInit error");
        fflush(stdout);
        return -1;
    }
    static unsigned char none[1];
    z.zs.next_in = const_cast<Bytef *>(in ? in : none);
    z.zs.avail_in = static_cast<uInt>(len);
    z.zs.next_out = out ? out : none;
    z.zs.avail_out = static_cast<uInt>(max_len);
    int rc = deflate(&z.zs, Z_FINISH);
    bool whole = rc == Z_STREAM_END && z.zs.avail_in == 0;
    int written = max_len - static_cast<int>(z.zs.avail_out);
    if (!whole) {
        printf("deflate error(%d)", rc);
        fflush(stdout);
        return -1;
    }
    return written;
}

extern "C" int comm_pkt_inflate(const unsigned char *in, int len, unsigned char **out, int unzip_len)
{
    // The bound is unzip_len + 1 bytes, computed wide; a count that would not fit an int fails.
    if (!out || len < 0 || (len > 0 && !in) || unzip_len < 0 || unzip_len >= INT_MAX)
        return -1;
    size_t size = static_cast<size_t>(unzip_len) + 1;
    buffer_owner buf;
    if (!(buf.p = static_cast<unsigned char *>(malloc(size))))
        return -1;
    static const unsigned char none[1] = {0};
    int n = inflate_buffer(in ? in : none, len, buf.p, size);
    if (n <= 0)
        return -1;
    *out = buf.release();
    return n;
}

extern "C" int comm_pkt_gunzip(const unsigned char *in, int len, unsigned char **out, int gunzip_len)
{
    if (!out || len < 0 || (len > 0 && !in))
        return -1;
    // With no size given, an empty input can never hold a gzip member.
    if (gunzip_len < 1 && len == 0)
        return -3;
    // Sizes are computed in 64 bits; one that no longer fits an int count is an allocation failure.
    int64_t size = gunzip_len > 0 ? static_cast<int64_t>(gunzip_len) + 1 : static_cast<int64_t>(3) * len;
    if (gunzip_len < 1) {
        int64_t hint = gzip_size_hint(in, len) + 1;
        if (hint > size && hint <= GZIP_MAX_RATIO * len && hint <= INT_MAX)
            size = hint;
    }
    if (size > INT_MAX)
        return -1;

    zstream_owner z(true);
    if (!z.started(inflateInit2(&z.zs, 31)))
        return -2;
    static const unsigned char none[1] = {0};
    z.zs.next_in = const_cast<Bytef *>(in ? in : none);
    z.zs.avail_in = static_cast<uInt>(len);

    buffer_owner buf;
    size_t have = 0;
    for (;;) {
        // The stream carries on where it stopped, so each pass inflates only new output. Only the bytes
        // inflate writes are handed out, so the room behind them is left as it is: zero-filling a buffer
        // the heap hands back cost a tenth of a large inflate.
        unsigned char *grown = static_cast<unsigned char *>(realloc(buf.p, static_cast<size_t>(size)));
        if (!grown)
            return -1;
        buf.p = grown;
        z.zs.next_out = buf.p + have;
        z.zs.avail_out = static_cast<uInt>(static_cast<size_t>(size) - have);
        int rc = inflate(&z.zs, Z_FINISH);
        size_t room = z.zs.avail_out;
        have = static_cast<size_t>(size) - room;
        if (rc == Z_STREAM_END) {
            if (room > 0)
                buf.p[have] = 0;  // content read as text stays terminated where there is room
            *out = buf.release();
            return static_cast<int>(have);
        }
        if (rc != Z_BUF_ERROR)
            return -4;
        // Room left over means the input ended before the stream did.
        if (gunzip_len > 0 || room > 0)
            return -3;
        // Doubling keeps the copies of the growth linear in the output; the last step stops at the
        // largest int count, one more pass past it is an allocation failure.
        if (size == INT_MAX)
            return -1;
        size = std::min<int64_t>(2 * size, INT_MAX);
    }
}
