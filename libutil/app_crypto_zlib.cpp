// One-shot crypto and compression helpers over mbed TLS and zlib; see app_crypto_zlib.h.
#include "app_crypto_zlib.h"

#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>

#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <zlib.h>

namespace {

// Key schedules are wiped and released on every path.
struct aes_key {
    // Initialised on construction and freed on destruction, so each early return in the AES
    // helpers below releases the key schedule; copies are deleted so that no context is freed
    // twice.
    mbedtls_aes_context ctx;
    aes_key() { mbedtls_aes_init(&ctx); }
    ~aes_key() { mbedtls_aes_free(&ctx); }
    aes_key(const aes_key &) = delete;
    aes_key &operator=(const aes_key &) = delete;
};

// ECB and CBC encryption share one body: whole blocks first, then the zero-padded tail in its own block.
int aes_encrypt_common(const unsigned char *in, int len, const unsigned char *key, const unsigned char *iv,
                       unsigned char *out, int *act_len)
{
    // A zero len is allowed with null in and out and yields *act_len 0.
    if (len < 0 || (len > 0 && (!in || !out)) || !key || !act_len)
        return -1;
    aes_key k;
    if (mbedtls_aes_setkey_enc(&k.ctx, key, 128) != 0)
        return -1;
    // For len 20: blocks 1, rest 4, whole 16; the 4 bytes are zero-padded into a second block and
    // *act_len is 32. A len that is a multiple of 16 gets no extra block.
    int blocks = len / AES_BLOCK_SIZE, rest = len % AES_BLOCK_SIZE;
    size_t whole = (size_t)blocks * AES_BLOCK_SIZE;
    unsigned char work_iv[AES_BLOCK_SIZE];
    if (iv) {
        // mbed TLS advances the IV it is given: the caller's stays as it was.
        memcpy(work_iv, iv, sizeof work_iv);
        if (whole && mbedtls_aes_crypt_cbc(&k.ctx, MBEDTLS_AES_ENCRYPT, whole, work_iv, in, out) != 0)
            return -1;
    } else {
        for (size_t off = 0; off < whole; off += AES_BLOCK_SIZE)
            if (mbedtls_aes_crypt_ecb(&k.ctx, MBEDTLS_AES_ENCRYPT, in + off, out + off) != 0)
                return -1;
    }
    if (rest > 0) {
        unsigned char last[AES_BLOCK_SIZE] = {0};
        memcpy(last, in + whole, (size_t)rest);
        // CBC chains the tail after the whole blocks, since work_iv then holds the last ciphertext
        // block, or the caller's IV when len is below 16.
        int rc = iv ? mbedtls_aes_crypt_cbc(&k.ctx, MBEDTLS_AES_ENCRYPT, AES_BLOCK_SIZE, work_iv, last, out + whole)
                    : mbedtls_aes_crypt_ecb(&k.ctx, MBEDTLS_AES_ENCRYPT, last, out + whole);
        if (rc != 0)
            return -1;
        blocks++;
    }
    *act_len = blocks * AES_BLOCK_SIZE;
    return 0;
}

int aes_decrypt_common(const unsigned char *in, int len, const unsigned char *key, const unsigned char *iv,
                       unsigned char *out)
{
    // Only whole blocks decrypt; the pad zeros from encryption remain at the end of out.
    if (len < 0 || len % AES_BLOCK_SIZE != 0)
        return -1;
    if ((len > 0 && (!in || !out)) || !key)
        return -1;
    aes_key k;
    if (mbedtls_aes_setkey_dec(&k.ctx, key, 128) != 0)
        return -1;
    if (iv) {
        unsigned char work_iv[AES_BLOCK_SIZE];
        memcpy(work_iv, iv, sizeof work_iv);
        // The IV is copied so that the caller's stays unchanged; a len of 0 makes no library call
        // and succeeds.
        if (len && mbedtls_aes_crypt_cbc(&k.ctx, MBEDTLS_AES_DECRYPT, (size_t)len, work_iv, in, out) != 0)
            return -1;
        return 0;
    }
    // Through a scratch block, so that out may be in.
    unsigned char block[AES_BLOCK_SIZE];
    for (size_t off = 0; off < (size_t)len; off += AES_BLOCK_SIZE) {
        if (mbedtls_aes_crypt_ecb(&k.ctx, MBEDTLS_AES_DECRYPT, in + off, block) != 0)
            return -1;
        memcpy(out + off, block, AES_BLOCK_SIZE);
    }
    return 0;
}

int aes_gcm_common(int mode, const unsigned char *key, int key_len, const unsigned char *in, int in_len,
                   const unsigned char *iv, int iv_len, const unsigned char *add, int add_len, unsigned char *tag,
                   int tag_len, unsigned char *out)
{
    // key_len is only bounded here; mbedtls_gcm_setkey fails for any length but 16, 24 or 32
    // bytes.
    if (!key || key_len < 0 || key_len > 32 || in_len < 0 || iv_len < 1 || !iv || add_len < 0 || !tag ||
        tag_len < 4 || tag_len > 16)
        return -1;
    if ((in_len > 0 && (!in || !out)) || (add_len > 0 && !add))
        return -1;
    // Gives the library a valid address for a null add or in whose length is 0.
    static const unsigned char none[1] = {0};
    mbedtls_gcm_context ctx;
    mbedtls_gcm_init(&ctx);
    int rc = mbedtls_gcm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, key, (unsigned)key_len * 8);
    if (rc == 0)
        rc = mbedtls_gcm_crypt_and_tag(&ctx, mode ? MBEDTLS_GCM_ENCRYPT : MBEDTLS_GCM_DECRYPT, (size_t)in_len,
                                       iv, (size_t)iv_len, add ? add : none, (size_t)add_len, in ? in : none,
                                       out, (size_t)tag_len, tag);
    // Freed after either library call, so a setkey failure and a crypt failure both release the
    // context; rc carries whichever step failed first.
    mbedtls_gcm_free(&ctx);
    return rc == 0 ? 0 : -1;
}

