/* c.file: testing a directory and copying a file.
 *
 * copy_file(src, dst [, src_offset]) copies src from byte src_offset on (the whole file when the offset is
 * 0 or below, or is not an integer) into dst, created or emptied, up to the size src had when it was
 * measured: bytes appended meanwhile (a log file that grows) are not copied, so the copy always ends. It answers true
 * only when every byte was read and written and dst was closed cleanly; a copy that fails part-way leaves dst
 * incomplete. It refuses, without touching dst: a source that is missing, empty, not a regular file or that cannot be
 * opened, an offset at or beyond the source's size, and a dst that is the source itself (same inode, through a hard
 * link, a symbolic link or another spelling of the path). */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#include "lcmd_aux.h"
#include "lcmd_modules.h"

#define LFILE_COPY_BUF 256

static int lfile_access_dir(lua_State *L)
{
    const char *path;
    DIR *dir = nullptr;
    if (lua_gettop(L) == 1 && (path = lcmd_checktext(L, 1, nullptr)) && (dir = opendir(path)))
        closedir(dir);
    lua_pushboolean(L, dir != nullptr);
    return 1;
}

static int lfile_write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

/* Copies size bytes from the current position of in (fewer when the file ends before), skipping the first
 * skip bytes. */
static int lfile_copy_fd(int in, int out, off_t skip, off_t size)
{
    char buf[LFILE_COPY_BUF];
    while (size > 0) {
        size_t want = size < static_cast<off_t>(sizeof buf) ? static_cast<size_t>(size) : sizeof buf;
        ssize_t n = read(in, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        size -= n;
        if (skip >= n) {
            skip -= n;
            continue;
        }
        if (lfile_write_all(out, buf + skip, static_cast<size_t>(n - skip)) < 0)
            return -1;
        skip = 0;
    }
    return 0;
}

/* 0 when src was copied into dst from offset on; -1 otherwise. The descriptors are plain ints closed on
 * every path here, before anything goes back to Lua. */
static int lfile_copy(const char *src, const char *dst, lua_Integer offset)
{
    struct stat sst, dstst;
    if (stat(src, &sst) != 0 || !S_ISREG(sst.st_mode) || sst.st_size == 0)
        return -1;
    if (offset > 0 && offset >= static_cast<lua_Integer>(sst.st_size))
        return -1;
    int in = open(src, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0)
        return -1;
    /* The file opened must be the one measured: a swap in between would change what offset means. */
    if (fstat(in, &sst) != 0 || !S_ISREG(sst.st_mode)) {
        close(in);
        return -1;
    }
    /* Opened without O_TRUNC, so that copying a file onto itself is found before anything is lost, and
     * without blocking, so that a FIFO nobody reads is refused instead of hanging the caller. */
    int out = open(dst, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (out < 0 || fcntl(out, F_SETFL, 0) != 0) {
        if (out >= 0)
            close(out);
        close(in);
        return -1;
    }
    int rc = -1;
    if (fstat(out, &dstst) == 0 && !(dstst.st_dev == sst.st_dev && dstst.st_ino == sst.st_ino) &&
        (!S_ISREG(dstst.st_mode) || ftruncate(out, 0) == 0))
        rc = lfile_copy_fd(in, out, offset > 0 ? static_cast<off_t>(offset) : 0, sst.st_size);
    close(in);
    if (close(out) != 0)
        rc = -1;
    return rc;
}

static int lfile_copy_file(lua_State *L)
{
    int top = lua_gettop(L);
    const char *src, *dst;
    if (top < 2 || !(src = lcmd_checktext(L, 1, nullptr)) || !(dst = lcmd_checktext(L, 2, nullptr))) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_Integer offset = (top > 2 && lua_isinteger(L, 3)) ? lua_tointeger(L, 3) : 0;
    lua_pushboolean(L, lfile_copy(src, dst, offset) == 0);
    return 1;
}

static const luaL_Reg lcmd_file[] = {
    {"access_dir", lfile_access_dir},
    {"copy_file", lfile_copy_file},
    {nullptr, nullptr},
};

extern "C" int luaopen_file(lua_State *L)
{
    luaL_newlib(L, lcmd_file);
    return 1;
}
