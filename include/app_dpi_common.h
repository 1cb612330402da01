/* Log levels and the logging macro of the engine. */
#ifndef APP_DPI_COMMON_H
#define APP_DPI_COMMON_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels rise in verbosity from DEBUG_FATAL at 0; DEBUG_MAX is the count of levels and sizes
   g_log_prio, whose extra slot holds the NULL end mark. */
enum {
    DEBUG_FATAL = 0,
    DEBUG_ERROR = 1,
    DEBUG_WARN = 2,
    DEBUG_INFO = 3,
    DEBUG_DEBUG = 4,
    DEBUG_TRACE = 5,
    DEBUG_MAX = 6,
};

#define LOG_BUF_SIZE 4096
#define LOG_BUF_SIZE1 (LOG_BUF_SIZE - 128)

/* Level names in level order, then NULL. */
extern const char *const g_log_prio[DEBUG_MAX + 1];

void vel_printf_format(int prio, const char *func, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void vel_vprintf_format(int prio, const char *func, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
void vel_printf_prio(const char *level, const char *file);
int vel_printf_prio_get(char *level, int level_max, char *file, int file_max);

/* Passes the caller's function name; the ## before __VA_ARGS__ drops the trailing comma, so a
   format with no arguments still compiles. */
#define velnor_printf(prio, fmt, ...) vel_printf_format((prio), __func__, fmt, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
