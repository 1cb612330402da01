// Packed bundles: recognition of the 24-byte header and decoding of the body (AES-128-ECB over zlib).
#include "lcmd_bundle.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "app_bundle_key.h"
#include "app_crypto_zlib.h"

#include <mbedtls/platform_util.h>

static const unsigned char k_key_material[] = {LCMD_BUNDLE_KEY_BYTES};
static_assert(sizeof k_key_material == LCMD_BUNDLE_KEY_LEN, "LCMD_BUNDLE_KEY_BYTES must be 12 bytes");

static uint32_t be32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

extern "C" int lcmd_bundle_test(const unsigned char *content, size_t size, lcmd_file_hdr_t *hdr)
{
    if (size < LCMD_HDR_LEN)
        return 0;
    lcmd_file_hdr_t h;
    h.magic = be32(content);
    h.all_len = be32(content + 4);
    h.zip_len = be32(content + 8);
    h.lua_len = be32(content + 12);
    memcpy(h.version, content + 16, 4);
    memcpy(h.key, content + 20, 4);
    if (h.all_len != size || h.magic != LCMD_HDR_MAGIC || static_cast<uint64_t>(h.zip_len) + LCMD_HDR_LEN > size)
        return 0;
    if (hdr)
        *hdr = h;
    return 1;
}

extern "C" char *lcmd_zcat_buf(const lcmd_file_hdr_t *hdr, const unsigned char *buf, int len, int *newlen)
{
    if (!hdr || !buf || !newlen || len <= 0 || hdr->zip_len > static_cast<uint32_t>(len))
        return nullptr;
    // The chunk length is an int count for the loader; a header beyond that is no bundle of ours.
    if (hdr->lua_len > static_cast<uint32_t>(INT_MAX) - 1)
        return nullptr;

    unsigned char key[AES_BLOCK_SIZE];
    memcpy(key, k_key_material, LCMD_BUNDLE_KEY_LEN);
    memcpy(key + LCMD_BUNDLE_KEY_LEN, hdr->key, 4);

    unsigned char *plain = static_cast<unsigned char *>(malloc(static_cast<size_t>(len)));
    unsigned char *chunk = nullptr;
    int produced = -1;
    if (plain && myaes_pkt_decrypt(buf, len, key, plain) == 0)
        produced = comm_pkt_inflate(plain, static_cast<int>(hdr->zip_len), &chunk, static_cast<int>(hdr->lua_len));
    mbedtls_platform_zeroize(key, sizeof key);
    free(plain);
    if (produced <= 0)
        return nullptr;
    // Only bytes that inflation wrote may become part of the chunk.
    if (static_cast<uint32_t>(produced) < hdr->lua_len) {
        free(chunk);
        return nullptr;
    }
    *newlen = (int)hdr->lua_len;
    return reinterpret_cast<char *>(chunk);
}
