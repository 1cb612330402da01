/* The watch daemon: its state, start-up, supervision and upgrade installation. */
#ifndef WATCH_DAEMON_H
#define WATCH_DAEMON_H

#include <sys/types.h>

#include <cjson/cJSON.h>

#include "watch_timers.h"

#define MAX_ARGS_COUNT 16
#define MAX_CMD_LEN 256
#define MAX_SUB_PROCESS 4
#define UPGRADE_FILE "zvupgrade.tgz"
#define WATCH_DEFAULT_PROGRAM "velnor-dpi-inner"
#define WATCH_PATH_LEN 4096

enum { BOOT_SPACE_SYS = 0, BOOT_SPACE_DATA = 1 };

typedef struct exec_pid_ {
    char base[WATCH_PATH_LEN];
    char alivefile[WATCH_PATH_LEN];
    /* The same alive file as an absolute path: what a program started from the data
     * directory is given, since it resolves relative paths against that directory. */
    char alivefile_abs[MAX_CMD_LEN];
    unsigned int alive_ecnt;
    int not_alive_killed;
    pid_t pid;
} exec_pid_t;

typedef struct watch_daemon_ {
    char runfile[WATCH_PATH_LEN];
    int verbose;
    int boot_space;
    int run_fd;
    int sub_cnt;
    exec_pid_t pids[MAX_SUB_PROCESS];
    unsigned int segv_cnt;
} watch_daemon_t;

/* Start-up, configuration and run file. */
int prepare_needful_dir(const char *dirname);
int daemon_init(const char *conf_file, watch_daemon_t *daemon);
void daemon_init_default(watch_daemon_t *daemon);
int daemon_run_set(const char *argv0, watch_daemon_t *daemon);
int daemon_log_write(int run_fd, const char *buf, int buflen);
/* Opens /dev/null on any of descriptors 0 to 2 that is closed. */
void daemon_std_fds(void);

/* Supervision. */
void watch_loop(watch_daemon_t *daemon);
int loop_run(watch_daemon_t *daemon, int *pcode);
pid_t exec_process(const char *pname, const char *alivefile, int ret_code, int verbose, int bootdata);
void daemon_run_one(watch_daemon_t *daemon, int i, int ret_code);
void watch_clean(watch_daemon_t *daemon);
int find_exit_status(pid_t death, int status, watch_daemon_t *daemon, int *ret_code, int *exit_normal);
void record_exit_status(int ret_code, int exit_normal, const char *base, int fd);
int segv_sleep(watch_daemon_t *daemon);
void watch_alive(watch_daemon_t *daemon);
void *check_alive(void *args);
/* Kills every process of that name with SIGKILL through killall; returns its pid or -1. */
pid_t kill_by_name(const char *base);

/* Boot space and upgrade installation. */
unsigned int ip_one(char *s, char **save, int shift);
unsigned int ip_int(const char *v);
int version_cmp(const char *v1, const char *v2);
cJSON *bootchk_load(void);
int bootchk_exit_clean(void);
int find_boot_space(watch_daemon_t *daemon);
int file_write_buf(const char *file, const char *buf, int buflen);
int copy_file(const char *oldfile, const char *newfile);
void daemon_upgrade(watch_daemon_t *daemon, int ret_code);
/* Removes the temporary files that an interrupted bundle or boot-check write or unpack left in
 * the data directory; called once the run file is locked, so never under another daemon's feet. */
void upgrade_leftovers_clean(void);

/* A test build stops for good at the named step of an upgrade when OSTRELD_PAUSE_AT names it
 * ("copying", "unpacked", "installed", "recorded"), so that a test can kill the daemon there. */
#ifdef WATCH_TEST_PAUSE
void watch_test_pause(const char *step);
#else
static inline void watch_test_pause(const char *) {}
#endif

/* printf followed by a flush: the daemon and its programs may end by SIGKILL. */
void watch_say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
