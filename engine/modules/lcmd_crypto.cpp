/* c.crypto: digests, HMAC, HKDF, AES and zlib/gzip for the scripts, over the helpers of app_crypto_zlib.
 *
 * Every value in and out is a string of raw bytes, its length taken from Lua. A failure returns no value
 * and raises no Lua error; argument and allocation failures are logged at level error.
 *
 * gcm_decrypt returns the plaintext together with the tag computed over the ciphertext it was given, and
 * compares nothing: the plaintext is untrusted until the script has checked that tag against the one it
 * received (in constant time where that matters), and must be dropped when they differ.
 *
 * The frames here hold plain C storage only. An output whose size is known before the call is written
 * once, into a luaL_Buffer sized in advance; a buffer that a helper hands out goes to Lua through
 * lcmd_push_owned. Either way Lua 5.3 copies the bytes into the new string (it cannot make one in place):
 * that copy is the one cost of a large call beyond the library's own. */
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#include "app_crypto_zlib.h"
#include "app_dpi_common.h"
#include "lcmd_aux.h"
#include "lcmd_modules.h"

/* The IV of mode "cbc": the codes of these 16 characters, the same for every call. */
#define LCRYPTO_AES_CBC_IV_STR "20370415ACEDBDCA"
#define LCRYPTO_GCM_TAG_LEN 16

/* A string argument whose length fits the helpers' int counts, else NULL. */
static const unsigned char *lcrypto_checkstr(lua_State *L, int idx, int *len)
{
    return reinterpret_cast<const unsigned char *>(lcmd_checkbytes(L, idx, len));
}

static int lcrypto_md5(lua_State *L)
{
    int len;
    const unsigned char *data;
    if (lua_gettop(L) != 1 || !(data = lcrypto_checkstr(L, 1, &len)))
        return lcmd_fail(__func__, "wrong format");
    unsigned char md[MYHASH_MD5_LEN];
    myhash_md5(data, len, md);
    lua_pushlstring(L, reinterpret_cast<const char *>(md), sizeof md);
    return 1;
}

static int lcrypto_md5sum(lua_State *L)
{
    int len;
    const unsigned char *path;
    if (lua_gettop(L) != 1 || !(path = lcrypto_checkstr(L, 1, &len)))
        return lcmd_fail(__func__, "wrong format");
    unsigned char md[MYHASH_MD5_LEN] = {0};
    /* A path with an embedded NUL names no file: it gives the zero bytes of a file that cannot be opened. */
    if (lcmd_checktext(L, 1, nullptr))
        myhash_md5sum(reinterpret_cast<const char *>(path), md);
    lua_pushlstring(L, reinterpret_cast<const char *>(md), sizeof md);
    return 1;
}

static int lcrypto_sha1(lua_State *L)
{
    int len;
    const unsigned char *data;
    if (lua_gettop(L) != 1 || !(data = lcrypto_checkstr(L, 1, &len)))
        return lcmd_fail(__func__, "wrong format");
    unsigned char md[MYHASH_SHA1_LEN];
    if (myhash_sha1(data, len, md) != 0)
        return 0;
    lua_pushlstring(L, reinterpret_cast<const char *>(md), sizeof md);
    return 1;
}

typedef int (*lcrypto_keyed_fn)(const char *, const unsigned char *, int, const unsigned char *, int, unsigned char **,
                                int *);

/* The body of hmac and hkdf_extract: three strings, the digest name first; the helper takes the
 * arguments at key_idx and in_idx in that order and hands out a digest-size buffer. func is the log tag. */
static int lcrypto_keyed(lua_State *L, const char *func, lcrypto_keyed_fn fn, int key_idx, int in_idx)
{
    int name_len, key_len, in_len;
    const unsigned char *name, *key, *in;
    if (lua_gettop(L) != 3 || !(name = lcrypto_checkstr(L, 1, &name_len)) ||
        !(key = lcrypto_checkstr(L, key_idx, &key_len)) || !(in = lcrypto_checkstr(L, in_idx, &in_len)))
        return lcmd_fail(func, "wrong format");
    unsigned char *out = nullptr;
    int out_len = 0;
    /* The digest name is looked up as a C text: one with an embedded NUL names no digest. */
    if (fn(lcmd_checktext(L, 1, nullptr), key, key_len, in, in_len, &out, &out_len) != 0)
        return 0;
    lcmd_push_owned(L, out, out_len);
    return 1;
}

