// Frames of the local command socket: the length word, whole-count transfers and the budgeted wait.
#include "lcmd_frame.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <new>

// Monotonic time in microseconds, so changes of the wall clock cannot stretch or shrink a budget;
// 3 s and 250000000 ns give 3250000.
extern "C" int64_t lcmd_now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Takes the time elapsed since since off the budget in ptv and clamps it at zero: 1 s left and
// 300000 us gone leave 0 s 700000 us.
extern "C" void lcmd_budget_spend(struct timeval *ptv, int64_t since)
{
    int64_t left = static_cast<int64_t>(ptv->tv_sec) * 1000000 + ptv->tv_usec - (lcmd_now_us() - since);
    if (left < 0)
        left = 0;
    ptv->tv_sec = static_cast<time_t>(left / 1000000);
    ptv->tv_usec = (suseconds_t)(left % 1000000);
}

// Returns 1 when ready, 0 when the budget ran out and -1 on a poll error, EINTR included; a null
// ptv waits without limit and is left untouched.
extern "C" int local_sock_wait(int sock, int is_read, struct timeval *ptv)
{
    struct pollfd pfd = {sock, (short)(is_read ? POLLIN : POLLOUT), 0};
    if (!ptv)
        return poll(&pfd, 1, -1) > 0 ? 1 : -1;

    int64_t budget = static_cast<int64_t>(ptv->tv_sec) * 1000000 + ptv->tv_usec;
    // Round up so that a few microseconds left never turn into a busy zero-length wait.
    int64_t ms = budget > 0 ? (budget + 999) / 1000 : 0;
    int64_t start = lcmd_now_us();
    // A budget of 1500 us becomes 2 ms, a zero budget polls once without waiting, and longer
    // budgets are capped at 0x7fffffff ms.
    int n = poll(&pfd, 1, ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms));
    // A timeout zeroes the budget, so every later wait on the same ptv returns 0 at once.
    if (n == 0) {
        ptv->tv_sec = 0;
        ptv->tv_usec = 0;
    } else {
        lcmd_budget_spend(ptv, start);
    }
    if (n < 0)
        return -1;
    return n > 0 ? 1 : 0;
}

// One body for both directions: they differ in the call and in what a zero-byte result means.
static enum lcmd_io_result move_all(int sock, unsigned char *buf, size_t len, int is_read, struct timeval *ptv,
                                    int *detail)
{
    // Every wait draws on one ptv, so the budget bounds the whole transfer rather than each chunk.
    // detail gets the wait's 0 or -1 on NOT_READY, else errno, or EPIPE when send moved nothing.
    size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE to the
        // process.
        ssize_t n = is_read ? recv(sock, buf + done, len - done, 0) : send(sock, buf + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 && is_read)
            return LCMD_IO_CLOSED;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int w = local_sock_wait(sock, is_read, ptv);
            if (w != 1) {
                if (detail)
                    *detail = w;
                return LCMD_IO_NOT_READY;
            }
            continue;
        }
        if (detail)
            *detail = n < 0 ? errno : EPIPE;
        return LCMD_IO_SYSERR;
    }
    return LCMD_IO_DONE;
}

extern "C" enum lcmd_io_result lcmd_send_all(int sock, const void *buf, size_t len, struct timeval *ptv, int *detail)
{
    return move_all(sock, static_cast<unsigned char *>(const_cast<void *>(buf)), len, 0, ptv, detail);
}

extern "C" enum lcmd_io_result lcmd_recv_all(int sock, void *buf, size_t len, struct timeval *ptv, int *detail)
{
    return move_all(sock, static_cast<unsigned char *>(buf), len, 1, ptv, detail);
}

extern "C" enum lcmd_io_result lcmd_frame_send(int sock, const char *text, size_t len, struct timeval *ptv, int *detail)
{
    if (len > LCMD_FRAME_MAX_SEND)
        return LCMD_IO_TOOLONG;
    // Length word and text leave in one buffer, so a reader never sees a frame split by us.
    size_t all_len = len + LCMD_FRAME_HDR_LEN;
    unsigned char *frame = static_cast<unsigned char *>(malloc(all_len));
    if (!frame)
        return LCMD_IO_NOMEM;
    // The length word is in host byte order, so both ends must share it; an empty text sends the
    // word alone.
    uint32_t word = static_cast<uint32_t>(len);
    memcpy(frame, &word, LCMD_FRAME_HDR_LEN);
    if (len)
        memcpy(frame + LCMD_FRAME_HDR_LEN, text, len);
    enum lcmd_io_result r = lcmd_send_all(sock, frame, all_len, ptv, detail);
    free(frame);
    return r;
}

// *len is set even on TOOLONG, so the caller can log the size; the body stays unread in the
// socket.
extern "C" enum lcmd_io_result lcmd_frame_recv_len(int sock, size_t *len, struct timeval *ptv, int *detail)
{
    uint32_t word = 0;
    enum lcmd_io_result r = lcmd_recv_all(sock, &word, LCMD_FRAME_HDR_LEN, ptv, detail);
    if (r != LCMD_IO_DONE)
        return r;
    *len = word;
    return word > LCMD_FRAME_MAX_RECV ? LCMD_IO_TOOLONG : LCMD_IO_DONE;
}

enum lcmd_io_result lcmd_frame_recv(int sock, std::string &text, struct timeval *ptv, int *detail)
{
    size_t len = 0;
    enum lcmd_io_result r = lcmd_frame_recv_len(sock, &len, ptv, detail);
    if (r != LCMD_IO_DONE)
        return r;
    try {
        // The announced length is allocated before any body byte arrives; a failed allocation
        // becomes NOMEM and leaves the body unread.
        text.resize(len);
    } catch (const std::exception &) {
        return LCMD_IO_NOMEM;
    }
    // A zero length returns DONE without touching the socket; on failure text still keeps its full
    // length.
    return lcmd_recv_all(sock, text.data(), len, ptv, detail);
}
