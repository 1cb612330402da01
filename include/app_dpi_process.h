/* Process helpers shared by the engine and the watch daemon. */
#ifndef APP_DPI_PROCESS_H
#define APP_DPI_PROCESS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates (0644), locks without waiting and rewrites a run file; the descriptor keeps the lock.
 * A symbolic link, a FIFO or anything but a plain file with one name at run_name fails to open. */
int process_run_set(const char *run_name, const char *buf, int len);
/* Opens a regular file for reading without blocking (close-on-exec), its size in *size (may be NULL);
 * -1 for a missing file and for anything that is not a regular file (FIFO, device, directory). */
int app_open_regular(const char *path, size_t *size);
/* Whole content of a regular file of at most max bytes, NUL-terminated (heap, caller frees), its size
 * in *len; or NULL, at once, for anything that is not a regular file. */
char *app_read_file(const char *path, size_t max, size_t *len);
/* Writes all len bytes of buf to fd, going on after a signal or a short write; 0, or -1 when a write fails
 * (errno says why) or writes nothing. */
int app_write_all(int fd, const void *buf, size_t len);
/* NULL when path (not followed when nofollow, when it is a link) is a directory (want_dir) or a regular
 * file owned by the effective user and writable by nobody else; otherwise why not, as a short text. */
const char *app_check_private(const char *path, int nofollow, int want_dir);
/* Changes into the directory part of path; a bare name leaves the directory as it is. */
void app_change_dir(const char *path);
/* Loads a library that ships with the program, searched as a run path of $ORIGIN:$ORIGIN/.. would have the
 * loader search: LD_LIBRARY_PATH (not for a set-id program), the program's own directory, the one above it,
 * then the system's places. A program that already has it loaded gets that copy. NULL when not found, the
 * loader's reason then in dlerror(). */
void *app_dlopen_shipped(const char *name, int flags);
/* Closes every descriptor from start (3 when start is below 1) up to the descriptor limit. */
void process_closefd_from(int start);
/* The id of the first process in /proc whose program's last path component is process_name and, when
 * param_keyword is given, whose arguments (each followed by one blank) contain it; -1 when none. */
int get_process_id(const char *process_name, const char *param_keyword);

#ifdef __cplusplus
}
#endif

#endif