// Inflates a complete zlib stream that uses all of in into out: the count, or -1.
int inflate_buffer(const unsigned char *in, int len, unsigned char *out, size_t max_len)
{
    // Zeroing the stream leaves zalloc and zfree null, so zlib uses its default allocator.
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK)
        return -1;
    zs.next_in = const_cast<Bytef *>(in);
    zs.avail_in = (uInt)len;
    zs.next_out = out;
    zs.avail_out = (uInt)max_len;
    // A single Z_FINISH pass: it reaches Z_STREAM_END only when out has room for the whole
    // content.
    int rc = inflate(&zs, Z_FINISH);
    uLong produced = zs.total_out;
    // Input left over after the stream's end also fails the call, so trailing bytes are not
    // accepted.
    bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!whole || produced > INT_MAX)
        return -1;
    return (int)produced;
}

}  // namespace

extern "C" int myaes_pkt_encrypt(const unsigned char *in, int len, const unsigned char *key, unsigned char *out,
                                 int *act_len)
{
    return aes_encrypt_common(in, len, key, nullptr, out, act_len);
}

extern "C" int myaes_pkt_decrypt(const unsigned char *in, int len, const unsigned char *key, unsigned char *out)
{
    return aes_decrypt_common(in, len, key, nullptr, out);
}

extern "C" int myaes_cbc_pkt_encrypt(const unsigned char *in, int len, const unsigned char *key,
                                     const unsigned char *iv, unsigned char *out, int *act_len)
{
    if (!iv)
        return -1;
    return aes_encrypt_common(in, len, key, iv, out, act_len);
}

extern "C" int myaes_cbc_pkt_decrypt(const unsigned char *in, int len, const unsigned char *key,
                                     const unsigned char *iv, unsigned char *out)
{
    if (!iv)
        return -1;
    return aes_decrypt_common(in, len, key, iv, out);
}

extern "C" int myaes_gcm_pkt_encrypt(const unsigned char *key, int key_len, const unsigned char *in, int in_len,
                                     const unsigned char *iv, int iv_len, const unsigned char *add, int add_len,
                                     unsigned char *tag, int tag_len, unsigned char *out)
{
    return aes_gcm_common(1, key, key_len, in, in_len, iv, iv_len, add, add_len, tag, tag_len, out);
}

extern "C" int myaes_gcm_pkt_decrypt(const unsigned char *key, int key_len, const unsigned char *in, int in_len,
                                     const unsigned char *iv, int iv_len, const unsigned char *add, int add_len,
                                     unsigned char *tag, int tag_len, unsigned char *out)
{
    return aes_gcm_common(0, key, key_len, in, in_len, iv, iv_len, add, add_len, tag, tag_len, out);
}

