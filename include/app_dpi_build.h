/* Build constants, exit codes and timers shared by the engine and the watch daemon.
 * Timers are macros so that a test build can shorten them with -D. */
#ifndef APP_DPI_BUILD_H
#define APP_DPI_BUILD_H

#define DPI_TMP_DIRNAME "./tmp/"
#define DPI_DATA_DIRNAME "./data/"
#define DPI_LUABIN_NAME "init.bin"
#define DPI_LUASRC_NAME "init.lua"
#define DPI_PLUGIN_VERSION "3.0.0.1"
#define DPI_OUI_INFO "velnor"
#define DPI_CLICLIENT_APPNAME "CLI_client"
#define DPI_UNITTEST_APPNAME "ut"
#define DPI_WATCH_APPNAME "ostreld"
#define DPI_SRC_VER "856fa80"
#define DPI_HEID_CONF ""
#define BOOTCHK_FILE ".bootchk"
#define DPI_PID_FILE "app_k27_run.pid"
#define DPI_CONFIG_FILE "config"
#define DPI_SOCK_NAME ".__scli"

/* Seconds between two health probes of the engine. */
#ifndef DPI_PROBE_INTERVAL
#define DPI_PROBE_INTERVAL 60
#endif
/* Seconds the engine waits before exit 129 when its scripts fail to start. */
#ifndef DPI_INIT_FAIL_PAUSE
#define DPI_INIT_FAIL_PAUSE 10
#endif
/* Budget in seconds of one exchange over the local command socket. */
#ifndef LOCAL_SOCK_WAIT_WRITE_READ_TIMEOUT
#define LOCAL_SOCK_WAIT_WRITE_READ_TIMEOUT 180
#endif

enum app_retcode {
    APP_RETCODE_NORMAL = 128,
    APP_RETCODE_ERROR = 129,
    APP_RETCODE_UPDATE = 130,
    APP_RETCODE_UPDATE_LUA = 131,
    APP_RETCODE_UPDATE_SIG = 132,
    APP_RETCODE_RESTORE = 160,
    APP_RETCODE_MEMORY_OVERLIMIT = 180,
    APP_RETCODE_COMMAND_EXIT = 181,
    APP_RETCODE_ABNORMAL_BLOCK = 199,
};

#endif
