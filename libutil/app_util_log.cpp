// The engine's process-wide logger: one lock guards the level and the file, and is held
// for the whole write so that no line can use a path another thread is replacing.
#include "app_dpi_common.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

const char *const g_log_prio[DEBUG_MAX + 1] = {"fatal", "error", "warn", "info", "debug", "trace", nullptr};

static pthread_mutex_t g_log_lock = PTHREAD_MUTEX_INITIALIZER;
static std::atomic<int> g_prio{DEBUG_FATAL};
static char *g_log_file = nullptr;

static int print_to_buf(int prio, char *buf, int buf_len, const char *func, const char *buf1)
{
    char tbuf[64] = "";
    time_t now = time(nullptr);
    struct tm tmv;
    if (localtime_r(&now, &tmv))
        strftime(tbuf, sizeof(tbuf), "%Y-%m-%d %H:%M:%S", &tmv);
    int n = snprintf(buf, buf_len, "[%s][%s][%s]: %s\n", tbuf, g_log_prio[prio], func ? func : "", buf1);
    if (n < 0)
        return 0;
    return n < buf_len ? n : buf_len - 1;
}

// One open, one write and one close per line: a process killed at any point leaves whole lines. A link
// planted at the path is never followed, and a FIFO nobody reads never blocks the logging thread.
static void fwrite_log_file(const char *file, const char *buf, int len)
{
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        (void)!write(fd, buf, static_cast<size_t>(len));
    close(fd);
}

extern "C" void vel_printf_format(int prio, const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vel_vprintf_format(prio, func, fmt, ap);
    va_end(ap);
}

extern "C" void vel_vprintf_format(int prio, const char *func, const char *fmt, va_list ap)
{
    if (prio < 0 || prio >= DEBUG_MAX || prio > g_prio.load(std::memory_order_relaxed))
        return;
    char msg[LOG_BUF_SIZE1];
    vsnprintf(msg, sizeof(msg), fmt, ap);

    char line[LOG_BUF_SIZE];
    int len = print_to_buf(prio, line, sizeof(line), func, msg);
    // The open, write and close are cancellation points: a worker cancelled there would leave the lock
    // held for ever and its line half-written, so the line is written whole before a cancellation acts.
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    pthread_mutex_lock(&g_log_lock);
    if (g_log_file) {
        fwrite_log_file(g_log_file, line, len);
    } else {
        fwrite(line, 1, len, stdout);
        fflush(stdout);
    }
    pthread_mutex_unlock(&g_log_lock);
    pthread_setcancelstate(cancel_state, nullptr);
}

extern "C" void vel_printf_prio(const char *level, const char *file)
{
    pthread_mutex_lock(&g_log_lock);
    free(g_log_file);
    g_log_file = file ? strdup(file) : nullptr;
    if (level) {
        for (int i = 0; i < DEBUG_MAX; i++) {
            if (strcmp(level, g_log_prio[i]) == 0) {
                g_prio.store(i);
                break;
            }
        }
    }
    pthread_mutex_unlock(&g_log_lock);
}

extern "C" int vel_printf_prio_get(char *level, int level_max, char *file, int file_max)
{
    pthread_mutex_lock(&g_log_lock);
    if (level && level_max > 0)
        snprintf(level, level_max, "%s", g_log_prio[g_prio.load()]);
    if (g_log_file && file && file_max > 0)
        snprintf(file, file_max, "%s", g_log_file);
    pthread_mutex_unlock(&g_log_lock);
    return 0;
}