extern "C" int comm_pkt_deflate(const unsigned char *in, int len, unsigned char *out, int max_len)
{
    // A zero length needs no buffer; none then stands in for it.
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
    // Z_STREAM_END with every input byte consumed is the only success; when out is too small
    // deflate stops short and the call gives -1.
    int rc = deflate(&zs, Z_FINISH);
    bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    // The bytes written, taken from the room left: for max_len 100 with 37 left over the stream is
    // 63 bytes.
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
    // For unzip_len 100 the buffer is 101 bytes: content of 101 bytes still fits, while content of
    // 102 cannot reach the stream's end and fails.
    size_t size = (size_t)unzip_len + 1;
    unsigned char *buf = (unsigned char *)malloc(size);
    if (!buf)
        return -1;
    static const unsigned char none[1] = {0};
    int n = inflate_buffer(in ? in : none, len, buf, size);
    // Empty content also counts as failure; the buffer is freed so that *out stays untouched.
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
    // A window of 31 (15 plus 16) makes zlib accept only a gzip header and trailer.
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
        // realloc leaves the added part undefined, so it is zeroed from have onwards to match the
        // calloc case.
        if (buf)
            memset(grown + have, 0, (size_t)size - have);
        buf = grown;
        zs.next_out = buf + have;
        zs.avail_out = (uInt)((size_t)size - have);
        int rc = inflate(&zs, Z_FINISH);
        size_t room = zs.avail_out;
        have = (size_t)size - room;
        // The first member ends the call and any bytes after it are left unread. The caller owns
        // buf from here, and clearing the local pointer keeps the free below from releasing it.
        if (rc == Z_STREAM_END) {
            *out = buf;
            buf = nullptr;
            result = (int)have;
            break;
        }
        // Any code but Z_BUF_ERROR, such as a bad header or checksum, gives -4. Z_BUF_ERROR means
        // no progress was possible: with a bound, or with room still free because the input ran
        // out, that is -3, so only a full unbounded buffer goes round again.
        if (rc != Z_BUF_ERROR) {
            result = -4;
            break;
        }
        // Room left over means the input ended before the stream did.
        if (gunzip_len > 0 || room > 0) {
            result = -3;
            break;
        }
        // Growth stops at INT_MAX, so the count returned always fits an int.
        size += len;
        if (size > INT_MAX) {
            result = -1;
            break;
        }
    }
    // On success buf is already NULL, so the free only releases a buffer left by a failed pass.
    inflateEnd(&zs);
    free(buf);
    return result;
}

extern "C" void myhash_md5(const unsigned char *in, int len, unsigned char *md5)
{
    static const unsigned char none[1] = {0};
    // A null in with len 0 digests the empty input through none; md5 receives 16 bytes.
    if (len < 0 || !md5)
        return;
    mbedtls_md5_ret(in ? in : none, (size_t)len, md5);
}

