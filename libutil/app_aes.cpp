// AES-128 ECB and CBC with zero padding, and AES-GCM, over mbed TLS; see app_crypto_zlib.h.
#include "app_crypto_zlib.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>

namespace {

// Key schedules are wiped and released on every path.
struct aes_key {
    // The context is set up in the constructor and freed in the destructor, so every early return
    // of the functions below releases the key schedule; copying is deleted so that no two objects
    // free one context.
    mbedtls_aes_context ctx;
    aes_key() { mbedtls_aes_init(&ctx); }
    ~aes_key() { mbedtls_aes_free(&ctx); }
    aes_key(const aes_key &) = delete;
    aes_key &operator=(const aes_key &) = delete;
};

// The same for a GCM context.
struct gcm_key {
    // The same scope-bound lifetime for the GCM context used by aes_gcm_common.
    mbedtls_gcm_context ctx;
    gcm_key() { mbedtls_gcm_init(&ctx); }
    ~gcm_key() { mbedtls_gcm_free(&ctx); }
    gcm_key(const gcm_key &) = delete;
    gcm_key &operator=(const gcm_key &) = delete;
};

// ECB and CBC encryption share one body: whole blocks first, then the zero-padded tail in its own block.
int aes_encrypt_common(const unsigned char *in, int len, const unsigned char *key, const unsigned char *iv,
                       unsigned char *out, int *act_len)
{
    // A zero len needs neither in nor out, so encrypting nothing succeeds with *act_len 0.
    if (len < 0 || (len > 0 && (!in || !out)) || !key || !act_len)
        return -1;
    aes_key k;
    if (mbedtls_aes_setkey_enc(&k.ctx, key, 128) != 0)
        return -1;
    // For len 37: blocks 2, rest 5, whole 32; the 5 bytes go into a third, zero-filled block and
    // *act_len becomes 48, so out must hold len rounded up to 16. A len of 32 adds no block.
    int blocks = len / AES_BLOCK_SIZE, rest = len % AES_BLOCK_SIZE;
    size_t whole = static_cast<size_t>(blocks) * AES_BLOCK_SIZE;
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
        memcpy(last, in + whole, static_cast<size_t>(rest));
        // In CBC mode the tail continues the chain: work_iv holds the last ciphertext block of the
        // whole-block pass, or the caller's IV when len is below 16.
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
    // Ciphertext comes in whole blocks only; the zero padding added on encryption is not removed,
    // so out holds len bytes with the pad zeros at the end.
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
        // work_iv is a copy, so the caller's IV is left unchanged, as in encryption.
        if (len && mbedtls_aes_crypt_cbc(&k.ctx, MBEDTLS_AES_DECRYPT, static_cast<size_t>(len), work_iv, in, out) != 0)
            return -1;
        return 0;
    }
    // Separate buffers are written directly; overlapping ones through a scratch block, so that out may
    // be in (the extra copy per block costs a few percent of a large pass).
    size_t n = static_cast<size_t>(len);
    uintptr_t i = reinterpret_cast<uintptr_t>(in), o = reinterpret_cast<uintptr_t>(out);
    // Two ranges of n bytes overlap when each starts before the other ends; for in == out and n 32
    // both tests hold.
    bool overlap = n > 0 && i < o + n && o < i + n;
    unsigned char block[AES_BLOCK_SIZE];
    for (size_t off = 0; off < n; off += AES_BLOCK_SIZE) {
        if (mbedtls_aes_crypt_ecb(&k.ctx, MBEDTLS_AES_DECRYPT, in + off, overlap ? block : out + off) != 0)
            return -1;
        if (overlap)
            memcpy(out + off, block, AES_BLOCK_SIZE);
    }
    return 0;
}

int aes_gcm_common(int mode, const unsigned char *key, int key_len, const unsigned char *in, int in_len,
                   const unsigned char *iv, int iv_len, const unsigned char *add, int add_len, unsigned char *tag,
                   int tag_len, unsigned char *out)
{
    // key_len is only bounded here; mbedtls_gcm_setkey accepts just 16, 24 or 32 bytes (128, 192
    // or 256 bits) and fails the call for any other length.
    if (!key || key_len < 0 || key_len > 32 || in_len < 0 || iv_len < 1 || !iv || add_len < 0 || !tag || tag_len < 4 ||
        tag_len > 16)
        return -1;
    if ((in_len > 0 && (!in || !out)) || (add_len > 0 && !add))
        return -1;
    // Stands in for a null add or in when its length is 0, so the library always gets a valid
    // address.
    static const unsigned char none[1] = {0};
    gcm_key g;
    if (mbedtls_gcm_setkey(&g.ctx, MBEDTLS_CIPHER_ID_AES, key, static_cast<unsigned>(key_len) * 8) != 0)
        return -1;
    // mode 1 encrypts and 0 decrypts; in both directions tag_len bytes of computed tag are written
    // into tag.
    int rc =
        mbedtls_gcm_crypt_and_tag(&g.ctx, mode ? MBEDTLS_GCM_ENCRYPT : MBEDTLS_GCM_DECRYPT, static_cast<size_t>(in_len),
                                  iv, static_cast<size_t>(iv_len), add ? add : none, static_cast<size_t>(add_len),
                                  in ? in : none, out, static_cast<size_t>(tag_len), tag);
    return rc == 0 ? 0 : -1;
}

}  // namespace

// Passing no IV makes the shared body run ECB, block by block.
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
    // A null iv would select ECB in the shared body, so the CBC entry points refuse it here.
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
