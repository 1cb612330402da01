/* c.socket: the Internet checksum of a byte string, and one-shot sends of packets that the script built
 * itself: a whole IPv4 packet through a raw UDP socket (IP_HDRINCL), or a whole link-layer frame through a
 * packet socket. No state: each send opens its own socket and closes it on every path.
 *
 * Failures are logged at level error in the native function's name; the sends always return one boolean.
 * Opening raw and packet sockets needs CAP_NET_RAW. */
#include <arpa/inet.h>
#include <limits.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#include "app_dpi_common.h"
#include "lcmd_aux.h"
#include "lcmd_modules.h"

/* RFC 1071 over 16-bit words in the machine's own order, so that the result stored back as a native
 * 16-bit value gives the right bytes. The sum is kept in 64 bits and folded until no carry is left: a
 * 32-bit sum folded twice is wrong for inputs of more than 128 KiB. */
static uint16_t in_cksum(const unsigned char *buf, size_t len)
{
    uint64_t sum = 0;
    for (; len >= 2; buf += 2, len -= 2) {
        uint16_t w;
        memcpy(&w, buf, 2);
        sum += w;
    }
    if (len) {
        unsigned char last[2] = {buf[0], 0};
        uint16_t w;
        memcpy(&w, last, 2);
        sum += w;
    }
    while (sum >> 16)
        sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<uint16_t>(~sum);
}

static int lsocket_checksum(lua_State *L)
{
    size_t len;
    const char *data;
    if (lua_gettop(L) != 1 || !(data = lcmd_checklstring(L, 1, &len)))
        return lcmd_fail(__func__, "wrong format");
    lua_pushinteger(L, in_cksum(reinterpret_cast<const unsigned char *>(data), len));
    return 1;
}

/* Sends the whole of data once; logs a short or failed send in func's name. */
static int lsocket_send_all(const char *func, int fd, const char *data, int len, const struct sockaddr *to,
                            socklen_t tolen)
{
    ssize_t n = sendto(fd, data, static_cast<size_t>(len), 0, to, tolen);
    if (n == static_cast<ssize_t>(len))
        return 1;
    vel_printf_format(DEBUG_ERROR, func, "send failed, ret %d, datalen %d", static_cast<int>(n), len);
    return 0;
}

/* Binds fd to the interface with index ifindex. An index that names no interface (0 and negative ones
 * included) fails: binding to the empty name it would leave would send the packet out unbound. */
static int lsocket_bind_index(int fd, lua_Integer ifindex)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    if (ifindex <= 0 || ifindex > INT_MAX)
        return -1;
    ifr.ifr_ifindex = static_cast<int>(ifindex);
    if (ioctl(fd, SIOCGIFNAME, &ifr) != 0 || ifr.ifr_name[0] == '\0')
        return -1;
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &ifr, sizeof ifr);
}

static int lsocket_raw_iudp_send_aux(lua_State *L)
{
    int len;
    const char *data, *dip;
    if (lua_gettop(L) < 3 || !(data = lcmd_checkbytes(L, 1, &len)) || !(dip = lcmd_checklstring(L, 2, nullptr)) ||
        !lua_isinteger(L, 3))
        return lcmd_fail("lsocket_raw_iudp_send", "wrong format");
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(lua_tointeger(L, 3)));
    /* A text that is no address reads as 255.255.255.255, as inet_addr has it; one with a NUL byte would
     * be read only up to that byte, so it is no address either. */
    to.sin_addr.s_addr = lcmd_checktext(L, 2, nullptr) ? inet_addr(dip) : INADDR_NONE;

    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return lcmd_fail("lsocket_raw_iudp_send", "create socket failed");
    int ok = 0, on = 1;
    if (lua_gettop(L) > 3 && lua_isinteger(L, 4) && lsocket_bind_index(fd, lua_tointeger(L, 4)) != 0)
        vel_printf_format(DEBUG_ERROR, "lsocket_raw_iudp_send", "setsockopt SO_BINDTODEVICE(%lld) failed",
                          static_cast<long long>(lua_tointeger(L, 4)));
    else if (setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0)
        vel_printf_format(DEBUG_ERROR, "lsocket_raw_iudp_send", "setsockopt IP_HDRINCL failed");
    else
        ok = lsocket_send_all("lsocket_raw_iudp_send", fd, data, len, reinterpret_cast<const struct sockaddr *>(&to),
                              sizeof to);
    close(fd);
    return ok;
}

static int lsocket_raw_iudp_send(lua_State *L)
{
    lua_pushboolean(L, lsocket_raw_iudp_send_aux(L));
    return 1;
}

static int lsocket_raw_pip_send_aux(lua_State *L)
{
    int len;
    size_t maclen;
    const char *data, *mac;
    if (lua_gettop(L) != 3 || !(data = lcmd_checkbytes(L, 1, &len)) || !(mac = lcmd_checklstring(L, 2, &maclen)) ||
        maclen < 6 || !lua_isinteger(L, 3))
        return lcmd_fail("lsocket_raw_pip_send", "wrong format");
    struct sockaddr_ll to;
    memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = static_cast<int>(static_cast<uint32_t>(lua_tointeger(L, 3)));
    to.sll_halen = 6;
    memcpy(to.sll_addr, mac, 6);

    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0)
        return lcmd_fail("lsocket_raw_pip_send", "create socket failed");
    int ok = lsocket_send_all("lsocket_raw_pip_send", fd, data, len, reinterpret_cast<const struct sockaddr *>(&to),
                              sizeof to);
    close(fd);
    return ok;
}

static int lsocket_raw_pip_send(lua_State *L)
{
    lua_pushboolean(L, lsocket_raw_pip_send_aux(L));
    return 1;
}

static const luaL_Reg lcmd_socket[] = {
    {"checksum", lsocket_checksum},
    {"raw_iudp_send", lsocket_raw_iudp_send},
    {"raw_pip_send", lsocket_raw_pip_send},
    {nullptr, nullptr},
};

extern "C" int luaopen_socket(lua_State *L)
{
    luaL_newlib(L, lcmd_socket);
    return 1;
}
