// MD5, SHA-1, HMAC, HKDF and Base64 over mbed TLS; see app_crypto_zlib.h.
#include "app_crypto_zlib.h"

#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>

// A negative length or a null output returns without writing anything. A null input is replaced by
// a one-byte placeholder, so the library never receives a null pointer; with length zero this
// gives the digest of empty input.
extern "C" void myhash_md5(const unsigned char *in, int len, unsigned char *md5)
{
    static const unsigned char none[1] = {0};
    if (len < 0 || !md5)
        return;
    mbedtls_md5_ret(in ? in : none, static_cast<size_t>(len), md5);
}

// Any failure leaves md5 exactly as it was. That includes a path that cannot be opened, a type
// other than a plain file or directory, and a library error, so a caller can only detect failure
// by filling md5 beforehand.
extern "C" void myhash_md5sum(const char *filepath, unsigned char *md5)
{
    if (!filepath || !md5)
        return;
    // Opened without blocking and typed on the descriptor: a FIFO or a device (/dev/zero) is a
    // file that cannot be read, at once. A directory reads as empty input.
    int fd = open(filepath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) < 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        close(fd);
        return;
    }
    mbedtls_md5_context ctx;
    mbedtls_md5_init(&ctx);
    if (mbedtls_md5_starts_ret(&ctx) == 0) {
        unsigned char piece[512];
        bool ok = true;
        ssize_t n;
        // A read error ends the file like its end does: the digest covers what was read.
        while (ok && (n = read(fd, piece, sizeof piece)) > 0)
            ok = mbedtls_md5_update_ret(&ctx, piece, static_cast<size_t>(n)) == 0;
        // The digest is built in a local buffer and copied out only after finish succeeds, so a
        // failed update or finish never leaves a partial digest in md5.
        unsigned char sum[MYHASH_MD5_LEN];
        if (ok && mbedtls_md5_finish_ret(&ctx, sum) == 0)
            memcpy(md5, sum, sizeof sum);
    }
    mbedtls_md5_free(&ctx);
    close(fd);
}

// Returns 0 and writes the 20-byte SHA-1 digest to out. Returns -1 on a negative length, a null
// output or a library error.
extern "C" int myhash_sha1(const unsigned char *in, int in_len, unsigned char *out)
{
    static const unsigned char none[1] = {0};
    if (in_len < 0 || !out)
        return -1;
    return mbedtls_sha1_ret(in ? in : none, static_cast<size_t>(in_len), out) == 0 ? 0 : -1;
}