/* hmac(md_name, data, key): the key comes third in Lua and second in the helper. */
static int lcrypto_hmac(lua_State *L) { return lcrypto_keyed(L, __func__, myhash_hmac, 3, 2); }
static int lcrypto_hkdf_extract(lua_State *L) { return lcrypto_keyed(L, __func__, myhkdf_extract, 2, 3); }

/* The body of hkdf_expand (md_name, prk, info, length) and hkdf (md_name, salt, ikm, info, length): the
 * strings, then the length of the new key material. func is the log tag. */
static int lcrypto_okm(lua_State *L, const char *func, int with_extract)
{
    int nargs = with_extract ? 5 : 4, lens[4] = {0, 0, 0, 0}, length;
    const unsigned char *s[4] = {nullptr, nullptr, nullptr, nullptr};
    int ok = lua_gettop(L) == nargs;
    for (int i = 0; ok && i < nargs - 1; i++)
        ok = (s[i] = lcrypto_checkstr(L, i + 1, &lens[i])) != nullptr;
    if (!ok || !lcmd_checkint32(L, nargs, &length))
        return lcmd_fail(func, "wrong format");
    if (length < 1)
        return lcmd_fail(func, "wrong value");
    const char *md_name = lcmd_checktext(L, 1, nullptr); /* NULL for a name with a NUL: no digest */
    luaL_Buffer b;
    unsigned char *okm = reinterpret_cast<unsigned char *>(lcmd_buffer_reserve(L, &b, static_cast<size_t>(length)));
    if (!okm)
        return lcmd_fail(func, "OOM");
    int rc = with_extract ? myhkdf(md_name, s[1], lens[1], s[2], lens[2], s[3], lens[3], okm, length)
                          : myhkdf_expand(md_name, s[1], lens[1], s[2], lens[2], okm, length);
    if (rc != 0) {
        lcmd_buffer_drop(L, &b);
        return 0;
    }
    lcmd_buffer_push(&b, static_cast<size_t>(length));
    return 1;
}

static int lcrypto_hkdf_expand(lua_State *L) { return lcrypto_okm(L, __func__, 0); }
static int lcrypto_hkdf(lua_State *L) { return lcrypto_okm(L, __func__, 1); }

enum { LCRYPTO_MODE_NONE, LCRYPTO_MODE_ECB, LCRYPTO_MODE_CBC };

/* The arguments of encrypt and decrypt: data, the key completed with zero bytes to 16 (nothing past the
 * end of a shorter key is read, a longer one counts with its first 16 bytes) and the mode. 0 when the
 * format is wrong. */
static int lcrypto_aes_args(lua_State *L, const unsigned char **data, int *len, unsigned char key[16], int *mode)
{
    int key_len;
    const unsigned char *k;
    if (lua_gettop(L) < 2 || !(*data = lcrypto_checkstr(L, 1, len)) || !(k = lcrypto_checkstr(L, 2, &key_len)))
        return 0;
    memset(key, 0, AES_BLOCK_SIZE);
    memcpy(key, k, key_len < AES_BLOCK_SIZE ? static_cast<size_t>(key_len) : AES_BLOCK_SIZE);
    *mode = LCRYPTO_MODE_ECB;
    if (lua_gettop(L) >= 3 && lua_isstring(L, 3)) {
        size_t n;
        const char *m = lua_tolstring(L, 3, &n);
        if (n == 3 && memcmp(m, "ecb", 3) == 0)
            *mode = LCRYPTO_MODE_ECB;
        else if (n == 3 && memcmp(m, "cbc", 3) == 0)
            *mode = LCRYPTO_MODE_CBC;
        else
            *mode = LCRYPTO_MODE_NONE;
    }
    return 1;
}

