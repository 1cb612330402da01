// Local command client: one framed JSON request to the scripts over tmp/.__scli, one framed reply back.
#include "lcmd_client.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app_cjson.h"
#include "app_dpi_build.h"
#include "lcmd_frame.h"

// The help text, handed back as the error text when the word count is outside 1 to 3 or argv is
// null; its three forms are the ones cmd_prepare builds.
static const char g_usage[] = "usage is following:\n"
                              "\n"
                              "1. ./CLI_client '{}'\n"
                              "    all is in one json\n"
                              "2. ./CLI_client help [subtype action]\n"
                              "    help usage\n"
                              "       only help, means all brief help\n"
                              "       help and subtype, means subtype help\n"
                              "       help and subtype and action, means action help for such subtype\n"
                              "3. ./CLI_client subtype[:type] action ['{}']\n"
                              "   args will be expanded to '{type = type, subtype = subtype, action = action, ...}'\n"
                              "   last parameter can be empty if action need not any parameter\n";

// Buffer sizes for vsnprintf and snprintf, which cut longer output rather than overflow.
enum {
    ERRTEXT_SIZE = 300,   // error texts are cut at 299 characters
    WORDFORM_SIZE = 256,  // request texts of the word forms are cut at 255 characters
    SOCKPATH_SIZE = 256,  // the socket path is cut at 255 characters (a cut path is then refused as too long)
};

// Leaves *dst as it was on a null or empty source or a failed malloc, so an empty formatted text
// never becomes an error message; the copy is the caller's to free.
static void string_dup(char **dst, const char *src)
{
    if (!dst || !src || !*src)
        return;
    size_t n = strlen(src) + 1;
    char *p = static_cast<char *>(malloc(n));
    if (!p)
        return;
    memcpy(p, src, n);
    *dst = p;
}

