// velnor-dpi-inner: the engine, or the command-line client and the script test runner,
// chosen by the name the program is started under.
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "app_cjson.h"
#include "app_dpi_build.h"
#include "app_dpi_common.h"
#include "app_dpi_process.h"
#include "gw_api.h"
#include "lcmd_client.h"
#include "lcmd_core.h"
#include "lcmd_linit.h"

static const char *or_none(const char *s) { return s ? s : "(none)"; }

// The start-up texts are heap strings of the C library. main's frames run no Lua code outside
// the script host's own protected calls, so no Lua error can jump across these owners.
struct free_text {
    void operator()(char *p) const { free(p); }
};
using text_ptr = std::unique_ptr<char, free_text>;

static char *getrealpath(const char *path) { return realpath(path, nullptr); }

static int opt_init(int argc, char **argv, int *ret_code, int *interactive, text_ptr &tmpd, text_ptr &datad,
                    text_ptr &alivef, int *poptind)
{
    int debug = 0, c;
    while ((c = getopt(argc, argv, "r:m:T:D:A:O:di")) != -1) {
        switch (c) {
        case 'r': *ret_code = static_cast<int>(strtoul(optarg, nullptr, 0)); break;
        case 'm': break;
        case 'T': tmpd.reset(getrealpath(optarg)); break;
        case 'D': datad.reset(getrealpath(optarg)); break;
        case 'A': alivef.reset(strdup(optarg)); break;
        case 'O':
            if (strcmp(optarg, DPI_OUI_INFO) != 0)
                exit(APP_RETCODE_ERROR);
            break;
        case 'd': debug = 1; break;
        case 'i': *interactive = 1; break;
        default: break;
        }
    }
    *poptind = optind;
    return debug;
}

static void init_dir(text_ptr &cwd, text_ptr &tmpd, text_ptr &datad)
{
    char buf[4096];
    if (!getcwd(buf, sizeof(buf))) {
        // Every later path is composed from cwd; without it nothing can be found.
        velnor_printf(DEBUG_FATAL, "cannot read the working directory");
        exit(APP_RETCODE_ERROR);
    }
    cwd.reset(strdup(buf));
    if (!tmpd)
        tmpd.reset(getrealpath(DPI_TMP_DIRNAME));
    if (!datad)
        datad.reset(getrealpath(DPI_DATA_DIRNAME));
}

static void signal_dealing(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    sa.sa_handler = SIG_DFL;
    sigaction(SIGINT, &sa, nullptr);
}

static int main_run_set(const char *tmpd)
{
    char pid[32], path[8192];
    int len = snprintf(pid, sizeof(pid), "%d", static_cast<int>(getpid()));
    int fd = -1;
    if (tmpd) {
        snprintf(path, sizeof(path), "%s/%s", tmpd, DPI_PID_FILE);
        fd = process_run_set(path, pid, len);
    }
    if (fd < 0) {
        velnor_printf(DEBUG_ERROR, "already running");
        return -1;
    }
    return 0;  // the descriptor stays open: it holds the lock for the process's life
}

static void init_data_path(const char *datapath, const cJSON *root, const char *key, char *dest_path)
{
    if (cJSON_GetItemNumber(root, key) == 1)
        snprintf(dest_path, 4096, "%s", datapath);
}

static void lcmd_init_path(const char *datapath, const char *bootchk, const char *cwd, char *luapath, char *sigpath)
{
    snprintf(luapath, 4096, "%s", cwd);
    snprintf(sigpath, 4096, "%s", cwd);
    if (!datapath)
        return;
    // The boot-check file can send us to a script bundle in the data directory: only one
    // that nobody but our own user can write counts.
    const char *why = app_check_private(datapath, 0, 1);
    if (why) {
        velnor_printf(DEBUG_ERROR, "data directory %s %s: boot-check file ignored", datapath, why);
        return;
    }
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", datapath, bootchk);
    cJSON *root = cjson_from_file(path);
    if (!root)
        return;
    init_data_path(datapath, root, "luadata", luapath);
    init_data_path(datapath, root, "sigdata", sigpath);
    cJSON_Delete(root);
}

static int lcmd_init_all(const char *cwd, const char *tmppath, const char *datapath, int debug)
{
    char luapath[4096], sigpath[4096];
    lcmd_init_path(datapath, BOOTCHK_FILE, cwd, luapath, sigpath);
    velnor_printf(DEBUG_INFO, "sigpath %s, luapath %s", sigpath, luapath);
    velnor_printf(DEBUG_INFO, "tmppath %s, datapath %s", or_none(tmppath), or_none(datapath));

    static char msgs[3][8192];
    snprintf(msgs[0], sizeof(msgs[0]), "%s",
             debug ? "{\"subtype\":\"sys\", \"action\":\"set_log\", \"level\":\"info\", \"lineinfo\":true}"
                   : "{\"subtype\":\"sys\", \"action\":\"set_log\", \"level\":\"error\"}");
    snprintf(msgs[1], sizeof(msgs[1]), "%s",
             "{\"subtype\":\"sys\", \"action\":\"load\", \"string\":\"return require[[c.capi]].open_log()\"}");
    snprintf(msgs[2], sizeof(msgs[2]), "{\"subtype\":\"arch\", \"action\":\"set_heid\", \"heid\":\"%s\"}",
             DPI_HEID_CONF);
    char config[4096];
    snprintf(config, sizeof(config), "%s/%s", cwd, DPI_CONFIG_FILE);
    const char *initmsg[3] = {msgs[0], msgs[1], msgs[2]};
    return app_lcmd_init(luapath, tmppath, datapath, config, 3, initmsg);
}