extern "C" void myhash_md5sum(const char *filepath, unsigned char *md5)
{
    if (!filepath || !md5)
        return;
    // O_CLOEXEC keeps the descriptor out of any program started while the file is open.
    int fd = open(filepath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    mbedtls_md5_context ctx;
    mbedtls_md5_init(&ctx);
    if (mbedtls_md5_starts_ret(&ctx) == 0) {
        unsigned char piece[512];
        bool ok = true;
        ssize_t n;
        // A read error ends the file like its end does: the digest covers what was read.
        while (ok && (n = read(fd, piece, sizeof piece)) > 0)
            ok = mbedtls_md5_update_ret(&ctx, piece, (size_t)n) == 0;
        unsigned char sum[MYHASH_MD5_LEN];
        // md5 is written only when every update and the final step succeed; otherwise it keeps its
        // old content.
        if (ok && mbedtls_md5_finish_ret(&ctx, sum) == 0)
            memcpy(md5, sum, sizeof sum);
    }
    mbedtls_md5_free(&ctx);
    close(fd);
}

extern "C" int myhash_sha1(const unsigned char *in, int in_len, unsigned char *out)
{
    static const unsigned char none[1] = {0};
    if (in_len < 0 || !out)
        return -1;
    return mbedtls_sha1_ret(in ? in : none, (size_t)in_len, out) == 0 ? 0 : -1;
}

namespace {

// Our own list: the library knows more digests than the ones scripts may name.
const mbedtls_md_info_t *md_lookup(const char *md_name)
{
    // The match is exact and case-sensitive, with "SHA" as a second name for SHA-1; a digest the
    // library was built without gives NULL from mbedtls_md_info_from_type and so fails the same
    // way as an unknown name.
    static const struct {
        const char *name;
        mbedtls_md_type_t type;
    } digests[] = {
        {"MD5", MBEDTLS_MD_MD5},       {"SHA1", MBEDTLS_MD_SHA1},     {"SHA", MBEDTLS_MD_SHA1},
        {"SHA224", MBEDTLS_MD_SHA224}, {"SHA256", MBEDTLS_MD_SHA256},
    };
    if (!md_name)
        return nullptr;
    for (const auto &d : digests)
        if (strcmp(d.name, md_name) == 0)
            return mbedtls_md_info_from_type(d.type);
    return nullptr;
}

// Lets a null pointer stand for empty input, since the library calls are given an address even
// when the length is 0.
const unsigned char *or_empty(const unsigned char *p)
{
    static const unsigned char none[1] = {0};
    return p ? p : none;
}

}  // namespace

namespace {

// HMAC and HKDF-Extract have the same shape (digest, key or salt, input) and both hand out a fresh,
// zeroed digest-size buffer: one body, the library call as the difference.
using md_keyed_fn = int (*)(const mbedtls_md_info_t *, const unsigned char *, size_t, const unsigned char *, size_t,
                            unsigned char *);

int md_keyed_alloc(const char *md_name, md_keyed_fn fn, const unsigned char *key, int key_len,
                   const unsigned char *in, int in_len, unsigned char **out, int *out_len)
{
    const mbedtls_md_info_t *md = md_lookup(md_name);
    if (!md || key_len < 0 || in_len < 0 || !out || !out_len)
        return -1;
    // The buffer has the digest's size: 16 bytes for MD5, 20 for SHA1, 28 for SHA224 and 32 for
    // SHA256; on failure it is freed and *out and *out_len stay untouched.
    int size = mbedtls_md_get_size(md);
    unsigned char *buf = (unsigned char *)calloc(1, (size_t)size);
    if (!buf)
        return -1;
    if (fn(md, or_empty(key), (size_t)key_len, or_empty(in), (size_t)in_len, buf) != 0) {
        free(buf);
        return -1;
    }
    *out = buf;
    *out_len = size;
    return 0;
}

}  // namespace

extern "C" int myhash_hmac(const char *md_name, const unsigned char *key, int key_len, const unsigned char *in,
                           int in_len, unsigned char **out, int *out_len)
{
    return md_keyed_alloc(md_name, mbedtls_md_hmac, key, key_len, in, in_len, out, out_len);
}

extern "C" int myhkdf_extract(const char *md_name, const unsigned char *salt, int salt_len,
                              const unsigned char *ikm, int ikm_len, unsigned char **prk, int *prk_len)
{
    // HKDF-Extract is an HMAC keyed with the salt over ikm, which is why the body shared with
    // myhash_hmac fits it.
    return md_keyed_alloc(md_name, mbedtls_hkdf_extract, salt, salt_len, ikm, ikm_len, prk, prk_len);
}

extern "C" int myhkdf_expand(const char *md_name, const unsigned char *prk, int prk_len,
                             const unsigned char *info, int info_len, unsigned char *okm, int okm_len)
{
    const mbedtls_md_info_t *md = md_lookup(md_name);
    // okm is the caller's buffer of okm_len bytes; mbedtls_hkdf_expand fails a length above 255
    // times the digest size.
    if (!md || prk_len < 0 || info_len < 0 || okm_len < 0 || (okm_len > 0 && !okm))
        return -1;
    return mbedtls_hkdf_expand(md, or_empty(prk), (size_t)prk_len, or_empty(info), (size_t)info_len, okm,
                               (size_t)okm_len) == 0
               ? 0
               : -1;
}

extern "C" int myhkdf(const char *md_name, const unsigned char *salt, int salt_len, const unsigned char *ikm,
                      int ikm_len, const unsigned char *info, int info_len, unsigned char *okm, int okm_len)
{
    const mbedtls_md_info_t *md = md_lookup(md_name);
    if (!md || salt_len < 0 || ikm_len < 0 || info_len < 0 || okm_len < 0 || (okm_len > 0 && !okm))
        return -1;
    // Extract and expand in one call, so the caller never handles the intermediate key.
    return mbedtls_hkdf(md, or_empty(salt), (size_t)salt_len, or_empty(ikm), (size_t)ikm_len, or_empty(info),
                        (size_t)info_len, okm, (size_t)okm_len) == 0
               ? 0
               : -1;
}

namespace {

// The standard alphabet of 64 characters: index i holds the character for the six-bit value i.
const char base64chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The reverse table is built at compile time: nothing to fill, so any thread may decode at any time.
constexpr std::array<unsigned char, 256> make_decoding_table()
{
    // t{} starts all 256 entries at 0; the loop then sets each alphabet character's entry to its
    // index.
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 64; i++)
        t[(unsigned char)base64chars[i]] = (unsigned char)i;
    return t;
}
constexpr std::array<unsigned char, 256> decoding_table = make_decoding_table();

int64_t mybase64_decoded_size(int raw_size, char last_char, char penultimate_char)
{
    // Every 4 characters carry 3 bytes, less one per '=' in the last two places: 8 characters
    // ending in two '=' give 6 - 2 = 4 bytes.
    int64_t n = (int64_t)raw_size / 4 * 3;
    if (last_char == '=')
        n--;
    if (penultimate_char == '=')
        n--;
    return n;
}

}  // namespace

