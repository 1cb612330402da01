/* c.ssl: TLS client connections over stream sockets that the script has already connected, over mbed TLS 2.
 *
 * A connection is a userdata that holds every library context it needs, the trusted CA set and a 4096-byte
 * receive buffer in front of the library. From a successful wrap on it owns the descriptor and closes it
 * on release (close or collection); a failed wrap leaves the descriptor to the caller.
 *
 * Every server is verified against the CA set named by the environment variable LSSL_CA_PATH (a file of
 * PEM or DER certificates or a directory of them; default LSSL_CA_PATH_DEFAULT), looked at each time a
 * descriptor is wrapped. When sni named the server, its certificate must match that name as well. TLS 1.2
 * is the lowest protocol version offered: the library's default preset would still accept 1.0 and 1.1.
 * A path that is neither a regular file nor a directory fails at once, and only regular files are read
 * (a FIFO or a device in a directory is skipped), without blocking.
 *
 * Parsing the system's CA bundle takes milliseconds and some hundred kilobytes, so each Lua state keeps
 * the set it parsed last (registry field LSSL_CA_CACHE) and parses again only when what it was read from
 * changes: the path, or the status (identity, size, modification and change times, links followed) of the
 * file or of the directory and every entry in it; checking costs a status query per file. A set read
 * while one of its files had changed within the last second is read again at the next wrap, since a
 * second change within the file system's clock tick could leave the status as it was. The set is not
 * shared between states: verification writes into the parsed keys (cached curve tables), so it belongs
 * to one thread. A connection holds its set as its user value, so a set outlives every connection that
 * uses it.
 *
 * A worker thread's cancel may act while a read waits for the server (a raw wait): the connection's
 * contexts belong to the state, which the cancelled worker closes.
 *
 * Results follow the socket module's shapes (nil, a text, the partial data); nothing is logged, and only
 * a wrong object or a non-text where a text is needed raises the scripting library's argument error.
 * The frames hold plain C storage only: such an error leaves nothing behind. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#include "app_dpi_process.h"
#include "lcmd_aux.h"
#include "lcmd_modules.h"

#define LSSL_METAT_NAME "Lssl:Connection"
#ifndef LSSL_CA_PATH_DEFAULT
#define LSSL_CA_PATH_DEFAULT "/etc/ssl/certs/ca-certificates.crt"
#endif
/* The personalisation of every connection's random generator: 11 characters, no NUL handed over. */
#ifndef LSSL_PERS
#define LSSL_PERS "velnor-tls1"
#endif
#define BUF_SIZE 4096
#define LSSL_CA_METAT_NAME "Lssl:CASet"
#define LSSL_CA_CACHE "Lssl:CACache"
/* The largest CA file read; the system's bundle is some hundred kilobytes. */
#define LSSL_CA_FILE_MAX (16u << 20)

enum { IO_DONE = 0, IO_WANT_READ = 1, IO_CLOSED = 2, IO_NOT_SUPPORTED_MODE = 3, IO_INVALID_MODE = 4 };

typedef struct t_buffer_ {
    size_t birthday;
    uint32_t sent;
    uint32_t received;
    uint32_t first;
    uint32_t last;
    unsigned char data[BUF_SIZE];
    mbedtls_ssl_context *ioctx;
} t_buffer;

typedef struct lssl_udata_ {
    mbedtls_net_context server_fd;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context ctr_drbg;
    mbedtls_entropy_context entropy;
    int init_done;
    t_buffer tbuf;
} lssl_udata_t;

static const char pers[] = LSSL_PERS;
static_assert(sizeof pers - 1 == 11, "the personalisation text has 11 characters");

/* ---- set-up and release ---- */

static void ssl_free(lssl_udata_t *u)
{
    if (!u->init_done)
        return;
    mbedtls_net_free(&u->server_fd);
    mbedtls_ssl_free(&u->ssl);
    mbedtls_ssl_config_free(&u->conf);
    mbedtls_ctr_drbg_free(&u->ctr_drbg);
    mbedtls_entropy_free(&u->entropy);
    u->init_done = 0;
}

/* A parsed CA set and what it was parsed from. */
typedef struct lssl_ca_t {
    mbedtls_x509_crt crt;
    int ready;    /* crt initialised */
    int settled;  /* no file had changed within a second of the read: an equal status means equal content */
    uint64_t sig; /* the status of what was read (lssl_ca_scan) */
    char path[4096];
} lssl_ca_t;

