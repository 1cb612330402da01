/* The protobuf wire format at its lowest level: varints, zigzag, little-endian fixed values, and a
 * growable byte buffer. Plain C-style code that never raises and never throws: readers return 0 on
 * truncated input, the buffer reports a failed allocation to its caller. */
#ifndef PB_WIRE_H
#define PB_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

enum pb_wiretype {
    PB_WT_VARINT = 0,
    PB_WT_64BIT = 1,
    PB_WT_BYTES = 2,
    PB_WT_GSTART = 3,
    PB_WT_GEND = 4,
    PB_WT_32BIT = 5,
};

/* The largest field number a tag can carry. */
#define PB_MAX_NUMBER ((1u << 29) - 1)
/* Groups nested deeper than this are not skipped (hostile input). */
#define PB_MAX_GROUP_DEPTH 64

/* Reads a varint of up to ten bytes at *p; advances *p. 0 when the input ends first or the varint is
 * longer than ten bytes. */
static inline int pb_read_varint(const uint8_t **p, const uint8_t *end, uint64_t *v)
{
    const uint8_t *q = *p;
    if (q < end && *q < 0x80) {
        *v = *q;
        *p = q + 1;
        return 1;
    }
    uint64_t r = 0;
    for (int shift = 0; shift < 70 && q < end; shift += 7) {
        uint8_t b = *q++;
        r |= (uint64_t)(b & 0x7f) << shift;
        if (!(b & 0x80)) {
            *v = r;
            *p = q;
            return 1;
        }
    }
    return 0;
}

static inline int pb_read_fixed32(const uint8_t **p, const uint8_t *end, uint32_t *v)
{
    if (end - *p < 4)
        return 0;
    const uint8_t *q = *p;
    *v = (uint32_t)q[0] | (uint32_t)q[1] << 8 | (uint32_t)q[2] << 16 | (uint32_t)q[3] << 24;
    *p = q + 4;
    return 1;
}

static inline int pb_read_fixed64(const uint8_t **p, const uint8_t *end, uint64_t *v)
{
    if (end - *p < 8)
        return 0;
    const uint8_t *q = *p;
    uint64_t r = 0;
    for (int i = 7; i >= 0; i--)
        r = r << 8 | q[i];
    *v = r;
    *p = q + 8;
    return 1;
}

/* A double (8 bytes) or a float (4 bytes), IEEE 754 in little-endian order. */
static inline int pb_read_real(const uint8_t **p, const uint8_t *end, int as_double, double *d)
{
    if (as_double) {
        uint64_t u;
        if (!pb_read_fixed64(p, end, &u))
            return 0;
        memcpy(d, &u, 8);
    } else {
        uint32_t u;
        float f;
        if (!pb_read_fixed32(p, end, &u))
            return 0;
        memcpy(&f, &u, 4);
        *d = f;
    }
    return 1;
}

/* Reads a length prefix and the bytes it covers: [*data, *data + *len) lies inside the input. */
static inline int pb_read_bytes(const uint8_t **p, const uint8_t *end, const uint8_t **data, size_t *len)
{
    uint64_t n;
    const uint8_t *q = *p;
    if (!pb_read_varint(&q, end, &n) || n > (uint64_t)(end - q))
        return 0;
    *data = q;
    *len = (size_t)n;
    *p = q + n;
    return 1;
}

/* Skips the value of a field whose tag was just read (a group up to its end tag). 0 when the value is
 * truncated, the wire type is not one, or groups nest too deep. */
static inline int pb_skip_value(const uint8_t **p, const uint8_t *end, uint32_t wiretype, uint64_t number)
{
    uint64_t v;
    const uint8_t *data;
    size_t len;
    switch (wiretype) {
    case PB_WT_VARINT: return pb_read_varint(p, end, &v);
    case PB_WT_64BIT: return pb_read_fixed64(p, end, &v);
    case PB_WT_32BIT:
        if (end - *p < 4)
            return 0;
        *p += 4;
        return 1;
    case PB_WT_BYTES: return pb_read_bytes(p, end, &data, &len);
    case PB_WT_GSTART: {
        /* The numbers of the open groups, innermost last: an end tag must close the innermost one. */
        uint64_t open[PB_MAX_GROUP_DEPTH];
        int depth = 0;
        open[depth++] = number;
        while (depth > 0) {
            uint64_t tag;
            if (!pb_read_varint(p, end, &tag))
                return 0;
            uint32_t wt = (uint32_t)(tag & 7);
            if (wt == PB_WT_GEND) {
                if ((tag >> 3) != open[--depth])
                    return 0;
            } else if (wt == PB_WT_GSTART) {
                if (depth == PB_MAX_GROUP_DEPTH)
                    return 0;
                open[depth++] = tag >> 3;
            } else if (!pb_skip_value(p, end, wt, tag >> 3)) {
                return 0;
            }
        }
        return 1;
    }
    default: return 0;
    }
}

