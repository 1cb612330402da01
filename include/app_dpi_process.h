/* Process helpers shared by the engine and the watch daemon. */
#ifndef APP_DPI_PROCESS_H
#define APP_DPI_PROCESS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates (0644), locks without waiting and rewrites a run file; the descriptor keeps the lock. */
int process_run_set(const char *run_name, const char *buf, int len);
/* Whole content of a file of at most max bytes, NUL-terminated (heap, caller frees), its size in *len; or NULL. */
char *app_read_file(const char *path, size_t max, size_t *len);
/* Changes into the directory part of path; a bare name leaves the directory as it is. */
void app_change_dir(const char *path);
/* Closes every descriptor from start (3 when start is below 1) up to the descriptor limit. */
void process_closefd_from(int start);

#ifdef __cplusplus
}
#endif

#endif
