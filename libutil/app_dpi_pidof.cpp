// Process lookup by program name over /proc, with an optional keyword among the arguments.
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

#include "app_dpi_process.h"

namespace {

// Deleters for unique_ptr, so that every return path closes the /proc directory or cmdline file.
struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

enum { CMDLINE_PATH_SIZE = 270, CMDLINE_SIZE = 500 };

// When d_type is DT_UNKNOWN, the entry is checked with fstatat relative to /proc. The name must
// parse entirely as a positive number, so entries such as "self" fail the end check.
bool is_pid_dir(DIR *proc, const struct dirent *e, long *pid)
{
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
        return false;
    if (e->d_type != DT_DIR) {
        struct stat st;
        if (e->d_type != DT_UNKNOWN || fstatat(dirfd(proc), e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode))
            return false;
    }
    char *end = nullptr;
    long v = strtol(e->d_name, &end, 10);
    if (!end || *end || v <= 0)
        return false;
    *pid = v;
    return true;
}

// The first line of the command line, at most CMDLINE_SIZE - 1 bytes, NULs included; its length.
size_t read_cmdline(const char *name, char *buf)
{
    char path[CMDLINE_PATH_SIZE];
    snprintf(path, sizeof(path), "%s/%s/cmdline", "/proc", name);
    // The "e" mode flag of glibc opens the file close-on-exec.
    std::unique_ptr<FILE, file_closer> fp(fopen(path, "re"));
    if (!fp)
        return 0;
    size_t n = 0;
    int c;
    // Reading stops at a newline, at CMDLINE_SIZE - 1 bytes or at end of file. That leaves room
    // for the NUL written after the loop, which later bounds strstr in matches.
    while (n < CMDLINE_SIZE - 1 && (c = getc(fp.get())) != EOF) {
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    return n;
}

// The program name is the text up to the first NUL. It is compared by basename, so "/usr/bin/foo"
// matches "foo". buf is modified: the NULs between arguments become spaces, so a keyword may span
// arguments. For example, "-c\0x" becomes "-c x" and matches "-c x".
bool matches(char *buf, size_t n, const char *process_name, const char *param_keyword)
{
    size_t name_len = strnlen(buf, n);
    char prog[CMDLINE_SIZE];
    memcpy(prog, buf, name_len);
    prog[name_len] = '\0';
    if (strcmp(basename(prog), process_name) != 0)
        return false;
    if (!param_keyword)
        return true;
    if (name_len >= n)
        return false;  // no NUL after the program name: no arguments
    char *args = buf + name_len + 1;
    for (char *p = args; p < buf + n; p++)
        if (*p == '\0')
            *p = ' ';
    return strstr(args, param_keyword) != nullptr;
}

}  // namespace

// Returns the first match in readdir order, or -1 when nothing matches or /proc cannot be opened.
// Processes whose cmdline reads as empty give n == 0 and are skipped.
extern "C" int get_process_id(const char *process_name, const char *param_keyword)
{
    if (!process_name)
        return -1;
    std::unique_ptr<DIR, dir_closer> proc(opendir("/proc"));
    if (!proc)
        return -1;
    while (const struct dirent *e = readdir(proc.get())) {
        long pid;
        if (!is_pid_dir(proc.get(), e, &pid))
            continue;
        char buf[CMDLINE_SIZE];
        size_t n = read_cmdline(e->d_name, buf);
        if (n > 0 && matches(buf, n, process_name, param_keyword))
            return static_cast<int>(pid);
    }
    return -1;
}
