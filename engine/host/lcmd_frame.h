/* Frames of the local command socket and the budgeted waits under them.
 * A frame is a 4-byte length in host byte order followed by that many text bytes.
 * Every wait of one exchange spends from one time budget (a struct timeval that
 * holds what is left); sockets may be blocking or not. */
#ifndef LCMD_FRAME_H
#define LCMD_FRAME_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

#define LCMD_FRAME_HDR_LEN 4
/* Largest text a frame may announce when we send it: what the length word holds. */
#define LCMD_FRAME_MAX_SEND 0xffffffffull
/* Largest text we accept: peers count the length in signed 32 bits. */
#define LCMD_FRAME_MAX_RECV 0x7fffffffull

enum lcmd_io_result {
    LCMD_IO_DONE = 0,  /* every byte moved */
    LCMD_IO_CLOSED,    /* the peer closed before the count was reached */
    LCMD_IO_SYSERR,    /* send or recv failed; detail is the errno value */
    LCMD_IO_NOT_READY, /* the readiness wait ended without readiness; detail is its result, 0 or -1 */
    LCMD_IO_NOMEM,     /* no memory for the frame */
    LCMD_IO_TOOLONG,   /* the text does not fit the length word, or a length word beyond what we accept */
};

/* Monotonic clock in microseconds, and the budget less the time passed since `since`
 * (never below zero). */
int64_t lcmd_now_us(void);
void lcmd_budget_spend(struct timeval *ptv, int64_t since);

/* Waits until sock is readable (is_read) or writable. With a budget, waits at most what
 * is left and writes the rest back; NULL waits without limit.
 * 1 ready (or the socket reports an error or hang-up), 0 budget spent, -1 the wait failed. */
int local_sock_wait(int sock, int is_read, struct timeval *ptv);

/* Moves exactly len bytes. A would-block leads to a wait from the budget. Never raises SIGPIPE. */
enum lcmd_io_result lcmd_send_all(int sock, const void *buf, size_t len, struct timeval *ptv, int *detail);
enum lcmd_io_result lcmd_recv_all(int sock, void *buf, size_t len, struct timeval *ptv, int *detail);

/* Sends text as one frame from one buffer of len + 4 bytes. */
enum lcmd_io_result lcmd_frame_send(int sock, const char *text, size_t len, struct timeval *ptv, int *detail);

/* Reads a length word; LCMD_IO_TOOLONG (detail untouched, *len set) above LCMD_FRAME_MAX_RECV. */
enum lcmd_io_result lcmd_frame_recv_len(int sock, size_t *len, struct timeval *ptv, int *detail);

#ifdef __cplusplus
}

/* One whole frame into a string, for servers and tools; never throws. */
enum lcmd_io_result lcmd_frame_recv(int sock, std::string &text, struct timeval *ptv, int *detail);
#endif

#endif
