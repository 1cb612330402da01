// Run files and the start-up change of directory, shared by both programs.
#include "app_dpi_process.h"

#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static void say(const char *fmt, const char *arg)
{
    printf(fmt, arg);
    fflush(stdout);
}

extern "C" int process_run_set(const char *run_name, const char *buf, int len)
{
    if (!run_name) {
        say("%s\n", "NULL file name");
        return -1;
    }
    int fd = open(run_name, O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        say("failed to open %s\n", run_name);
        return -1;
    }
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        say("FD_CLOEXEC failed for %s\n", run_name);
        close(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        say("already in use for %s\n", run_name);
        close(fd);
        return -1;
    }
    if (ftruncate(fd, 0) < 0) {
        // The content is informative only; the lock is what matters.
    }
    if (len > 0 && buf) {
        ssize_t w = write(fd, buf, len);
        (void)w;
    }
    return fd;
}

extern "C" char *app_read_file(const char *path, size_t max, size_t *len)
{
    struct stat st;
    if (!path || stat(path, &st) < 0 || st.st_size < 0 || (size_t)st.st_size > max)
        return nullptr;
    FILE *fp = fopen(path, "rb");
    if (!fp)
        return nullptr;
    size_t size = (size_t)st.st_size;
    char *buf = (char *)malloc(size + 1);
    if (!buf || fread(buf, 1, size, fp) != size) {
        free(buf);
        fclose(fp);
        return nullptr;
    }
    fclose(fp);
    buf[size] = '\0';
    *len = size;
    return buf;
}

extern "C" void app_change_dir(const char *path)
{
    if (!path)
        return;
    char buf[4096] = {0};
    snprintf(buf, sizeof(buf), "%s", path);
    if (chdir(dirname(buf)) < 0) {
        // Not reported: relative paths then resolve against the start directory.
    }
}
