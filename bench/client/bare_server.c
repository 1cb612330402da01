/* The baseline server: bare C in a process of its own, one connection at a time as the bundle serves,
 * reading one request frame and writing one reply frame with the text of a real reply (given in a file).
 * Usage: bench_bare_server SOCKET_PATH REPLY_FILE */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int read_all(int fd, void *buf, size_t len)
{
    for (size_t got = 0; got < len;) {
        ssize_t n = read(fd, (char *)buf + got, len - got);
        if (n <= 0)
            return -1;
        got += (size_t)n;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    FILE *f = fopen(argv[2], "rb");
    if (!f)
        return 1;
    static char reply[1 << 20];
    size_t n = fread(reply + 4, 1, sizeof(reply) - 4, f);
    fclose(f);
    uint32_t len = (uint32_t)n;
    memcpy(reply, &len, 4);

    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", argv[1]);
    unlink(argv[1]);
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0 || bind(lfd, (struct sockaddr *)&addr, sizeof(addr)) < 0 || listen(lfd, 32) < 0)
        return 1;
    static char req[1 << 20];
    for (;;) {
        int fd = accept(lfd, NULL, NULL);
        if (fd < 0)
            continue;
        uint32_t want;
        if (read_all(fd, &want, 4) == 0 && want <= sizeof(req) && read_all(fd, req, want) == 0 &&
            write(fd, reply, 4 + n) != (ssize_t)(4 + n))
            fprintf(stderr, "short write\n");
        close(fd);
    }
}