static int lssl_ca_gc(lua_State *L)
{
    lssl_ca_t *ca = static_cast<lssl_ca_t *>(luaL_checkudata(L, 1, LSSL_CA_METAT_NAME));
    if (ca->ready)
        mbedtls_x509_crt_free(&ca->crt);
    ca->ready = 0;
    return 0;
}

/* FNV-1a over the fields of a status that change when a file is replaced, rewritten or retargeted. */
static uint64_t lssl_sig_stat(uint64_t h, const struct stat *st, time_t *newest)
{
    const int64_t f[] = {static_cast<int64_t>(st->st_dev),         static_cast<int64_t>(st->st_ino),
                         static_cast<int64_t>(st->st_mode),        static_cast<int64_t>(st->st_size),
                         static_cast<int64_t>(st->st_mtim.tv_sec), static_cast<int64_t>(st->st_mtim.tv_nsec),
                         static_cast<int64_t>(st->st_ctim.tv_sec), static_cast<int64_t>(st->st_ctim.tv_nsec)};
    const unsigned char *p = reinterpret_cast<const unsigned char *>(f);
    for (size_t i = 0; i < sizeof f; i++)
        h = (h ^ p[i]) * 1099511628211u;
    time_t t = st->st_mtim.tv_sec > st->st_ctim.tv_sec ? st->st_mtim.tv_sec : st->st_ctim.tv_sec;
    if (t > *newest)
        *newest = t;
    return h;
}

static uint64_t lssl_sig_text(uint64_t h, const char *s)
{
    for (; *s; s++)
        h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211u;
    return h;
}

