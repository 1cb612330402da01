// Supervision: cycles of kill, start and wait; restarts; the alive-check thread.
#include "watch_daemon.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "app_dpi_build.h"
#include "app_dpi_process.h"

// The two threads share the entries without a lock; every shared field is one integer
// read and written whole.
template <typename T>
static T shared_get(const T &field)
{
    // A sequentially consistent load, so a flag the alive thread stores before its kill is seen by
    // the main thread once it has reaped that program.
    return __atomic_load_n(&field, __ATOMIC_SEQ_CST);
}
template <typename T>
static void shared_set(T &field, T value)
{
    __atomic_store_n(&field, value, __ATOMIC_SEQ_CST);
}

// Writes a message from a forked child: no stdio buffers of the parent are touched.
static void child_say(const char *fmt, const char *a, const char *b)
{
    // Output longer than the buffer is cut to 1023 bytes, since snprintf reports the full length:
    // n = 1500 writes sizeof(msg) - 1.
    char msg[1024];
    int n = snprintf(msg, sizeof(msg), fmt, a, b);
    if (n > 0) {
        ssize_t w =
            write(STDOUT_FILENO, msg, n < static_cast<int>(sizeof(msg)) ? static_cast<size_t>(n) : sizeof(msg) - 1);
        (void)w;
    }
}

// A program runs from the data directory as the daemon's user only when nobody else could
// have put it there or changed it: the directory, every directory below it on the way and
// the program itself (a regular file, not a link) belong to the daemon's user and are
// writable by nobody else. Called in the child, so nothing can change after the check.
// A program that is not there at all is no hostile file: it fails as an execution would.
static bool data_program_private(const char *path)
{
    struct stat st;
    // A missing program gets the same message as a failed execv, and the child then exits with
    // APP_RETCODE_ERROR.
    if (lstat(path, &st) != 0) {
        child_say("failed to exec %s, error is %s\n", path, strerror(errno));
        return false;
    }
    // why stays null while every checked part passes; the first reason found ends the walk and is
    // reported with the part it concerns.
    const char *why = app_check_private(DPI_DATA_DIRNAME, 0, 1);
    const char *what = DPI_DATA_DIRNAME;
    char part[MAX_CMD_LEN];
    size_t skip = strlen(DPI_DATA_DIRNAME);
    // Each slash after the data directory's prefix ends one intermediate directory: for
    // "D/sub/prog" the part "D/sub" is checked, then the program itself.
    for (const char *p = path + skip; !why && (p = strchr(p, '/')) != nullptr; p++) {
        size_t len = static_cast<size_t>(p - path);
        // Skipped: a slash still inside the prefix, a part too long for the buffer, and the empty
        // component before a doubled slash.
        if (len <= skip || len >= sizeof(part) || p[-1] == '/')
            continue;
        memcpy(part, path, len);
        part[len] = '\0';
        why = app_check_private(part, 1, 1);
        what = why ? part : what;
    }
    // The program is checked last, only when every directory above it passed.
    if (!why) {
        why = app_check_private(path, 1, 0);
        what = path;
    }
    if (!why)
        return true;
    char reason[2 * MAX_CMD_LEN];
    snprintf(reason, sizeof(reason), "%s %s", what, why);
    child_say("refusing to run %s: %s\n", path, reason);
    return false;
}