static int lcrypto_encrypt(lua_State *L)
{
    const unsigned char *data;
    int len, mode;
    unsigned char key[AES_BLOCK_SIZE];
    /* The padded length must still be an int count. */
    if (!lcrypto_aes_args(L, &data, &len, key, &mode) || len > INT_MAX - (AES_BLOCK_SIZE - 1))
        return lcmd_fail(__func__, "wrong format");
    size_t padded = (static_cast<size_t>(len) + AES_BLOCK_SIZE - 1) / AES_BLOCK_SIZE * AES_BLOCK_SIZE;
    luaL_Buffer b;
    unsigned char *out = reinterpret_cast<unsigned char *>(lcmd_buffer_reserve(L, &b, padded));
    if (!out)
        return lcmd_fail(__func__, "OOM");
    /* A fresh copy of the IV for each call: the cipher library advances the IV it is given. */
    unsigned char iv[AES_BLOCK_SIZE];
    memcpy(iv, LCRYPTO_AES_CBC_IV_STR, AES_BLOCK_SIZE);
    int act_len = 0, rc = -1;
    if (mode == LCRYPTO_MODE_CBC)
        rc = myaes_cbc_pkt_encrypt(data, len, key, iv, out, &act_len);
    else if (mode == LCRYPTO_MODE_ECB)
        rc = myaes_pkt_encrypt(data, len, key, out, &act_len);
    if (rc != 0) {
        lcmd_buffer_drop(L, &b);
        velnor_printf(DEBUG_ERROR, "failed to encrypt");
        return 0;
    }
    lcmd_buffer_push(&b, static_cast<size_t>(act_len));
    return 1;
}

static int lcrypto_decrypt(lua_State *L)
{
    const unsigned char *data;
    int len, mode;
    unsigned char key[AES_BLOCK_SIZE];
    if (!lcrypto_aes_args(L, &data, &len, key, &mode))
        return lcmd_fail(__func__, "wrong format");
    if (len % AES_BLOCK_SIZE != 0)
        return lcmd_fail(__func__, "wrong len(%d) for decrypt", len);
    luaL_Buffer b;
    unsigned char *out = reinterpret_cast<unsigned char *>(lcmd_buffer_reserve(L, &b, static_cast<size_t>(len)));
    if (!out)
        return lcmd_fail(__func__, "OOM");
    unsigned char iv[AES_BLOCK_SIZE];
    memcpy(iv, LCRYPTO_AES_CBC_IV_STR, AES_BLOCK_SIZE);
    int rc = -1;
    if (mode == LCRYPTO_MODE_CBC)
        rc = myaes_cbc_pkt_decrypt(data, len, key, iv, out);
    else if (mode == LCRYPTO_MODE_ECB)
        rc = myaes_pkt_decrypt(data, len, key, out);
    if (rc != 0) {
        lcmd_buffer_drop(L, &b);
        velnor_printf(DEBUG_ERROR, "failed to decrypt");
        return 0;
    }
    lcmd_buffer_push(&b, static_cast<size_t>(len));
    return 1;
}

/* The body of gcm_encrypt and gcm_decrypt: the output and the computed tag. */
static int gcm_crypt(lua_State *L, int is_encrypt)
{
    int len, key_len, iv_len, aad_len;
    const unsigned char *data, *key, *iv, *aad;
    if (lua_gettop(L) != 4 || !(data = lcrypto_checkstr(L, 1, &len)) || !(key = lcrypto_checkstr(L, 2, &key_len)) ||
        !(iv = lcrypto_checkstr(L, 3, &iv_len)) || !(aad = lcrypto_checkstr(L, 4, &aad_len)))
        return lcmd_fail(__func__, "wrong format");
    luaL_Buffer b;
    unsigned char *out = reinterpret_cast<unsigned char *>(lcmd_buffer_reserve(L, &b, static_cast<size_t>(len)));
    if (!out)
        return lcmd_fail(__func__, "OOM");
    unsigned char tag[LCRYPTO_GCM_TAG_LEN];
    int rc =
        is_encrypt
            ? myaes_gcm_pkt_encrypt(key, key_len, data, len, iv, iv_len, aad, aad_len, tag, LCRYPTO_GCM_TAG_LEN, out)
            : myaes_gcm_pkt_decrypt(key, key_len, data, len, iv, iv_len, aad, aad_len, tag, LCRYPTO_GCM_TAG_LEN, out);
    if (rc != 0) {
        lcmd_buffer_drop(L, &b);
        return 0;
    }
    lcmd_buffer_push(&b, static_cast<size_t>(len));
    lua_pushlstring(L, reinterpret_cast<const char *>(tag), sizeof tag);
    return 2;
}

