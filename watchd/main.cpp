// ostreld: keeps the engine and up to three more programs running.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "app_dpi_build.h"
#include "app_dpi_process.h"
#include "watch_daemon.h"

int main(int argc, char **argv)
{
    process_closefd_from(3);
    daemon_std_fds();
    // Whatever mask we were started with, nothing we create (directories, boot-check file,
    // bundle, what the programs create) is writable by others.
    umask(022);
    if (argc < 1 || !argv[0])
        return 0;

    static watch_daemon_t daemon;
    memset(&daemon, 0, sizeof(daemon));

    const char *name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    snprintf(daemon.runfile, sizeof(daemon.runfile), "%s%s.run", DPI_TMP_DIRNAME, name);

    app_change_dir(argv[0]);
    daemon.verbose = argc > 1 ? 1 : 0;

    if (prepare_needful_dir(DPI_TMP_DIRNAME) < 0 || prepare_needful_dir(DPI_DATA_DIRNAME) < 0)
        return 0;
    if (daemon_init(DPI_CONFIG_FILE, &daemon) < 0) {
        watch_say("failed to init daemon\n");
        return 0;
    }
    if (daemon_run_set(argv[0], &daemon) < 0)
        return 0;
    upgrade_leftovers_clean();
    signal(SIGCHLD, SIG_DFL);

    watch_alive(&daemon);
    watch_loop(&daemon);
    return 0;
}