pid_t exec_process(const char *pname, const char *alivefile, int ret_code, int verbose, int bootdata)
{
    // The vector is built before the fork: the child of a threaded process should only
    // set up its descriptors and execute.
    static const char *const data_args[] = {"-T", DPI_TMP_DIRNAME, "-D", DPI_DATA_DIRNAME, "-O", DPI_OUI_INFO};
    // Every argument is copied into a fixed slot and cut at MAX_CMD_LEN - 1 characters. At most 12
    // arguments plus the null fit the 16 slots: name, "-r" and code, "-d", "-A" and file, six data
    // arguments.
    char slots[MAX_ARGS_COUNT][MAX_CMD_LEN];
    char *args[MAX_ARGS_COUNT];
    int n = 0;
    auto add = [&](const char *text) {
        snprintf(slots[n], MAX_CMD_LEN, "%s", text);
        args[n] = slots[n];
        n++;
    };
    add(pname);
    // A zero code adds no "-r", so a first start carries no code.
    if (ret_code != 0) {
        add("-r");
        snprintf(slots[n], MAX_CMD_LEN, "%d", ret_code);
        args[n] = slots[n];
        n++;
    }
    if (verbose == 1)
        add("-d");
    if (alivefile && alivefile[0]) {
        add("-A");
        add(alivefile);
    }
    if (bootdata)
        for (const char *a : data_args)
            add(a);
    args[n] = nullptr;

    pid_t pid = fork();
    if (pid < 0) {
        watch_say("failed to fork\n");
        return -1;
    }
    if (pid > 0)
        return pid;
    // The program gets SIGTERM if its parent dies, so a killed daemon leaves no orphan behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The run file and every other descriptor above 2 are closed before the program is executed.
    process_closefd_from(3);
    // The ownership check is made only for a start from the data directory.
    if (bootdata && !data_program_private(args[0]))
        _exit(APP_RETCODE_ERROR);
    execv(args[0], args);
    child_say("failed to exec %s, error is %s\n", args[0], strerror(errno));
    _exit(APP_RETCODE_ERROR);
}

void daemon_run_one(watch_daemon_t *daemon, int i, int ret_code)
{
    exec_pid_t *entry = &daemon->pids[i];
    int bootdata = daemon->boot_space == BOOT_SPACE_DATA ? 1 : 0;
    char path[WATCH_PATH_LEN + 16];
    const char *alive = entry->alivefile;
    if (bootdata) {
        snprintf(path, sizeof(path), "%s/%s", DPI_DATA_DIRNAME, entry->base);
        // The program resolves relative paths against the data directory.
        if (alive[0])
            alive = entry->alivefile_abs;
    } else {
        snprintf(path, sizeof(path), "%s", entry->base);
    }
    // The stored value is -1 when fork fails; both callers stop supervision on a negative pid.
    shared_set(entry->pid, exec_process(path, alive, ret_code, daemon->verbose, bootdata));
}

pid_t kill_by_name(const char *base)
{
    const char *argv[] = {"killall", "-9", "--", base, nullptr};
    pid_t pid = fork();
    // The parent gets the killall child's pid, or -1 when fork fails; the caller waits for that
    // child.
    if (pid != 0)
        return pid;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
    }
    execvp(argv[0], (char *const *)argv);
    _exit(127);
}

// True while a process of that name lives on (zombies are dead: they wait to be reaped).
static bool name_alive(const char *base)
{
    // /proc holds at most 15 characters of a name: "velnor-dpi-inner" is compared as
    // "velnor-dpi-inne".
    const char *name = strrchr(base, '/');
    name = name ? name + 1 : base;
    char comm[16];
    snprintf(comm, sizeof(comm), "%s", name);  // the kernel keeps 15 characters
    DIR *proc = opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    pid_t self = getpid();
    struct dirent *de;
    while (!found && (de = readdir(proc)) != nullptr) {
        char *end;
        long pid = strtol(de->d_name, &end, 10);
        // Only numeric entries are processes; the daemon itself is skipped.
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        char path[64], stat[512];
        snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
        int fd = open(path, O_RDONLY);
        if (fd < 0)
            continue;
        ssize_t len = read(fd, stat, sizeof(stat) - 1);
        close(fd);
        if (len <= 0)
            continue;
        stat[len] = '\0';
        char *open_paren = strchr(stat, '(');
        // The last ')' ends the name, which may itself hold parentheses; the state letter follows
        // ") ".
        char *close_paren = strrchr(stat, ')');
        if (!open_paren || !close_paren || close_paren < open_paren || close_paren[1] != ' ')
            continue;
        *close_paren = '\0';
        char state = close_paren[2];
        if (strcmp(open_paren + 1, comm) == 0 && state != 'Z' && state != 'X')
            found = true;
    }
    closedir(proc);
    return found;
}