static int lcrypto_gcm_encrypt(lua_State *L) { return gcm_crypt(L, 1); }
static int lcrypto_gcm_decrypt(lua_State *L) { return gcm_crypt(L, 0); }

static int lcrypto_zip(lua_State *L)
{
    int len, max_len;
    const unsigned char *data;
    if (lua_gettop(L) != 2 || !(data = lcrypto_checkstr(L, 1, &len)) || !lcmd_checkint32(L, 2, &max_len))
        return lcmd_fail(__func__, "wrong format");
    luaL_Buffer b;
    unsigned char *out =
        max_len < 0 ? nullptr
                    : reinterpret_cast<unsigned char *>(lcmd_buffer_reserve(L, &b, static_cast<size_t>(max_len)));
    if (!out)
        return lcmd_fail(__func__, "OOM");
    int n = comm_pkt_deflate(data, len, out, max_len);
    if (n <= 0) {
        lcmd_buffer_drop(L, &b);
        return 0;
    }
    lcmd_buffer_push(&b, static_cast<size_t>(n));
    return 1;
}

static int lcrypto_unzip(lua_State *L)
{
    int len, max_len;
    const unsigned char *data;
    if (lua_gettop(L) != 2 || !(data = lcrypto_checkstr(L, 1, &len)) || !lcmd_checkint32(L, 2, &max_len))
        return lcmd_fail(__func__, "wrong format");
    unsigned char *out = nullptr;
    int n = comm_pkt_inflate(data, len, &out, max_len);
    if (n <= 0)
        return lcmd_fail(__func__, "failed to unzip");
    lcmd_push_owned(L, out, n);
    return 1;
}

static int lcrypto_gunzip(lua_State *L)
{
    int len, size = 0, top = lua_gettop(L);
    const unsigned char *data;
    if (top > 2 || !(data = lcrypto_checkstr(L, 1, &len)) || (top == 2 && !lcmd_checkint32(L, 2, &size)))
        return lcmd_fail(__func__, "wrong format");
    unsigned char *out = nullptr;
    int n = comm_pkt_gunzip(data, len, &out, size);
    if (n <= 0) {
        free(out); /* an empty member still hands out its buffer */
        velnor_printf(DEBUG_ERROR, "failed to unzip");
        return 0;
    }
    lcmd_push_owned(L, out, n);
    return 1;
}

static const luaL_Reg lcmd_crypto[] = {
    {"md5", lcrypto_md5},
    {"md5sum", lcrypto_md5sum},
    {"sha1", lcrypto_sha1},
    {"hmac", lcrypto_hmac},
    {"hkdf_extract", lcrypto_hkdf_extract},
    {"hkdf_expand", lcrypto_hkdf_expand},
    {"hkdf", lcrypto_hkdf},
    {"encrypt", lcrypto_encrypt},
    {"decrypt", lcrypto_decrypt},
    {"gcm_encrypt", lcrypto_gcm_encrypt},
    {"gcm_decrypt", lcrypto_gcm_decrypt},
    {"zip", lcrypto_zip},
    {"unzip", lcrypto_unzip},
    {"gunzip", lcrypto_gunzip},
    {nullptr, nullptr},
};

extern "C" int luaopen_crypto(lua_State *L)
{
    luaL_newlib(L, lcmd_crypto);
    return 1;
}