static inline uint64_t pb_zigzag64(int64_t v) { return ((uint64_t)v << 1) ^ (uint64_t)(v >> 63); }
static inline uint32_t pb_zigzag32(int32_t v) { return ((uint32_t)v << 1) ^ (uint32_t)(v >> 31); }
static inline int64_t pb_unzigzag64(uint64_t v) { return (int64_t)(v >> 1) ^ -(int64_t)(v & 1); }
static inline int32_t pb_unzigzag32(uint32_t v) { return (int32_t)(v >> 1) ^ -(int32_t)(v & 1); }

static inline size_t pb_varint_size(uint64_t v)
{
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        n++;
    }
    return n;
}

/* A growable byte buffer owned by whoever holds it (a userdata whose __gc frees data). */
typedef struct {
    char *data;
    size_t len;
    size_t cap;
} pb_buf;

/* Room for extra more bytes; 0 when memory runs out (the buffer stays as it was). */
static inline int pb_buf_reserve(pb_buf *b, size_t extra)
{
    if (b->cap - b->len >= extra)
        return 1;
    if (extra > SIZE_MAX / 2 - b->len)
        return 0;
    size_t cap = b->cap ? b->cap : 64;
    while (cap - b->len < extra)
        cap *= 2;
    char *data = (char *)realloc(b->data, cap);
    if (!data)
        return 0;
    b->data = data;
    b->cap = cap;
    return 1;
}

/* Writers for a buffer that has room (pb_buf_reserve first). */
static inline void pb_put_varint(pb_buf *b, uint64_t v)
{
    uint8_t *q = (uint8_t *)b->data + b->len;
    while (v >= 0x80) {
        *q++ = (uint8_t)(v | 0x80);
        v >>= 7;
    }
    *q++ = (uint8_t)v;
    b->len = (size_t)((char *)q - b->data);
}

static inline void pb_put_fixed32(pb_buf *b, uint32_t v)
{
    uint8_t *q = (uint8_t *)b->data + b->len;
    q[0] = (uint8_t)v;
    q[1] = (uint8_t)(v >> 8);
    q[2] = (uint8_t)(v >> 16);
    q[3] = (uint8_t)(v >> 24);
    b->len += 4;
}

static inline void pb_put_fixed64(pb_buf *b, uint64_t v)
{
    pb_put_fixed32(b, (uint32_t)v);
    pb_put_fixed32(b, (uint32_t)(v >> 32));
}

static inline void pb_put_bytes(pb_buf *b, const void *s, size_t n)
{
    memcpy(b->data + b->len, s, n);
    b->len += n;
}

/* A double (8 bytes) or, cut to a float, 4 bytes: IEEE 754 in little-endian order. */
static inline void pb_put_real(pb_buf *b, double d, int as_double)
{
    if (as_double) {
        uint64_t u;
        memcpy(&u, &d, 8);
        pb_put_fixed64(b, u);
    } else {
        float f = (float)d;
        uint32_t u;
        memcpy(&u, &f, 4);
        pb_put_fixed32(b, u);
    }
}

/* After the bytes from start on were written, puts their length in front of them: the caller left one
 * byte free at start - 1 for it, and the bytes move when the length needs more (room for 9 more must be
 * reserved). */
static inline void pb_put_length_before(pb_buf *b, size_t start)
{
    size_t n = b->len - start;
    size_t size = pb_varint_size(n);
    if (size > 1) {
        memmove(b->data + start + size - 1, b->data + start, n);
        b->len += size - 1;
    }
    size_t keep = b->len;
    b->len = start - 1;
    pb_put_varint(b, n);
    b->len = keep;
}

#endif
