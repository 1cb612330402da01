/* Packed script bundles: a 24-byte header, then AES-128-ECB over a zlib stream of the chunk. */
#ifndef LCMD_BUNDLE_H
#define LCMD_BUNDLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LCMD_HDR_MAGIC 0x20180412u
#define LCMD_HDR_LEN 24

typedef struct lcmd_file_hdr_t {
    uint32_t magic;     /* host order */
    uint32_t all_len;   /* host order */
    uint32_t zip_len;   /* host order */
    uint32_t lua_len;   /* host order */
    uint8_t version[4]; /* as in the file */
    uint8_t key[4];     /* as in the file */
} lcmd_file_hdr_t;

/* 1 and the header filled when content of size bytes is a packed bundle, else 0. */
int lcmd_bundle_test(const unsigned char *content, size_t size, lcmd_file_hdr_t *hdr);
/* The decoded chunk (heap, caller frees) and its length through newlen, or NULL. */
char *lcmd_zcat_buf(const lcmd_file_hdr_t *hdr, const unsigned char *buf, int len, int *newlen);

#ifdef __cplusplus
}
#endif

#endif