static int init_runmsg(int ret_code)
{
    char msg[1024];
    snprintf(msg, sizeof(msg), "{\"subtype\":\"__svr_oper\", \"action\":\"set_ret_code\", \"ret_code\":%d}", ret_code);
    app_lcmd_runmsg(msg, nullptr, nullptr);
    return 0;
}

static int update_alive_file(const char *file)
{
    // Created or emptied in a directory others may write: a planted link is not followed, a
    // FIFO does not block, and only a plain file with no other name is truncated.
    int fd = open(file, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && ftruncate(fd, 0) == 0;
    if (fd >= 0)
        close(fd);
    if (!ok) {
        velnor_printf(DEBUG_ERROR, "update alive file %s failed", file);
        return -1;
    }
    return 0;
}

[[noreturn]] static void health_check(const char *alivef)
{
    int errcnt = 0;
    for (;;) {
        if (alivef)
            update_alive_file(alivef);
        sleep(DPI_PROBE_INTERVAL);
        if (app_lcmd_runmsg("{\"subtype\":\"sys\", \"action\":\"collect_memory\"}", nullptr, nullptr) >= 0) {
            if (errcnt) {
                velnor_printf(DEBUG_ERROR, "reset continuous errcnt to zero");
                errcnt = 0;
            }
            continue;
        }
        errcnt++;
        velnor_printf(DEBUG_ERROR, "lua engine block errcnt %d", errcnt);
        if (errcnt > 3) {
            velnor_printf(DEBUG_ERROR, "lua engine block larger than 3 times, will restart");
            exit(APP_RETCODE_NORMAL);
        }
    }
}

int main(int argc, char **argv)
{
    int ret_code = 0, interactive = 0, poptind = 1;
    text_ptr tmpd, datad, alivef, cwd;

    // Group and others never get write access to what we create, whoever started us: the watch daemon
    // gives us 022 anyway. A Unix socket is reached by whoever may write it, so the bundle's command
    // socket is its owner's alone from the moment it is bound, with no shell to set its mode.
    umask(umask(022) | 022);
    // A program started with no first word runs as the engine in the directory it was given.
    const char *self = argc > 0 ? argv[0] : nullptr;
    const char *base = self ? strrchr(self, '/') : nullptr;
    base = base ? base + 1 : self;
    bool client = base && strcmp(base, DPI_CLICLIENT_APPNAME) == 0;
    // Every other role runs scripts, whose gateway calls are bound first, where and when the loader
    // would have bound them: nothing is created or changed before a missing library ends the program.
    // Their heap policy is set before anything is allocated.
    if (!client) {
        lcmd_heap_policy();
        lcmd_register_modules();
        if (gw_api_bind() != 0)
            return 127;
    }

    int debug = opt_init(argc, argv, &ret_code, &interactive, tmpd, datad, alivef, &poptind);
    if (debug)
        vel_printf_prio("info", nullptr);
    app_change_dir(self);
    init_dir(cwd, tmpd, datad);

    if (client) {
        app_lcmd_client(cwd.get(), tmpd.get(), argc - poptind, argv + poptind);
        return 0;
    }
    if (base && strcmp(base, DPI_UNITTEST_APPNAME) == 0) {
        app_lcmd_unittest(cwd.get(), argc - 1, argv + 1);
        return 0;
    }

    signal_dealing();
    if (main_run_set(tmpd.get()) < 0)
        return APP_RETCODE_ERROR;
    if (lcmd_init_all(cwd.get(), tmpd.get(), datad.get(), debug) < 0) {
        velnor_printf(DEBUG_ERROR, "failed to init lua engine");
        sleep(DPI_INIT_FAIL_PAUSE);
        return APP_RETCODE_ERROR;
    }
    // The script host keeps copies of its own; the alive file path serves to the end.
    cwd.reset();
    tmpd.reset();
    datad.reset();

    init_runmsg(ret_code);
    if (interactive)
        app_lcmd_interactive();

    pthread_t tid;
    app_lcmd_loop_handoff();
    if (pthread_create(&tid, nullptr, app_lcmd_loop, nullptr) != 0) {
        // An engine that serves nothing must not look alive: let the watch daemon restart it.
        velnor_printf(DEBUG_FATAL, "failed to create the main loop thread");
        exit(APP_RETCODE_NORMAL);
    }
    health_check(alivef.get());
}
