// Start-up of the watch daemon: its directories, its configuration and its run file.
#include "watch_daemon.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_cjson.h"
#include "app_dpi_build.h"
#include "app_dpi_process.h"

void watch_say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

void daemon_std_fds(void)
{
    // A closed standard descriptor would be reused by the run file, and the programs'
    // output would then land in it.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int nfd = open("/dev/null", O_RDWR);
        if (nfd >= 0 && nfd != fd) {
            dup2(nfd, fd);
            close(nfd);
        }
    }
}

int prepare_needful_dir(const char *dirname)
{
    DIR *dir = opendir(dirname);
    if (dir) {
        closedir(dir);
        return 0;
    }
    // Writable by the daemon's user alone: programs are started from data/.
    if (mkdir(dirname, 0755) == 0 || errno == EEXIST)
        return 0;
    watch_say("mkdir (%s) error: %s", dirname, strerror(errno));
    return -1;
}

void daemon_init_default(watch_daemon_t *daemon)
{
    daemon->sub_cnt = 1;
    snprintf(daemon->pids[0].base, sizeof(daemon->pids[0].base), "%s", WATCH_DEFAULT_PROGRAM);
}

// Every text derived from a base must fit its argument slot whole: a cut path would
// start, watch or kill another program.
static int entry_fill(exec_pid_t *entry, const char *base, int excheck, const char *cwd)
{
    size_t len = strlen(base);
    if (len >= MAX_CMD_LEN || strlen(DPI_DATA_DIRNAME) + 1 + len >= MAX_CMD_LEN)
        return -1;
    memcpy(entry->base, base, len + 1);
    entry->pid = 0;
    if (!excheck)
        return 0;
    int n = snprintf(entry->alivefile, sizeof(entry->alivefile), "%s/%s.alive", DPI_TMP_DIRNAME, base);
    if (n < 0 || n >= MAX_CMD_LEN)
        return -1;
    // "./tmp//x.alive" below the daemon's directory, without its leading "./".
    n = snprintf(entry->alivefile_abs, sizeof(entry->alivefile_abs), "%s/%s", cwd, entry->alivefile + 2);
    if (n < 0 || n >= MAX_CMD_LEN)
        return -1;
    return 0;
}

int daemon_init(const char *conf_file, watch_daemon_t *daemon)
{
    cJSON *root = cjson_from_file(conf_file);
    if (!root)
        return -1;
    const cJSON *watch = cJSON_GetObjectItem(root, "__watch");
    const cJSON *procs = watch ? cJSON_GetObjectItem(watch, "processes") : nullptr;
    int count = procs ? cJSON_GetArraySize(procs) : 0;
    if (count <= 0) {
        daemon_init_default(daemon);
        cJSON_Delete(root);
        return 0;
    }
    char cwd[WATCH_PATH_LEN] = {0};
    if (!getcwd(cwd, sizeof(cwd)))
        cwd[0] = '\0';
    daemon->sub_cnt = count < MAX_SUB_PROCESS ? count : MAX_SUB_PROCESS;
    int rc = 0;
    for (int i = 0; i < daemon->sub_cnt && rc == 0; i++) {
        const cJSON *elem = cJSON_GetArrayItem(procs, i);
        const char *base = elem ? cJSON_GetItemString(elem, "base") : nullptr;
        int excheck = elem ? cJSON_GetItemBool(elem, "excheck") : 0;
        if (!base || (excheck && !cwd[0]) || entry_fill(&daemon->pids[i], base, excheck, cwd) < 0)
            rc = -1;
    }
    cJSON_Delete(root);
    return rc;
}

int daemon_run_set(const char *argv0, watch_daemon_t *daemon)
{
    char cwd[WATCH_PATH_LEN] = {0};
    if (!getcwd(cwd, sizeof(cwd))) {
        watch_say("failed to get current dir\n");
        return -1;
    }
    daemon->run_fd = process_run_set(daemon->runfile, cwd, static_cast<int>(strlen(cwd)));
    if (daemon->run_fd < 0) {
        watch_say("process(%s) already run\n", argv0);
        return -1;
    }
    ssize_t w = write(daemon->run_fd, "\n", 1);
    (void)w;
    return 0;
}

int daemon_log_write(int run_fd, const char *buf, int buflen)
{
    if (run_fd <= 0)
        return -1;
    // One write per line: both threads append to the same file.
    ssize_t w = write(run_fd, buf, static_cast<size_t>(buflen));
    (void)w;
    return 0;
}
