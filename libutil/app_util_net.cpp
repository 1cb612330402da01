// Interface queries by name and MAC-address texts.
#include "app_util_net.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// A query socket closed on every path.
struct QuerySocket {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ~QuerySocket()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The name must fit the request's 16-byte field whole: a cut name could name another interface.
bool fill_request(struct ifreq &ifr, const char *dev_name)
{
    if (dev_name == nullptr)
        return false;
    size_t len = strnlen(dev_name, IFNAMSIZ);
    if (len >= IFNAMSIZ)
        return false;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, dev_name, len);
    return true;
}

unsigned int ipv4_of(const struct sockaddr &sa)
{
    struct sockaddr_in sin;
    memcpy(&sin, &sa, sizeof(sin));
    return sin.sin_addr.s_addr;
}

int xdigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One field: white space skipped, then one or two hexadecimal digits and nothing else (no sign, no "0x").
const char *read_field(const char *p, unsigned char *out)
{
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    int hi = xdigit(*p);
    if (hi < 0)
        return nullptr;
    p++;
    int lo = xdigit(*p);
    if (lo < 0) {
        *out = static_cast<unsigned char>(hi);
        return p;
    }
    *out = static_cast<unsigned char>(hi * 16 + lo);
    return p + 1;
}

// Six fields with sep between them ('\0': none); what follows the sixth is ignored.
bool read_mac(const char *p, char sep, unsigned char (&bytes)[6])
{
    for (int i = 0; i < 6; i++) {
        if (i > 0 && sep != '\0') {
            if (*p != sep)
                return false;
            p++;
        }
        p = read_field(p, &bytes[i]);
        if (p == nullptr)
            return false;
    }
    return true;
}

// Copy of at most 17 characters, as the MAC text helpers hand back what they cannot convert.
const char *copy_cut(char (&buf)[APP_UTIL_MAC_TEXT_SIZE], const char *text, size_t len)
{
    if (len > APP_UTIL_MAC_TEXT_SIZE - 1)
        len = APP_UTIL_MAC_TEXT_SIZE - 1;
    memcpy(buf, text, len);
    buf[len] = '\0';
    return buf;
}

}  // namespace

extern "C" int sys_get_ipmask(const char *dev_name, unsigned int *ip, unsigned int *mask)
{
    struct ifreq ifr;
    if (!fill_request(ifr, dev_name))
        return -1;
    QuerySocket s;
    if (s.fd < 0)
        return -1;
    if (ioctl(s.fd, SIOCGIFADDR, &ifr) == 0)
        *ip = ipv4_of(ifr.ifr_addr);
    fill_request(ifr, dev_name);
    if (ioctl(s.fd, SIOCGIFNETMASK, &ifr) != 0)
        return -1;
    *mask = ipv4_of(ifr.ifr_netmask);
    return 0;
}

extern "C" int sys_get_mac_addr(const char *dev_name, unsigned char *mac)
{
    struct ifreq ifr;
    if (!fill_request(ifr, dev_name))
        return -1;
    QuerySocket s;
    if (s.fd < 0 || ioctl(s.fd, SIOCGIFHWADDR, &ifr) != 0)
        return -1;
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

extern "C" int sys_get_index(const char *dev_name, int *index)
{
    struct ifreq ifr;
    if (!fill_request(ifr, dev_name))
        return -1;
    QuerySocket s;
    if (s.fd < 0 || ioctl(s.fd, SIOCGIFINDEX, &ifr) != 0)
        return -1;
    *index = ifr.ifr_ifindex;
    return 0;
}

// No digit test; a character that is not a digit counts as 0, and reading stops at the text's end.
extern "C" int sys_mac_aton(const char *mac, unsigned char *nmac)
{
    size_t len = strnlen(mac, 12);
    for (size_t i = 0; i < 6; i++) {
        int hi = 2 * i < len ? xdigit(mac[2 * i]) : 0;
        int lo = 2 * i + 1 < len ? xdigit(mac[2 * i + 1]) : 0;
        nmac[i] = static_cast<unsigned char>((hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo));
    }
    return 0;
}

extern "C" const char *mac_xtostr(const unsigned char *mac)
{
    static thread_local char buf[APP_UTIL_MAC_TEXT_SIZE];
    snprintf(buf, sizeof(buf), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

extern "C" int mac_strtox(const char *a, unsigned char *mac)
{
    static const char seps[] = {'\0', ':', '-'};
    if (a == nullptr)
        return -1;
    for (char sep : seps) {
        unsigned char bytes[6];
        if (read_mac(a, sep, bytes)) {
            memcpy(mac, bytes, sizeof(bytes));
            return 0;
        }
    }
    return -1;
}

extern "C" const char *mac_strtoupper(const char *mac)
{
    static thread_local char buf[APP_UTIL_MAC_TEXT_SIZE];
    size_t len = strnlen(mac, APP_UTIL_MAC_TEXT_SIZE);
    copy_cut(buf, mac, len);
    if (len < APP_UTIL_MAC_TEXT_SIZE)
        for (char *p = buf; *p != '\0'; p++)
            *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return buf;
}

extern "C" const char *mac_strwithcolon(const char *mac)
{
    static thread_local char buf[APP_UTIL_MAC_TEXT_SIZE];
    size_t len = strnlen(mac, APP_UTIL_MAC_TEXT_SIZE);
    if (len != 12)
        return copy_cut(buf, mac, len);
    char *out = buf;
    for (size_t i = 0; i < 12; i++) {
        if (i > 0 && i % 2 == 0)
            *out++ = ':';
        *out++ = static_cast<char>(toupper(static_cast<unsigned char>(mac[i])));
    }
    *out = '\0';
    return buf;
}