extern "C" int mybase64_encoded_size(int raw_size)
{
    if (raw_size < 0)
        return -1;
    // Widened to 64 bits so that raw_size + 2 cannot overflow near INT_MAX; 5 bytes give (5 + 2) /
    // 3 * 4 = 8 characters.
    int64_t n = ((int64_t)raw_size + 2) / 3 * 4;
    return n > INT_MAX ? -1 : (int)n;
}

extern "C" int mybase64_encode(const unsigned char *in, int in_len, char *out, int out_max_len)
{
    // Empty input fails here, although its encoded size is 0.
    if (!in || !out || in_len < 1)
        return -1;
    int n = mybase64_encoded_size(in_len);
    if (n < 0 || n > out_max_len)
        return -1;
    int o = 0;
    // The last group is filled out with zero bytes, whose six-bit values are then replaced by '='
    // below.
    for (int i = 0; i < in_len; i += 3) {
        uint32_t b0 = in[i];
        uint32_t b1 = i + 1 < in_len ? in[i + 1] : 0;
        uint32_t b2 = i + 2 < in_len ? in[i + 2] : 0;
        uint32_t v = b0 << 16 | b1 << 8 | b2;
        out[o++] = base64chars[(v >> 18) & 63];
        out[o++] = base64chars[(v >> 12) & 63];
        out[o++] = base64chars[(v >> 6) & 63];
        out[o++] = base64chars[v & 63];
    }
    // For in_len 4 the size is 8 and 4 % 3 is 1, so out[6] and out[7] become '='; a remainder of 2
    // pads only out[7].
    if (in_len % 3 == 1)
        out[n - 2] = '=';
    if (in_len % 3 != 0)
        out[n - 1] = '=';
    return n;
}

extern "C" int mybase64_decoded_safe_size(int raw_size)
{
    // An upper bound that ignores padding: 8 characters give 6, though two '=' leave only 4.
    return raw_size < 0 ? -1 : raw_size / 4 * 3;
}

extern "C" int mybase64_decode(const char *in, int in_len, unsigned char *out, int out_max_len)
{
    if (!in || !out || in_len < 1 || in_len % 4 != 0)
        return -1;
    // in_len is at least 4 here, so both indexes exist.
    int64_t n = mybase64_decoded_size(in_len, in[in_len - 1], in[in_len - 2]);
    // Compared with the exact size, so a buffer of exactly that many bytes is enough.
    if (n > out_max_len)
        return -1;
    int64_t o = 0;
    for (int i = 0; i < in_len; i += 4) {
        uint32_t v = 0;
        for (int j = 0; j < 4; j++) {
            unsigned char c = (unsigned char)in[i + j];
            // '=' adds six zero bits; four characters build one 24-bit group.
            v = v << 6 | (c == '=' ? 0 : decoding_table[c]);
        }
        // Bytes go out high first, and o < n keeps the bytes that stand for padding from being
        // written.
        for (int shift = 16; shift >= 0; shift -= 8)
            if (o < n)
                out[o++] = (unsigned char)(v >> shift);
    }
    // n fits an int, being at most in_len / 4 * 3.
    return (int)n;
}
