// Boot space choice, the boot-check file and the installation of upgrade packages.
#include "watch_daemon.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app_cjson.h"
#include "app_dpi_build.h"
#include "app_dpi_process.h"

namespace {

struct fd_owner {
    int fd = -1;
    ~fd_owner()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct json_owner {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
using json_ptr = std::unique_ptr<cJSON, json_owner>;

std::string bootchk_path()
{
    char path[8192];
    snprintf(path, sizeof(path), "%s/%s", DPI_DATA_DIRNAME, BOOTCHK_FILE);
    return path;
}

mode_t current_umask()
{
    mode_t m = umask(022);
    umask(m);
    return m;
}

// The directory part of a path, with its slash; "." for a bare name.
std::string dir_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? std::string(path, static_cast<size_t>(slash - path) + 1) : std::string(".");
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;  // on with the rest
}

// Removes a file or a whole tree, never following a link.
void tree_remove(const char *path) { nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// Removes what an interrupted write left beside the target: files named like the ones
// temp_beside makes ("<name>." and six letters or digits); with trees, whole directories too.
void leftovers_clean(const char *target, bool trees = false)
{
    const char *slash = strrchr(target, '/');
    std::string base(slash ? slash + 1 : target);
    DIR *d = opendir(dir_of(target).c_str());
    if (!d)
        return;
    struct dirent *de;
    while ((de = readdir(d)) != nullptr) {
        const char *name = de->d_name;
        if (strncmp(name, base.c_str(), base.size()) != 0 || name[base.size()] != '.' ||
            strlen(name) != base.size() + 7)
            continue;
        bool random_tail = true;
        for (const char *c = name + base.size() + 1; *c; c++)
            random_tail = random_tail && isalnum(static_cast<unsigned char>(*c));
        if (random_tail && trees)
            tree_remove((dir_of(target) + name).c_str());
        else if (random_tail)
            unlinkat(dirfd(d), name, 0);  // a directory of that name stays
    }
    closedir(d);
}

// A new file beside the target, created exclusively: it never follows a planted link,
// and the rename replaces the target whole or not at all. A regular target that we may
// not write stays as it is, as it would with a plain open; one we may write keeps its
// permission bits, any other target gets the fresh mode.
int temp_beside(const char *target, std::string &tmp, mode_t *mode)
{
    struct stat st;
    if (lstat(target, &st) == 0 && S_ISREG(st.st_mode)) {
        if (access(target, W_OK) != 0)
            return -1;
        *mode = st.st_mode & 07777;
    }
    leftovers_clean(target);
    tmp = std::string(target) + ".XXXXXX";
    return mkstemp(tmp.data());
}

int commit_temp(int fd, const std::string &tmp, const char *target, mode_t mode)
{
    bool ok = fchmod(fd, mode) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), target) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    // The rename itself reaches the disk before the next step of an upgrade is taken.
    int dfd = open(dir_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

}  // namespace

unsigned int ip_one(char *s, char **save, int shift)
{
    char *part = strtok_r(s, ".", save);
    if (!part)
        return 0;
    unsigned int v = 0;
    for (const signed char *c = reinterpret_cast<const signed char *>(part); *c; c++)
        v = v * 10u + static_cast<unsigned int>(static_cast<int>(*c) - '0');
    return (v % 256u) << shift;
}

unsigned int ip_int(const char *v)
{
    if (!v)
        return 0;
    std::string copy(v);
    char *save = nullptr;
    unsigned int packed = ip_one(copy.data(), &save, 24);
    packed |= ip_one(nullptr, &save, 16);
    packed |= ip_one(nullptr, &save, 8);
    packed |= ip_one(nullptr, &save, 0);
    return packed;
}

int version_cmp(const char *v1, const char *v2) { return static_cast<int>(ip_int(v1) - ip_int(v2)); }

cJSON *bootchk_load(void)
{
    cJSON *root = cjson_from_file(bootchk_path().c_str());
    // Only an object is a boot-check record; anything else counts as no file.
    if (root && !cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return nullptr;
    }
    return root;
}

int bootchk_exit_clean(void)
{
    std::string path = bootchk_path();
    if (access(path.c_str(), R_OK) != 0)
        return 0;
    return unlink(path.c_str()) == 0 ? 1 : 0;
}

int find_boot_space(watch_daemon_t *)
{
    json_ptr root(bootchk_load());
    if (!root)
        return BOOT_SPACE_SYS;
    const char *version = cJSON_GetItemString(root.get(), "version");
    if (!version)
        return BOOT_SPACE_SYS;
    if (version_cmp(version, DPI_PLUGIN_VERSION) < 0) {
        bootchk_exit_clean();
        return BOOT_SPACE_SYS;
    }
    return cJSON_GetItemNumber(root.get(), "plugindata") == 1 ? BOOT_SPACE_DATA : BOOT_SPACE_SYS;
}

int file_write_buf(const char *file, const char *buf, int buflen)
{
    std::string tmp;
    mode_t mode = 0666 & ~current_umask();
    int fd = temp_beside(file, tmp, &mode);
    if (fd < 0)
        return -1;
    if (app_write_all(fd, buf, buflen > 0 ? static_cast<size_t>(buflen) : 0) != 0) {
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    return commit_temp(fd, tmp, file, mode);
}

int copy_file(const char *oldfile, const char *newfile)
{
    fd_owner in, out;
    struct stat st;
    // Only a regular file is copied: a FIFO or a device would block or never end.
    in.fd = open(oldfile, O_RDONLY | O_NONBLOCK);
    if (in.fd >= 0 && (fstat(in.fd, &st) < 0 || !S_ISREG(st.st_mode))) {
        close(in.fd);
        in.fd = -1;
    }
    std::string tmp;
    mode_t mode = 0700 & ~current_umask();
    if (in.fd >= 0)
        out.fd = temp_beside(newfile, tmp, &mode);
    if (in.fd < 0 || out.fd < 0) {
        watch_say("Failed to read or write, in, %d, out, %d\n", in.fd, out.fd);
        return -1;
    }

    char block[1024];
    bool ok = true;
    for (;;) {
        ssize_t r = read(in.fd, block, sizeof(block));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            break;
        if (r < 0 || app_write_all(out.fd, block, static_cast<size_t>(r)) != 0) {
            ok = false;
            break;
        }
        watch_test_pause("copying");
    }
    if (!ok) {
        watch_say("Failed to read or write, in, %d, out, %d\n", in.fd, out.fd);
        unlink(tmp.c_str());
        return -1;
    }
    int fd = out.fd;
    out.fd = -1;
    return commit_temp(fd, tmp, newfile, mode);
}

namespace {

// The unpacked tree waits in data/.unpack.XXXXXX until tar has succeeded.
std::string unpack_base() { return std::string(DPI_DATA_DIRNAME) + "/.unpack"; }

// Moves every entry of from into to: a directory that exists in both is merged, anything else
// replaces its namesake in one rename. False when some entry could not be moved.
bool merge_into(const std::string &from, const std::string &to)
{
    std::vector<std::string> names;
    DIR *d = opendir(from.c_str());
    if (!d)
        return false;
    for (struct dirent *de; (de = readdir(d)) != nullptr;)
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
            names.push_back(de->d_name);
    closedir(d);
    bool ok = true;
    for (const auto &name : names) {
        std::string src = from + "/" + name, dst = to + "/" + name;
        struct stat s, t;
        bool both_dirs =
            lstat(src.c_str(), &s) == 0 && S_ISDIR(s.st_mode) && lstat(dst.c_str(), &t) == 0 && S_ISDIR(t.st_mode);
        if (both_dirs)
            ok = merge_into(src, dst) && ok;
        else if (rename(src.c_str(), dst.c_str()) != 0)
            ok = false;
    }
    return ok;
}

// Unpacks the archive beside the tree in use, then moves it in: a failed or killed tar leaves
// the tree as it was. Extracted files belong to the daemon and get its umask, whoever built the
// archive: programs are started from there only when nobody else may write them.
bool unpack_package(const char *package)
{
    leftovers_clean(unpack_base().c_str(), true);
    std::string staging = unpack_base() + ".XXXXXX";
    if (!mkdtemp(staging.data()))
        return false;
    char cmd[2 * WATCH_PATH_LEN];
    snprintf(cmd, sizeof(cmd), "tar --no-same-owner --no-same-permissions -zxf %s -C %s", package, staging.c_str());
    int status = system(cmd);
    bool ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    watch_test_pause("unpacked");
    ok = ok && merge_into(staging, DPI_DATA_DIRNAME);
    tree_remove(staging.c_str());
    int dfd = open(DPI_DATA_DIRNAME, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        syncfs(dfd);
        close(dfd);
    }
    return ok;
}

}  // namespace

void upgrade_leftovers_clean(void)
{
    char path[WATCH_PATH_LEN];
    snprintf(path, sizeof(path), "%s/%s", DPI_DATA_DIRNAME, DPI_LUABIN_NAME);
    leftovers_clean(path);
    leftovers_clean(bootchk_path().c_str());
    leftovers_clean(unpack_base().c_str(), true);
}

#ifdef WATCH_TEST_PAUSE
void watch_test_pause(const char *step)
{
    const char *at = getenv("OSTRELD_PAUSE_AT");
    if (!at || strcmp(at, step) != 0)
        return;
    watch_say("paused at %s\n", step);
    for (;;)
        pause();
}
#endif

// The order makes every kill survivable: install, then record it in the boot-check file,
// then remove the package. A kill before the record leaves the old boot state and the package
// to install again; a kill after it, the new state. Only the moves of an unpacked tree into
// place, one rename per entry, are not one step.
void daemon_upgrade(watch_daemon_t *, int ret_code)
{
    char package[WATCH_PATH_LEN];
    snprintf(package, sizeof(package), "%s/%s", DPI_TMP_DIRNAME, UPGRADE_FILE);
    struct stat st;
    // A FIFO or a link to a device counts as no package at all.
    if (stat(package, &st) != 0 || !S_ISREG(st.st_mode) || access(package, R_OK) != 0)
        return;

    json_ptr root(bootchk_load());
    if (!root)
        root.reset(cJSON_CreateObject());
    if (!root)
        return;
    if (!cJSON_GetItemString(root.get(), "version"))
        cJSON_AddStringToObject(root.get(), "version", DPI_PLUGIN_VERSION);

    if (ret_code == APP_RETCODE_UPDATE) {
        if (unpack_package(package))
            cJSON_AddNumberToObject(root.get(), "plugindata", 1);
    } else if (ret_code == APP_RETCODE_UPDATE_LUA) {
        char target[WATCH_PATH_LEN];
        snprintf(target, sizeof(target), "%s/%s", DPI_DATA_DIRNAME, DPI_LUABIN_NAME);
        if (copy_file(package, target) == 0)
            cJSON_AddNumberToObject(root.get(), "luadata", 1);
    }
    watch_test_pause("installed");

    char *text = cJSON_PrintUnformatted(root.get());
    bool recorded = text && file_write_buf(bootchk_path().c_str(), text, static_cast<int>(strlen(text))) == 0;
    cJSON_free(text);
    if (!recorded) {
        watch_say("failed to write %s, the package stays\n", bootchk_path().c_str());
        return;
    }
    watch_test_pause("recorded");
    unlink(package);
}
