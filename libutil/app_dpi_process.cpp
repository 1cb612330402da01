// Run files, whole-file reads, ownership checks and the start-up change of directory,
// shared by both programs.
#include "app_dpi_process.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    // The run file lies in a directory that others may have written to: a planted link is
    // not followed, a FIFO does not block the open, and only a plain file of ours, with no
    // second name elsewhere, is truncated.
    int fd = open(run_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        close(fd);
        fd = -1;
    }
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
        static_cast<void>(w);
    }
    return fd;
}

extern "C" int app_write_all(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t w = write(fd, p, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        len -= static_cast<size_t>(w);
    }
    return 0;
}

extern "C" int app_open_regular(const char *path, size_t *size)
{
    if (!path)
        return -1;
    // Non-blocking, so that a FIFO or a device planted at the path costs nothing; the type is
    // checked on the descriptor, so the file cannot be swapped after the check.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        close(fd);
        return -1;
    }
    if (size)
        *size = (size_t)st.st_size;
    return fd;
}

extern "C" char *app_read_file(const char *path, size_t max, size_t *len)
{
    size_t size = 0;
    int fd = app_open_regular(path, &size);
    if (fd < 0)
        return nullptr;
    char *buf = size <= max ? static_cast<char *>(malloc(size + 1)) : nullptr;
    size_t got = 0;
    while (buf && got < size) {
        ssize_t r = read(fd, buf + got, size - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    if (!buf || got != size) {
        free(buf);
        return nullptr;
    }
    buf[size] = '\0';
    *len = size;
    return buf;
}

extern "C" const char *app_check_private(const char *path, int nofollow, int want_dir)
{
    struct stat st;
    if ((nofollow ? lstat(path, &st) : stat(path, &st)) < 0)
        return "cannot be read";
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return want_dir ? "is not a directory" : "is not a regular file";
    if (st.st_uid != geteuid())
        return "belongs to another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "is writable by others";
    return nullptr;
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
