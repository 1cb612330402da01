/* The baseline client process: bare C, one framed exchange of the request that "CLI_client sys get_info"
 * sends, the reply text printed as it came.
 * Usage: bench_bare_client SOCKET_PATH */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    static const char req[] = "{\"subtype\":\"sys\",\"action\":\"get_info\"}";
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", argv[1]);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, (struct sockaddr *)&addr, sizeof(addr)) < 0)
        return 1;
    static char buf[1 << 16];
    uint32_t n = sizeof(req) - 1;
    memcpy(buf, &n, 4);
    memcpy(buf + 4, req, n);
    if (write(s, buf, 4 + n) != (ssize_t)(4 + n))
        return 1;
    size_t got = 0;
    ssize_t r;
    while (got < sizeof(buf) && (r = read(s, buf + got, sizeof(buf) - got)) > 0)
        got += (size_t)r;
    close(s);
    if (got < 4)
        return 1;
    fwrite(buf + 4, 1, got - 4, stdout);
    putchar('\n');
    return 0;
}