namespace {

// Our own list: the library knows more digests than the ones scripts may name.
const mbedtls_md_info_t *md_lookup(const char *md_name)
{
    // Names are matched case-sensitively with strcmp, so "sha256" is not found and every caller
    // returns -1. "SHA" is a second name for SHA-1.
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

// A shared placeholder address for null buffers, so that a null pointer with length zero still
// reaches mbed TLS as a valid address.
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

// On success *out owns a calloc'd buffer of exactly the digest size, which the caller must free.
// For example, that is 32 bytes for SHA256 and 20 for SHA1. On any failure the buffer is freed or
// never allocated, and *out and *out_len are left untouched.
int md_keyed_alloc(const char *md_name, md_keyed_fn fn, const unsigned char *key, int key_len, const unsigned char *in,
                   int in_len, unsigned char **out, int *out_len)
{
    const mbedtls_md_info_t *md = md_lookup(md_name);
    if (!md || key_len < 0 || in_len < 0 || !out || !out_len)
        return -1;
    int size = mbedtls_md_get_size(md);
    unsigned char *buf = static_cast<unsigned char *>(calloc(1, static_cast<size_t>(size)));
    if (!buf)
        return -1;
    if (fn(md, or_empty(key), static_cast<size_t>(key_len), or_empty(in), static_cast<size_t>(in_len), buf) != 0) {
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

extern "C" int myhkdf_extract(const char *md_name, const unsigned char *salt, int salt_len, const unsigned char *ikm,
                              int ikm_len, unsigned char **prk, int *prk_len)
{
    return md_keyed_alloc(md_name, mbedtls_hkdf_extract, salt, salt_len, ikm, ikm_len, prk, prk_len);
}

// okm may be null only when okm_len is 0. HKDF limits the output to 255 digest lengths, which is
// 8160 bytes for SHA256. mbed TLS reports a longer request as an error, which becomes -1.
extern "C" int myhkdf_expand(const char *md_name, const unsigned char *prk, int prk_len, const unsigned char *info,
                             int info_len, unsigned char *okm, int okm_len)
{
    const mbedtls_md_info_t *md = md_lookup(md_name);
    if (!md || prk_len < 0 || info_len < 0 || okm_len < 0 || (okm_len > 0 && !okm))
        return -1;
    return mbedtls_hkdf_expand(md, or_empty(prk), static_cast<size_t>(prk_len), or_empty(info),
                               static_cast<size_t>(info_len), okm, static_cast<size_t>(okm_len)) == 0
               ? 0
               : -1;
}

// Runs extract and expand in one call, so the intermediate key is never handed to the caller. The
// argument rules are those of myhkdf_extract and myhkdf_expand together.
extern "C" int myhkdf(const char *md_name, const unsigned char *salt, int salt_len, const unsigned char *ikm,
                      int ikm_len, const unsigned char *info, int info_len, unsigned char *okm, int okm_len)
{
    const mbedtls_md_info_t *md = md_lookup(md_name);
    if (!md || salt_len < 0 || ikm_len < 0 || info_len < 0 || okm_len < 0 || (okm_len > 0 && !okm))
        return -1;
    return mbedtls_hkdf(md, or_empty(salt), static_cast<size_t>(salt_len), or_empty(ikm), static_cast<size_t>(ikm_len),
                        or_empty(info), static_cast<size_t>(info_len), okm, static_cast<size_t>(okm_len)) == 0
               ? 0
               : -1;
}

namespace {

constexpr char base64chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The reverse table is built at compile time: nothing to fill, so any thread may decode at any time.
constexpr std::array<unsigned char, 256> make_decoding_table()
{
    // Bytes outside the alphabet, '=' included, keep the zero from the initialiser. Decoding
    // therefore reads them as value 0, the same as 'A'.
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 64; i++)
        t[static_cast<unsigned char>(base64chars[i])] = static_cast<unsigned char>(i);
    return t;
}
constexpr std::array<unsigned char, 256> decoding_table = make_decoding_table();

// Each full group of four characters gives three bytes, and each trailing '=' removes one. For
// example, 8 characters ending in "==" give 8/4*3 - 2 = 4 bytes.
int64_t mybase64_decoded_size(int raw_size, char last_char, char penultimate_char)
{
    int64_t n = static_cast<int64_t>(raw_size) / 4 * 3;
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
    // Each started group of three bytes becomes four characters, with no NUL counted. For example,
    // 4 bytes give (4+2)/3*4 = 8. The sum is done in 64 bits so that sizes near INT_MAX do not
    // overflow before the INT_MAX check.
    int64_t n = (static_cast<int64_t>(raw_size) + 2) / 3 * 4;
    return n > INT_MAX ? -1 : static_cast<int>(n);
}

// Empty input returns -1. On success the return value is the number of characters written, and the
// output is not NUL-terminated.
extern "C" int mybase64_encode(const unsigned char *in, int in_len, char *out, int out_max_len)
{
    if (!in || !out || in_len < 1)
        return -1;
    int n = mybase64_encoded_size(in_len);
    if (n < 0 || n > out_max_len)
        return -1;
    int o = 0;
    for (int i = 0; i < in_len; i += 3) {
        uint32_t b0 = in[i];
        // Bytes past the end of the input count as zero, so the last group is always emitted as
        // four characters. The padding below then overwrites the ones that carry no data.
        uint32_t b1 = i + 1 < in_len ? in[i + 1] : 0;
        uint32_t b2 = i + 2 < in_len ? in[i + 2] : 0;
        uint32_t v = b0 << 16 | b1 << 8 | b2;
        out[o++] = base64chars[(v >> 18) & 63];
        out[o++] = base64chars[(v >> 12) & 63];
        out[o++] = base64chars[(v >> 6) & 63];
        out[o++] = base64chars[v & 63];
    }
    // With 4 input bytes, n is 8 and 4 % 3 is 1, so out[6] and out[7] become '='. With 5 input
    // bytes only out[7] does.
    if (in_len % 3 == 1)
        out[n - 2] = '=';
    if (in_len % 3 != 0)
        out[n - 1] = '=';
    return n;
}

// An upper bound that ignores padding, and so never less than what mybase64_decode needs. For
// example, 8 characters give 6 even when the text ends in "==".
extern "C" int mybase64_decoded_safe_size(int raw_size) { return raw_size < 0 ? -1 : raw_size / 4 * 3; }

extern "C" int mybase64_decode(const char *in, int in_len, unsigned char *out, int out_max_len)
{
    // Only whole groups of four characters are accepted. Because of this, in[in_len - 2] is always
    // in range.
    if (!in || !out || in_len < 1 || in_len % 4 != 0)
        return -1;
    int64_t n = mybase64_decoded_size(in_len, in[in_len - 1], in[in_len - 2]);
    if (n > out_max_len)
        return -1;
    int64_t o = 0;
    for (int i = 0; i < in_len; i += 4) {
        uint32_t v = 0;
        for (int j = 0; j < 4; j++) {
            unsigned char c = static_cast<unsigned char>(in[i + j]);
            v = v << 6 | (c == '=' ? 0 : decoding_table[c]);
        }
        // The o < n check drops the zero bytes that the padding characters produce in the final
        // group.
        for (int shift = 16; shift >= 0; shift -= 8)
            if (o < n)
                out[o++] = static_cast<unsigned char>(v >> shift);
    }
    return static_cast<int>(n);
}