void watch_clean(watch_daemon_t *daemon)
{
    for (int i = 0; i < daemon->sub_cnt; i++) {
        // The pid is cleared before the kill, so the alive thread skips the entry and a reaped pid
        // matches no entry.
        shared_set(daemon->pids[i].pid, static_cast<pid_t>(0));
        pid_t pid = kill_by_name(daemon->pids[i].base);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    // A killed engine holds its pid file until it is gone; a new one started before
    // that would exit 129 and end supervision.
    struct timespec pause = {0, 20 * 1000 * 1000};
    // At most PROGRAM_KILL_WAIT_MS in 20 ms steps; after that the next start goes ahead anyway.
    for (int waited = 0; waited < PROGRAM_KILL_WAIT_MS; waited += 20) {
        bool any = false;
        for (int i = 0; i < daemon->sub_cnt && !any; i++)
            any = name_alive(daemon->pids[i].base);
        if (!any)
            break;
        nanosleep(&pause, nullptr);
    }
}

int find_exit_status(pid_t death, int status, watch_daemon_t *daemon, int *ret_code, int *exit_normal)
{
    int i;
    for (i = 0; i < daemon->sub_cnt; i++)
        if (death > 0 && shared_get(daemon->pids[i].pid) == death)
            break;
    // A pid that belongs to no entry returns sub_cnt, which the caller reports and skips.
    if (i == daemon->sub_cnt)
        return i;
    // waitpid is called without WUNTRACED, so status shows an exit or a signal; otherwise the code
    // is 0.
    if (WIFEXITED(status)) {
        *ret_code = WEXITSTATUS(status);
        *exit_normal = 1;
    } else {
        *ret_code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        *exit_normal = 0;
    }
    return i;
}

void record_exit_status(int ret_code, int exit_normal, const char *base, int fd)
{
    char when[64] = {0};
    char line[256];
    time_t now = time(nullptr);
    struct tm tm;
    char stamp[64];
    // asctime_r ends its text with a newline, which is cut so that the line holds one record.
    if (localtime_r(&now, &tm) && asctime_r(&tm, stamp)) {
        snprintf(when, sizeof(when), "%s", stamp);
        when[strcspn(when, "\n")] = '\0';
    }
    int n = snprintf(line, sizeof(line),
                     exit_normal ? "%s: %s exited normally with code(%d)\n" : "%s: %s killed by signal(%d)\n", when,
                     base, ret_code);
    if (n < 0)
        return;
    // A line longer than the buffer is written cut to 255 bytes.
    daemon_log_write(fd, line, n < static_cast<int>(sizeof(line)) ? n : static_cast<int>(sizeof(line)) - 1);
}

int segv_sleep(watch_daemon_t *daemon)
{
    // With n = 1, 2, 3 the delay is FIRST, FIRST + STEP, FIRST + 2 * STEP; from the fourth crash
    // on it is PROGRAM_SEGV_TIMEOUT. The count is kept across cycles.
    unsigned int n = ++daemon->segv_cnt;
    if (n <= 3)
        return PROGRAM_SEGV_FIRST + PROGRAM_SEGV_STEP * static_cast<int>(n - 1);
    return PROGRAM_SEGV_TIMEOUT;
}

int loop_run(watch_daemon_t *daemon, int *pcode)
{
    // Returns 0 to start a new cycle after an upgrade or restore, and -1 to end the cycle with an
    // error.
    for (;;) {
        int status = 0;
        pid_t death = waitpid(-1, &status, 0);
        if (death < 0) {
            watch_say("failed to waitpid\n");
            return -1;
        }
        int code = 0, exit_normal = 0;
        int i = find_exit_status(death, status, daemon, &code, &exit_normal);
        if (i == daemon->sub_cnt) {
            watch_say("No such pid(%d) for reexec\n", static_cast<int>(death));
            continue;
        }
        exec_pid_t *entry = &daemon->pids[i];
        record_exit_status(code, exit_normal, entry->base, daemon->run_fd);
        // The alive thread's kill is SIGKILL, signal 9; such a death restarts the program with
        // APP_RETCODE_ABNORMAL_BLOCK as its "-r" code.
        if (code == 9 && shared_get(entry->not_alive_killed))
            code = APP_RETCODE_ABNORMAL_BLOCK;
        shared_set(entry->not_alive_killed, 0);
        shared_set(entry->pid, static_cast<pid_t>(0));

        if (exit_normal) {
            *pcode = code;
            switch (code) {
            case APP_RETCODE_ERROR: return -1;
            case APP_RETCODE_UPDATE:
            case APP_RETCODE_UPDATE_LUA:
            // The upgrade runs while the other programs still live; the new cycle's watch_clean
            // kills them before anything starts again.
            case APP_RETCODE_UPDATE_SIG: daemon_upgrade(daemon, code); return 0;
            case APP_RETCODE_RESTORE: return 0;
            default: break;
            }
        }
        int delay;
        if (!exit_normal && code == SIGSEGV) {
            delay = segv_sleep(daemon);
            watch_say("Will restart segv prog after %d secs\n", delay);
        } else {
            delay = PROGRAM_REBOOT_TIMEOUT;
            watch_say("Will restart normal prog after %d secs\n", delay);
        }
        sleep(static_cast<unsigned int>(delay));
        // Only the program that died is restarted, with its last code as "-r".
        daemon_run_one(daemon, i, code);
        if (shared_get(entry->pid) < 0)
            return -1;
    }
}

void watch_loop(watch_daemon_t *daemon)
{
    // The code of the cycle's last exit is passed to the next cycle's programs.
    int code = 0;
    for (;;) {
        watch_clean(daemon);
        // The boot space is read again each cycle, so an upgrade recorded in the boot-check file
        // takes effect at once.
        daemon->boot_space = find_boot_space(daemon);
        for (int i = 0; i < daemon->sub_cnt && i < MAX_SUB_PROCESS; i++) {
            daemon_run_one(daemon, i, code);
            if (shared_get(daemon->pids[i].pid) < 0)
                return;
        }
        if (loop_run(daemon, &code) == 0)
            continue;
        // When a boot-check file existed and was removed, the next cycle starts from the system
        // space; a failure with no such file ends the daemon.
        if (bootchk_exit_clean() == 1) {
            watch_say("failed boot, then clean bootchk, and try again\n");
            continue;
        }
        watch_say("failed for normal boot, exit\n");
        return;
    }
}

void *check_alive(void *args)
{
    watch_daemon_t *daemon = static_cast<watch_daemon_t *>(args);
    for (;;) {
        // Each period the alive file is deleted, and the program must create it again before the
        // next check.
        sleep(PROGRAM_ALIVE_PERIOD);
        for (int i = 0; i < daemon->sub_cnt && i < MAX_SUB_PROCESS; i++) {
            exec_pid_t *entry = &daemon->pids[i];
            if (shared_get(entry->pid) <= 0 || !entry->alivefile[0])
                continue;
            if (access(entry->alivefile, F_OK) == 0) {
                unlink(entry->alivefile);
                entry->alive_ecnt = 0;
                continue;
            }
            // Misses one and two are tolerated; the third miss in a row kills the program, about
            // three periods after its last sign of life. alive_ecnt is used by this thread alone.
            if (++entry->alive_ecnt <= 2)
                continue;
            char line[WATCH_PATH_LEN + 64];
            int n = snprintf(line, sizeof(line), "%s is not alive, and we will kill it.\n", entry->base);
            daemon_log_write(daemon->run_fd, line,
                             n < static_cast<int>(sizeof(line)) ? n : static_cast<int>(sizeof(line)) - 1);
            // Marked before the kill, so that the main thread sees it when it reaps.
            shared_set(entry->not_alive_killed, 1);
            entry->alive_ecnt = 0;
            pid_t pid = kill_by_name(entry->base);
            if (pid > 0)
                waitpid(pid, nullptr, 0);
        }
    }
    return nullptr;
}

void watch_alive(watch_daemon_t *daemon)
{
    // No thread is made when no entry has an alive file.
    bool any = false;
    for (int i = 0; i < daemon->sub_cnt && i < MAX_SUB_PROCESS; i++)
        if (daemon->pids[i].alivefile[0])
            any = true;
    if (!any)
        return;
    pthread_t tid;
    // A failed thread creation is only logged; supervision goes on without alive checks.
    if (pthread_create(&tid, nullptr, check_alive, daemon) != 0) {
        const char *msg = "create pthread check_alive failed\n";
        daemon_log_write(daemon->run_fd, msg, static_cast<int>(strlen(msg)));
        return;
    }
    pthread_detach(tid);
}