static int lssl_ca_dot(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

/* The signature of what path names now: its status, and for a directory every entry's name and status
 * (summed, so the order of the entries does not count). 0, or -1 when path is neither a regular file nor
 * a directory or cannot be read. *newest is the latest modification or change time seen. */
static int lssl_ca_scan(const char *path, uint64_t *sig, time_t *newest, int *isdir)
{
    struct stat st;
    if (stat(path, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return -1;
    *newest = 0;
    *isdir = S_ISDIR(st.st_mode);
    uint64_t h = lssl_sig_stat(14695981039346656037u, &st, newest);
    if (*isdir) {
        DIR *d = opendir(path);
        if (!d)
            return -1;
        for (struct dirent *e; (e = readdir(d)) != nullptr;) {
            if (lssl_ca_dot(e->d_name))
                continue;
            uint64_t eh = lssl_sig_text(14695981039346656037u, e->d_name);
            if (fstatat(dirfd(d), e->d_name, &st, 0) == 0)
                eh = lssl_sig_stat(eh, &st, newest);
            else
                eh = lssl_sig_text(eh, "?");
            h += eh;
        }
        closedir(d);
    }
    *sig = h;
    return 0;
}

/* Parses the certificates of one regular file into crt, read whole without blocking; what parses is kept
 * beside what does not, as the library does. */
static void lssl_ca_parse_file(mbedtls_x509_crt *crt, const char *path)
{
    size_t len = 0;
    char *buf = app_read_file(path, LSSL_CA_FILE_MAX, &len);
    if (!buf)
        return;
    /* With its terminating NUL, as the library's own file parse hands it over (PEM needs it). */
    mbedtls_x509_crt_parse(crt, reinterpret_cast<const unsigned char *>(buf), len + 1);
    free(buf);
}

static void lssl_ca_parse(mbedtls_x509_crt *crt, const char *path, int isdir)
{
    if (!isdir) {
        lssl_ca_parse_file(crt, path);
        return;
    }
    DIR *d = opendir(path);
    if (!d)
        return;
    char entry[sizeof((lssl_ca_t *)0)->path + 256];
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        int n = snprintf(entry, sizeof entry, "%s/%s", path, e->d_name);
        if (!lssl_ca_dot(e->d_name) && n > 0 && static_cast<size_t>(n) < sizeof entry)
            lssl_ca_parse_file(crt, entry);
    }
    closedir(d);
}

/* Pushes the state's CA set for LSSL_CA_PATH, parsing it when the cached one may differ, and returns it;
 * NULL (nothing pushed) when the path cannot be read or nothing in it parses. May raise a memory error;
 * a set made before it is collected with its certificates. */
static lssl_ca_t *lssl_push_ca(lua_State *L)
{
    const char *path = getenv("LSSL_CA_PATH");
    if (!path || !*path)
        path = LSSL_CA_PATH_DEFAULT;
    uint64_t sig;
    time_t newest;
    int isdir;
    time_t now = time(nullptr);
    if (strlen(path) >= sizeof((lssl_ca_t *)0)->path || lssl_ca_scan(path, &sig, &newest, &isdir) != 0)
        return nullptr;
    lua_getfield(L, LUA_REGISTRYINDEX, LSSL_CA_CACHE);
    lssl_ca_t *ca = static_cast<lssl_ca_t *>(luaL_testudata(L, -1, LSSL_CA_METAT_NAME));
    if (ca && ca->ready && ca->settled && ca->sig == sig && strcmp(ca->path, path) == 0)
        return ca;
    lua_pop(L, 1);

    ca = static_cast<lssl_ca_t *>(lcmd_class_new(L, LSSL_CA_METAT_NAME, sizeof *ca));
    mbedtls_x509_crt_init(&ca->crt);
    ca->ready = 1;
    /* Scanned before it is read: a change in between makes the next scan differ, never the reverse. */
    lssl_ca_parse(&ca->crt, path, isdir);
    if (ca->crt.version == 0) {
        lua_pop(L, 1); /* the collector frees what was parsed */
        return nullptr;
    }
    ca->sig = sig;
    ca->settled = newest + 1 < now;
    strcpy(ca->path, path);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, LSSL_CA_CACHE);
    return ca;
}

/* Steps of wrap after the userdata exists; returns NULL or the failing step's text. */
static const char *lssl_setup(lssl_udata_t *u, mbedtls_x509_crt *ca)
{
    mbedtls_net_init(&u->server_fd);
    mbedtls_ssl_init(&u->ssl);
    mbedtls_ssl_config_init(&u->conf);
    mbedtls_ctr_drbg_init(&u->ctr_drbg);
    mbedtls_entropy_init(&u->entropy);
    u->init_done = 1;
    u->tbuf.first = u->tbuf.last = 0;
    u->tbuf.sent = u->tbuf.received = 0;
    u->tbuf.birthday = static_cast<size_t>(time(nullptr));
    u->tbuf.ioctx = &u->ssl;

    if (mbedtls_ctr_drbg_seed(&u->ctr_drbg, mbedtls_entropy_func, &u->entropy,
                              reinterpret_cast<const unsigned char *>(pers), sizeof pers - 1) != 0)
        return "ctr_drbg_seed_failed";
    if (mbedtls_ssl_config_defaults(&u->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0)
        return "ssl_config_defaults_failed";
    mbedtls_ssl_conf_min_version(&u->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_authmode(&u->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&u->conf, ca, nullptr);
    mbedtls_ssl_conf_rng(&u->conf, mbedtls_ctr_drbg_random, &u->ctr_drbg);
    if (mbedtls_ssl_setup(&u->ssl, &u->conf) != 0)
        return "ssl_setup_failed";
    return nullptr;
}

static int lssl_wrap(lua_State *L)
{
    if (lua_gettop(L) != 1) {
        lua_pushnil(L);
        lua_pushstring(L, "wrong format");
        return 2;
    }
    int fd = static_cast<int>(lua_tointegerx(L, 1, nullptr));
    lssl_ca_t *ca = lssl_push_ca(L);
    if (!ca) {
        lua_pushnil(L);
        lua_pushstring(L, "ca_load_failed");
        return 2;
    }
    lssl_udata_t *u = static_cast<lssl_udata_t *>(lua_newuserdata(L, sizeof *u));
    if (!u) {
        lua_pushnil(L);
        lua_pushstring(L, "lua_newuserdata failed");
        return 2;
    }
    memset(u, 0, sizeof *u);
    const char *err = lssl_setup(u, &ca->crt);
    if (err) {
        ssl_free(u); /* before any push that may raise: the descriptor is not stored yet, so it stays open */
        lua_pushnil(L);
        lua_pushstring(L, err);
        return 2;
    }
    u->server_fd.fd = fd;
    luaL_setmetatable(L, LSSL_METAT_NAME);
    lua_pushvalue(L, -2);
    lua_setuservalue(L, -2); /* the connection keeps its CA set alive */
    return 1;
}

/* ---- transport ---- */

/* Waits for readability with poll (descriptors above FD_SETSIZE work too), as a raw wait. */
static int lssl_poll_in(int fd, int ms)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    int cs = lcmd_rawwait_begin();
    int rc = poll(&pfd, 1, ms);
    lcmd_rawwait_end(cs);
    return rc;
}

static int lssl_recv_timeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout)
{
    int fd = (static_cast<mbedtls_net_context *>(ctx))->fd;
    if (fd < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    int rc = lssl_poll_in(fd, timeout == 0 ? -1 : (timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout)));
    if (rc == 0)
        return MBEDTLS_ERR_SSL_TIMEOUT;
    if (rc < 0)
        return errno == EINTR ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
    return mbedtls_net_recv(ctx, buf, len);
}

/* Without a timeout: a blocking descriptor waits in poll first, so that the wait is a raw wait; a
 * non-blocking one reads at once (want-read when nothing is there). */
static int lssl_recv(void *ctx, unsigned char *buf, size_t len)
{
    int fd = (static_cast<mbedtls_net_context *>(ctx))->fd;
    int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (flags >= 0 && !(flags & O_NONBLOCK) && lssl_poll_in(fd, -1) < 0 && errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    return mbedtls_net_recv(ctx, buf, len);
}

/* No send or receive callbacks yet, or a released (wiped) context: the library is not to run at all, so
 * nothing goes out and the handshake can still start from the beginning. */
static int lssl_unusable(const mbedtls_ssl_context *ssl) { return ssl->conf == nullptr || ssl->f_send == nullptr; }

/* ---- the receive buffer ---- */

static int io_recv(t_buffer *buf)
{
    if (lssl_unusable(buf->ioctx))
        return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    return mbedtls_ssl_read(buf->ioctx, buf->data, BUF_SIZE);
}

static int buffer_isempty(const t_buffer *buf) { return buf->first >= buf->last; }

/* Hands out data[first..last), reading once into data[0..] when nothing is left. */
static int buffer_get(t_buffer *buf, const unsigned char **data, size_t *count)
{
    int status = IO_DONE;
    if (buffer_isempty(buf)) {
        int n = io_recv(buf);
        buf->first = 0;
        buf->last = n > 0 ? static_cast<uint32_t>(n) : 0;
        if (n == 0)
            status = IO_CLOSED;
        else if (n == MBEDTLS_ERR_SSL_WANT_READ)
            status = IO_WANT_READ;
        else if (n < 0)
            status = n;
    }
    *data = buf->data + buf->first;
    *count = buf->last - buf->first;
    return status;
}

static void buffer_skip(t_buffer *buf, size_t n)
{
    buf->received += static_cast<uint32_t>(n);
    buf->first += static_cast<uint32_t>(n);
    if (buffer_isempty(buf))
        buf->first = buf->last = 0;
}

static int recvline(t_buffer *buf, luaL_Buffer *b)
{
    int status = IO_DONE;
    while (status == IO_DONE) {
        const unsigned char *data;
        size_t count, pos = 0;
        status = buffer_get(buf, &data, &count);
        while (pos < count && data[pos] != '\n') {
            if (data[pos] != '\r')
                luaL_addchar(b, static_cast<char>(data[pos]));
            pos++;
        }
        if (pos < count) {
            buffer_skip(buf, pos + 1);
            break;
        }
        buffer_skip(buf, pos);
    }
    return status;
}

static int recvraw(t_buffer *buf, size_t wanted, luaL_Buffer *b)
{
    int status = IO_DONE;
    size_t total = 0;
    while (status == IO_DONE) {
        const unsigned char *data;
        size_t count;
        status = buffer_get(buf, &data, &count);
        if (count > wanted - total)
            count = wanted - total;
        luaL_addlstring(b, reinterpret_cast<const char *>(data), count);
        buffer_skip(buf, count);
        total += count;
        if (total >= wanted)
            break;
    }
    return status;
}

/* The text of a receive status; code texts are formatted into the caller's storage. */
static const char *get_errstr(int status, char *tmp, size_t size)
{
    switch (status) {
    case IO_DONE: return "";
    case IO_WANT_READ: return "wantread";
    case IO_CLOSED: return "closed";
    case IO_NOT_SUPPORTED_MODE: return "not supported mode";
    case IO_INVALID_MODE: return "invalid mode";
    default: snprintf(tmp, size, "ssl_read errcode (%d)", status); return tmp;
    }
}

/* ---- methods ---- */

static lssl_udata_t *lssl_check(lua_State *L)
{
    return static_cast<lssl_udata_t *>(luaL_checkudata(L, 1, LSSL_METAT_NAME));
}

static int lssl_wrong_format(lua_State *L, int ok)
{
    if (ok)
        lua_pushboolean(L, 0);
    else
        lua_pushnil(L);
    lua_pushstring(L, "wrong format");
    return 2;
}

static int lssl_getfd(lua_State *L)
{
    lua_pushnumber(L, static_cast<lua_Number>(lssl_check(L)->server_fd.fd));
    return 1;
}

static int lssl_getstats(lua_State *L)
{
    lssl_udata_t *u = lssl_check(L);
    lua_pushnumber(L, static_cast<lua_Number>(u->tbuf.received));
    lua_pushnumber(L, static_cast<lua_Number>(u->tbuf.sent));
    lua_pushnumber(L, static_cast<lua_Number>(static_cast<size_t>(time(nullptr)) - u->tbuf.birthday));
    return 3;
}

static const struct {
    const char *name;
    int opt;
    const char *failure;
} lssl_options[] = {
    {"recv-buffer-size", SO_RCVBUF, "getsockopt SO_RCVBUF failed"},
    {"send-buffer-size", SO_SNDBUF, "getsockopt SO_SNDBUF failed"},
};

static int lssl_getoption(lua_State *L)
{
    if (lua_gettop(L) != 2)
        return lssl_wrong_format(L, 0);
    lssl_udata_t *u = lssl_check(L);
    if (!lua_isstring(L, 2))
        return lssl_wrong_format(L, 0);
    const char *name = lua_tostring(L, 2);
    for (const auto &o : lssl_options) {
        if (strcmp(name, o.name) != 0)
            continue;
        int v = 0;
        socklen_t len = sizeof v;
        if (getsockopt(u->server_fd.fd, SOL_SOCKET, o.opt, &v, &len) != 0) {
            lua_pushnil(L);
            lua_pushstring(L, o.failure);
            return 2;
        }
        lua_pushinteger(L, v);
        return 1;
    }
    lua_pushnil(L);
    lua_pushstring(L, "not support this optname");
    return 2;
}

static int lssl_settimeout(lua_State *L)
{
    if (lua_gettop(L) != 2)
        return lssl_wrong_format(L, 1);
    lssl_udata_t *u = lssl_check(L);
    uint32_t t = static_cast<uint32_t>(lua_tointegerx(L, 2, nullptr));
    if (u->init_done) {
        mbedtls_ssl_conf_read_timeout(&u->conf, t * 1000u);
        if (t != 0)
            mbedtls_ssl_set_bio(&u->ssl, &u->server_fd, mbedtls_net_send, nullptr, lssl_recv_timeout);
        else
            mbedtls_ssl_set_bio(&u->ssl, &u->server_fd, mbedtls_net_send, lssl_recv, nullptr);
    }
    lua_pushboolean(L, 1);
    return 1;
}

/* true, or false and "errcode (%d)" with the library's code. */
static int lssl_push_rc(lua_State *L, int rc)
{
    if (rc == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushboolean(L, 0);
    lua_pushfstring(L, "errcode (%d)", rc);
    return 2;
}

static int lssl_dohandshake(lua_State *L)
{
    if (lua_gettop(L) != 1)
        return lssl_wrong_format(L, 1);
    lssl_udata_t *u = lssl_check(L);
    return lssl_push_rc(L, lssl_unusable(&u->ssl) ? MBEDTLS_ERR_SSL_BAD_INPUT_DATA : mbedtls_ssl_handshake(&u->ssl));
}

static int lssl_sni(lua_State *L)
{
    if (lua_gettop(L) != 2)
        return lssl_wrong_format(L, 1);
    lssl_udata_t *u = lssl_check(L);
    if (!u->init_done)
        return lssl_push_rc(L, 0);
    const char *name = lua_isstring(L, 2) ? lua_tostring(L, 2) : nullptr;
    /* A name with a NUL byte would be checked only up to that byte. */
    if (name && !lcmd_checktext(L, 2, nullptr))
        return lssl_push_rc(L, MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
    return lssl_push_rc(L, mbedtls_ssl_set_hostname(&u->ssl, name));
}

static int lssl_send_result(lua_State *L, const char *text, lua_Integer n)
{
    lua_pushnil(L);
    lua_pushstring(L, text);
    lua_pushinteger(L, n);
    return 3;
}

static int lssl_send(lua_State *L)
{
    if (lua_gettop(L) < 2)
        return lssl_send_result(L, "wrong format", 0);
    lssl_udata_t *u = lssl_check(L);
    size_t len;
    const char *data = luaL_checklstring(L, 2, &len);
    size_t start = 0;
    if (lua_gettop(L) >= 3) {
        lua_Integer i = lua_tointegerx(L, 3, nullptr);
        if (static_cast<uint64_t>(i) > len)
            return lssl_send_result(L, "start index overflow", 0);
        start = i > 0 ? static_cast<size_t>(i) - 1 : 0;
    }
    size_t want = len - start;
    int rc = lssl_unusable(&u->ssl)
                 ? MBEDTLS_ERR_SSL_BAD_INPUT_DATA
                 : mbedtls_ssl_write(&u->ssl, reinterpret_cast<const unsigned char *>(data) + start, want);
    if (rc < 0) {
        char text[48];
        snprintf(text, sizeof text, "ssl_write errcode (%d)", rc);
        return lssl_send_result(L, text, 0);
    }
    u->tbuf.sent += static_cast<uint32_t>(rc);
    if (static_cast<size_t>(rc) < want)
        return lssl_send_result(L, "wantwrite", rc);
    lua_pushinteger(L, rc);
    return 1;
}

static int lssl_receive(lua_State *L)
{
    if (lua_gettop(L) == 0)
        return lssl_wrong_format(L, 0);
    lssl_udata_t *u = lssl_check(L);
    size_t plen;
    const char *prefix = luaL_optlstring(L, 3, "", &plen);
    int status;
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    luaL_addlstring(&b, prefix, plen);
    if (lua_isnumber(L, 2)) {
        uint32_t wanted = static_cast<uint32_t>(lua_tointegerx(L, 2, nullptr));
        if (plen > 0 && wanted <= plen)
            status = IO_DONE;
        else
            status = recvraw(&u->tbuf, wanted - plen, &b);
    } else {
        const char *p = luaL_optstring(L, 2, "*l");
        if (p[0] == '*' && p[1] == 'l')
            status = recvline(&u->tbuf, &b);
        else if (p[0] == '*' && p[1] == 'a')
            status = IO_NOT_SUPPORTED_MODE;
        else
            status = IO_INVALID_MODE;
    }
    luaL_pushresult(&b);
    if (status == IO_DONE) {
        lua_pushnil(L);
        lua_pushnil(L);
        return 3;
    }
    char tmp[48];
    lua_pushnil(L);
    lua_pushstring(L, get_errstr(status, tmp, sizeof tmp));
    lua_rotate(L, -3, -1); /* result text last */
    return 3;
}

static int lssl_close(lua_State *L)
{
    if (lua_gettop(L) != 1)
        return lssl_wrong_format(L, 1);
    ssl_free(lssl_check(L));
    lua_pushboolean(L, 1);
    return 1;
}

static int lssl_gc(lua_State *L)
{
    ssl_free(lssl_check(L));
    return 0;
}

static int lssl_tostring(lua_State *L)
{
    lua_pushstring(L, "for the future using");
    return 1;
}

static const luaL_Reg lssl_methods[] = {
    {"getfd", lssl_getfd},
    {"getstats", lssl_getstats},
    {"getoption", lssl_getoption},
    {"settimeout", lssl_settimeout},
    {"dohandshake", lssl_dohandshake},
    {"sni", lssl_sni},
    {"send", lssl_send},
    {"receive", lssl_receive},
    {"close", lssl_close},
    {nullptr, nullptr},
};

static const luaL_Reg lcmd_ssl[] = {
    {"wrap", lssl_wrap},
    {nullptr, nullptr},
};

extern "C" int luaopen_ssl(lua_State *L)
{
    lcmd_class_define(L, LSSL_METAT_NAME, lssl_methods, lssl_gc);
    lcmd_class_define(L, LSSL_CA_METAT_NAME, nullptr, lssl_ca_gc);
    luaL_getmetatable(L, LSSL_METAT_NAME);
    lcmd_setfield_cfunction(L, "__tostring", lssl_tostring);
    lua_pop(L, 1);
    luaL_newlib(L, lcmd_ssl);
    return 1;
}
