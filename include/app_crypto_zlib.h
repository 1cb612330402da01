/* One-shot AES, GCM, zlib, digest, HMAC, HKDF and Base64 helpers over mbed TLS and zlib.
 * They keep no state between calls and never log; lengths are int byte counts and a negative one fails.
 * The inflaters and myhash_hmac / myhkdf_extract hand out malloc'd buffers that the caller frees;
 * everything else writes into buffers that the caller supplies. */
#ifndef APP_CRYPTO_ZLIB_H
#define APP_CRYPTO_ZLIB_H

#ifdef __cplusplus
extern "C" {
#endif

#define AES_BLOCK_SIZE 16
#define MYHASH_MD5_LEN 16
#define MYHASH_SHA1_LEN 20

/* AES-128 with zero padding: key is 16 bytes, iv 16 bytes (only read). Encryption output is len rounded
 * up to a multiple of 16, stored through act_len; decryption needs len a multiple of 16. 0 or -1. */
int myaes_pkt_encrypt(const unsigned char *in, int len, const unsigned char *key, unsigned char *out, int *act_len);
int myaes_pkt_decrypt(const unsigned char *in, int len, const unsigned char *key, unsigned char *out);
int myaes_cbc_pkt_encrypt(const unsigned char *in, int len, const unsigned char *key, const unsigned char *iv,
                          unsigned char *out, int *act_len);
int myaes_cbc_pkt_decrypt(const unsigned char *in, int len, const unsigned char *key, const unsigned char *iv,
                          unsigned char *out);

/* AES-GCM with a 16, 24 or 32-byte key, a non-empty iv and a tag of 4 to 16 bytes. Decryption writes the
 * tag computed over the ciphertext and never compares it: that is the caller's business. 0 or -1. */
int myaes_gcm_pkt_encrypt(const unsigned char *key, int key_len, const unsigned char *in, int in_len,
                          const unsigned char *iv, int iv_len, const unsigned char *add, int add_len,
                          unsigned char *tag, int tag_len, unsigned char *out);
int myaes_gcm_pkt_decrypt(const unsigned char *key, int key_len, const unsigned char *in, int in_len,
                          const unsigned char *iv, int iv_len, const unsigned char *add, int add_len,
                          unsigned char *tag, int tag_len, unsigned char *out);

/* zlib stream at level 9 into out of max_len bytes: the stream's length, or -1 (a text on stdout). */
int comm_pkt_deflate(const unsigned char *in, int len, unsigned char *out, int max_len);
/* A complete zlib stream using all of in, whose content has 1 to unzip_len + 1 bytes: the count, the
 * buffer through out; else -1 and *out untouched. */
int comm_pkt_inflate(const unsigned char *in, int len, unsigned char **out, int unzip_len);
/* The first gzip member of in. gunzip_len > 0 bounds the content to gunzip_len + 1 bytes; otherwise the
 * buffer grows as needed. The count (0 or more, buffer through out) or -1 (no memory), -2 (stream set-up),
 * -3 (content too long for the bound, or the input ended first), -4 (not gzip, corrupt). */
int comm_pkt_gunzip(const unsigned char *in, int len, unsigned char **out, int gunzip_len);

/* Digests. md5sum leaves md5 untouched when the file cannot be opened or the digest fails. */
void myhash_md5(const unsigned char *in, int len, unsigned char *md5);
void myhash_md5sum(const char *filepath, unsigned char *md5);
int myhash_sha1(const unsigned char *in, int in_len, unsigned char *out);

/* HMAC and HKDF take the digest by name: exactly "MD5", "SHA1", "SHA", "SHA224" or "SHA256". */
int myhash_hmac(const char *md_name, const unsigned char *key, int key_len, const unsigned char *in, int in_len,
                unsigned char **out, int *out_len);
int myhkdf_extract(const char *md_name, const unsigned char *salt, int salt_len, const unsigned char *ikm, int ikm_len,
                   unsigned char **prk, int *prk_len);
int myhkdf_expand(const char *md_name, const unsigned char *prk, int prk_len, const unsigned char *info, int info_len,
                  unsigned char *okm, int okm_len);
int myhkdf(const char *md_name, const unsigned char *salt, int salt_len, const unsigned char *ikm, int ikm_len,
           const unsigned char *info, int info_len, unsigned char *okm, int okm_len);

/* Base64 of RFC 4648 with padding, no line breaks, no terminator. The size helpers give -1 for a
 * negative size or a result that does not fit an int. */
int mybase64_encoded_size(int raw_size);
int mybase64_encode(const unsigned char *in, int in_len, char *out, int out_max_len);
int mybase64_decoded_safe_size(int raw_size);
int mybase64_decode(const char *in, int in_len, unsigned char *out, int out_max_len);

#ifdef __cplusplus
}
#endif

#endif
