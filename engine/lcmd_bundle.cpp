// Recognition of packed bundles; decoding arrives with the crypto helpers.
#include "lcmd_bundle.h"

#include <arpa/inet.h>
#include <string.h>

// Reads four bytes at p in network (big-endian) order; memcpy lets p sit at any alignment.
static uint32_t be32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

extern "C" int lcmd_bundle_test(const unsigned char *content, size_t size, lcmd_file_hdr_t *hdr)
{
    // The header must be whole before any field is read from it.
    if (size < LCMD_HDR_LEN)
        return 0;
    lcmd_file_hdr_t h;
    h.magic = be32(content);
    h.all_len = be32(content + 4);
    h.zip_len = be32(content + 8);
    h.lua_len = be32(content + 12);
    memcpy(h.version, content + 16, 4);
    memcpy(h.key, content + 20, 4);
    // The declared total must equal size exactly, and the zip part must fit after the header; the
    // sum is taken in 64 bits so a zip_len near 2^32 cannot wrap past the check.
    if (h.all_len != size || h.magic != LCMD_HDR_MAGIC || (uint64_t)h.zip_len + LCMD_HDR_LEN > size)
        return 0;
    // A null hdr asks only whether the content is a bundle.
    if (hdr)
        *hdr = h;
    return 1;
}

extern "C" char *lcmd_zcat_buf(const lcmd_file_hdr_t *, const unsigned char *, int, int *)
{
    return nullptr;
}