static void errtext(char **errmsg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Does nothing when the caller passed no errmsg slot, so each failure path can call it
// unconditionally.
static void errtext(char **errmsg, const char *fmt, ...)
{
    if (!errmsg)
        return;
    char buf[ERRTEXT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    string_dup(errmsg, buf);
}

// The system's text for an error, safe on any thread.
static const char *sys_text(int err, char *buf, size_t size) { return strerror_r(err, buf, size); }

static char *word_form(char **errmsg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Builds the help and one- and two-word requests; the words go into the JSON text as given, and
// the result is cut at 255 characters.
static char *word_form(char **errmsg, const char *fmt, ...)
{
    char buf[WORDFORM_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    char *req = strdup(buf);
    if (!req)
        errtext(errmsg, "malloc failed");
    return req;
}

// Returns 1 and sets the error text when len exceeds LCMD_FRAME_MAX_SEND, the most one frame can
// carry; 0 otherwise.
static int too_long(size_t len, char **errmsg)
{
    if (len <= LCMD_FRAME_MAX_SEND)
        return 0;
    errtext(errmsg, "request too long(%zu)", len);
    return 1;
}

// The three-word form: the third word's object with "subtype" and "action" appended after its own members.
static char *json_form(char **argv, char **errmsg)
{
    cJSON *root = cJSON_Parse(argv[2]);
    // Only an object can take the two added members; cJSON_Delete accepts the null of a failed
    // parse.
    if (!root || !cJSON_IsObject(root)) {
        cJSON_Delete(root);
        errtext(errmsg, "failed to json parse");
        return nullptr;
    }
    cJSON *subtype = cJSON_CreateString(argv[0]);
    cJSON *action = cJSON_CreateString(argv[1]);
    char *printed = nullptr;
    // Once added, subtype and action belong to root and are freed with it; if either creation
    // failed, both are freed here, since neither was attached.
    if (subtype && action) {
        cJSON_AddItemToObject(root, "subtype", subtype);
        cJSON_AddItemToObject(root, "action", action);
        printed = cJSON_PrintUnformatted(root);
    } else {
        cJSON_Delete(subtype);
        cJSON_Delete(action);
    }
    cJSON_Delete(root);
    if (!printed) {
        errtext(errmsg, "failed to PrintUnformatted");
        return nullptr;
    }
    char *req = nullptr;
    if (!too_long(strlen(printed), errmsg)) {
        req = strdup(printed);
        if (!req)
            errtext(errmsg, "malloc failed");
    }
    // The printed text came from cJSON's allocator, so it goes back through cJSON_free, while the
    // strdup copy returned to the caller is freed with free.
    cJSON_free(printed);
    return req;
}

// Chooses the request form from the words. Example: "acl list" has argc 2 and becomes
// {"action":"list", "subtype":"acl"}: the first word is the subtype and the second the action,
// while a single word is the action alone.
static char *cmd_prepare(int argc, char **argv, char **errmsg)
{
    if (strcmp(argv[0], "help") == 0) {
        if (argc == 1)
            return word_form(errmsg, "{\"action\":\"help\"}");
        if (argc == 2)
            return word_form(errmsg, "{\"action\":\"help\", \"subtype\":\"%s\"}", argv[1]);
        return word_form(errmsg, "{\"action\":\"help\", \"subtype\":\"%s\", \"name\":\"%s\"}", argv[1], argv[2]);
    }
    // A single word that starts with '{' is sent verbatim, without being parsed here.
    if (argc == 1 && argv[0][0] == '{') {
        // Checked before the copy: a text the length word cannot carry is never duplicated.
        if (too_long(strlen(argv[0]), errmsg))
            return nullptr;
        char *req = strdup(argv[0]);
        if (!req)
            errtext(errmsg, "malloc failed");
        return req;
    }
    // A single word starting with '[' yields no request and no error text, so lcmd_client returns
    // -1 silently.
    if (argc == 1 && argv[0][0] == '[')
        return nullptr;
    if (argc == 1)
        return word_form(errmsg, "{\"action\":\"%s\"}", argv[0]);
    if (argc == 2)
        return word_form(errmsg, "{\"action\":\"%s\", \"subtype\":\"%s\"}", argv[1], argv[0]);
    return json_form(argv, errmsg);
}

/* Connects in blocking mode, then switches to non-blocking. The connect blocks while the server's
 * queue of pending connections is full, so it is bounded by the budget too (SO_SNDTIMEO) and spends from it. */
static int local_sock_connect(const char *name, char **errmsg, struct timeval *ptv)
{
    char sbuf[128];
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    size_t len = strlen(name);
    // The path needs room for its terminator in sun_path, which the memset has already zeroed.
    if (len >= sizeof(addr.sun_path)) {
        // A cut path names another file: refuse it rather than connect there.
        errtext(errmsg, "Failed to connect path %s, err is %s", name, sys_text(ENAMETOOLONG, sbuf, sizeof(sbuf)));
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name, len);

    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        errtext(errmsg, "failed to create sock, %s. path(%s)", sys_text(errno, sbuf, sizeof(sbuf)), name);
        return -1;
    }
    // The start is taken before setsockopt so the budget also pays for a connect that waited on
    // the send timeout; if setsockopt fails, connect is skipped and its errno is reported.
    int64_t start = lcmd_now_us();
    int rc = setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, ptv, sizeof(*ptv));
    if (rc == 0)
        rc = connect(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    // errno is saved before lcmd_budget_spend runs, so the text names the failing socket call.
    int err = errno;
    lcmd_budget_spend(ptv, start);
    if (rc < 0) {
        errtext(errmsg, "Failed to connect path %s, err is %s", name, sys_text(err, sbuf, sizeof(sbuf)));
        close(sock);
        return -1;
    }
    // Non-blocking from here on, so the frame send and receive can wait within the remaining
    // budget in ptv.
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        errtext(errmsg, "Failed to connect path %s, err is %s", name, sys_text(errno, sbuf, sizeof(sbuf)));
        close(sock);
        return -1;
    }
    return sock;
}

static int local_sock_write(int sock, const char *msg, char **errmsg, struct timeval *ptv)
{
    char sbuf[128];
    int detail = 0;
    size_t len = strlen(msg);
    // Turns each frame-send outcome into one error text; TOOLONG reuses too_long for the same
    // wording as the early checks, and in the default case detail holds an errno value.
    switch (lcmd_frame_send(sock, msg, len, ptv, &detail)) {
    case LCMD_IO_DONE: return 0;
    case LCMD_IO_NOMEM: errtext(errmsg, "malloc failed"); break;
    case LCMD_IO_TOOLONG: too_long(len, errmsg); break;
    case LCMD_IO_NOT_READY: errtext(errmsg, "[%s] failed to write ready, ret(%d)", __func__, detail); break;
    default: errtext(errmsg, "[%s] sock error(%s)", __func__, sys_text(detail, sbuf, sizeof(sbuf))); break;
    }
    return -1;
}

static int stream_read(int sock, char **errmsg, struct timeval *ptv, unsigned char *msg, size_t msg_len)
{
    char sbuf[128];
    int detail = 0;
    // Succeeds only when exactly msg_len bytes arrived within the budget; a peer that closes first
    // is reported as closed.
    switch (lcmd_recv_all(sock, msg, msg_len, ptv, &detail)) {
    case LCMD_IO_DONE: return 0;
    case LCMD_IO_CLOSED: errtext(errmsg, "read sock is closed"); break;
    case LCMD_IO_NOT_READY: errtext(errmsg, "[%s] failed to read ready, ret(%d)", __func__, detail); break;
    default: errtext(errmsg, "[%s] sock error(%s)", __func__, sys_text(detail, sbuf, sizeof(sbuf))); break;
    }
    return -1;
}

static int local_sock_read(int sock, char **result, char **errmsg, struct timeval *ptv)
{
    uint32_t word = 0;
    // The length word is read into a uint32_t and compared unconverted against
    // LCMD_FRAME_MAX_RECV.
    if (stream_read(sock, errmsg, ptv, reinterpret_cast<unsigned char *>(&word), LCMD_FRAME_HDR_LEN) < 0)
        return -1;
    // Peers count the length in signed 32 bits; a larger word is refused, never read in part.
    if (word > LCMD_FRAME_MAX_RECV) {
        errtext(errmsg, "[%s] reply too long(%u)", __func__, word);
        return -1;
    }
    size_t msg_len = word;
    // One extra byte for the terminator; a zero-length reply becomes an empty string.
    char *msg = static_cast<char *>(malloc(msg_len + 1));
    if (!msg) {
        errtext(errmsg, "malloc failed");
        return -1;
    }
    if (stream_read(sock, errmsg, ptv, reinterpret_cast<unsigned char *>(msg), msg_len) < 0) {
        free(msg);
        return -1;
    }
    msg[msg_len] = '\0';
    *result = msg;
    return 0;
}

extern "C" int lcmd_client(const char *tmppath, int argc, char **argv, char **resultmsg, char **errmsg)
{
    // One timeval is passed to connect, write and read in turn, each spending from what the
    // previous step left.
    struct timeval tv = {LOCAL_SOCK_WAIT_WRITE_READ_TIMEOUT, 0};
    if (argc < 1 || argc > 3 || !argv) {
        string_dup(errmsg, g_usage);
        return -1;
    }
    // A null word fails with no error text.
    for (int i = 0; i < argc; i++)
        if (!argv[i])
            return -1;
    char *req = cmd_prepare(argc, argv, errmsg);
    if (!req)
        return -1;

    int ret = -1;
    char name[SOCKPATH_SIZE];
    if (!tmppath || !*tmppath) {
        // No tmp directory: there is no socket to reach, and no other path is tried.
        char sbuf[128];
        errtext(errmsg, "Failed to connect path %s, err is %s", "(no tmp dir)/" DPI_SOCK_NAME,
                sys_text(ENOENT, sbuf, sizeof(sbuf)));
    } else {
        snprintf(name, sizeof(name), "%s/%s", tmppath, DPI_SOCK_NAME);
        int sock = local_sock_connect(name, errmsg, &tv);
        if (sock >= 0) {
            char *reply = nullptr;
            if (local_sock_write(sock, req, errmsg, &tv) == 0 && local_sock_read(sock, &reply, errmsg, &tv) == 0) {
                // The reply passes to the caller when a slot was given; otherwise it is freed
                // here.
                if (resultmsg)
                    *resultmsg = reply;
                else
                    free(reply);
                ret = 0;
            }
            close(sock);
        }
    }
    free(req);
    return ret;
}

// The first argument is accepted and ignored.
extern "C" int client_runmsg(const char *, const char *tmppath, int argc, char **argv, char **resultmsg, char **errmsg)
{
    return lcmd_client(tmppath, argc, argv, resultmsg, errmsg);
}

// Prints the error text when there is one; otherwise it prints the reply reformatted by
// cJSON_Print, and a reply that does not parse as JSON prints nothing. The return code is
// lcmd_client's either way.
extern "C" int app_lcmd_client(const char *dirname, const char *tmppath, int argc, char **argv)
{
    char *resultmsg = nullptr, *errmsg = nullptr;
    int ret = client_runmsg(dirname, tmppath, argc, argv, &resultmsg, &errmsg);
    if (errmsg) {
        printf("%s\n", errmsg);
        fflush(stdout);
        free(errmsg);
    } else if (resultmsg) {
        cJSON *root = cJSON_Parse(resultmsg);
        if (root) {
            char *text = cJSON_Print(root);
            if (text) {
                printf("%s\n", text);
                fflush(stdout);
                cJSON_free(text);
            }
            cJSON_Delete(root);
        }
    }
    free(resultmsg);
    return ret;
}
