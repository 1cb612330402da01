// zlib deflate and inflate and gzip inflate over whole buffers; see app_crypto_zlib.h.
#include "app_crypto_zlib.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zlib.h>

namespace {

// Inflates a complete zlib stream that uses all of in into out: the count, or -1.
int inflate_buffer(const unsigned char *in, int len, unsigned char *out, size_t max_len)
{
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK)
        return -1;
    zs.next_in = const_cast<Bytef *>(in);
    zs.avail_in = (uInt)len;
    zs.next_out = out;
    zs.avail_out = (uInt)max_len;
    int rc = inflate(&zs, Z_FINISH);
    uLong produced = zs.total_out;
    bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!whole || produced > INT_MAX)
        return -1;
    return (int)produced;
}

}  // namespace

extern "C" int comm_pkt_deflate(const unsigned char *in, int len, unsigned char *out, int max_len)
{
    if (len < 0 || max_len < 0 || (len > 0 && !in) || (max_len > 0 && !out))
        return -1;
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (deflateInit(&zs, 9) != Z_OK) {
        printf("deflateInit error");
        fflush(stdout);
        return -1;
    }
    static unsigned char none[1];
    zs.next_in = const_cast<Bytef *>(in ? in : none);
    zs.avail_in = (uInt)len;
    zs.next_out = out ? out : none;
    zs.avail_out = (uInt)max_len;
    int rc = deflate(&zs, Z_FINISH);
    bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    int written = max_len - (int)zs.avail_out;
    deflateEnd(&zs);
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
    size_t size = (size_t)unzip_len + 1;
    unsigned char *buf = (unsigned char *)malloc(size);
    if (!buf)
        return -1;
    static const unsigned char none[1] = {0};
    int n = inflate_buffer(in ? in : none, len, buf, size);
    if (n <= 0) {
        free(buf);
        return -1;
    }
    *out = buf;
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
    int64_t size = gunzip_len > 0 ? (int64_t)gunzip_len + 1 : (int64_t)3 * len;
    if (size > INT_MAX)
        return -1;

    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, 31) != Z_OK)
        return -2;
    static const unsigned char none[1] = {0};
    zs.next_in = const_cast<Bytef *>(in ? in : none);
    zs.avail_in = (uInt)len;

    unsigned char *buf = nullptr;
    size_t have = 0;
    int result;
    for (;;) {
        // The stream carries on where it stopped, so each pass inflates only new output. The buffer is
        // zero-filled; calloc does that lazily, so a large bound costs only the pages actually written.
        unsigned char *grown =
            buf ? (unsigned char *)realloc(buf, (size_t)size) : (unsigned char *)calloc(1, (size_t)size);
        if (!grown) {
            result = -1;
            break;
        }
        if (buf)
            memset(grown + have, 0, (size_t)size - have);
        buf = grown;
        zs.next_out = buf + have;
        zs.avail_out = (uInt)((size_t)size - have);
        int rc = inflate(&zs, Z_FINISH);
        size_t room = zs.avail_out;
        have = (size_t)size - room;
        if (rc == Z_STREAM_END) {
            *out = buf;
            buf = nullptr;
            result = (int)have;
            break;
        }
        if (rc != Z_BUF_ERROR) {
            result = -4;
            break;
        }
        // Room left over means the input ended before the stream did.
        if (gunzip_len > 0 || room > 0) {
            result = -3;
            break;
        }
        size += len;
        if (size > INT_MAX) {
            result = -1;
            break;
        }
    }
    inflateEnd(&zs);
    free(buf);
    return result;
}
