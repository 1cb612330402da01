// The network facts of c.sys: the routing table by one rtnetlink dump, interface addresses, an
// interface's address, mask, hardware address and index, and address text conversions.
// Kernel and C-library data are gathered into plain C storage first and turned into Lua tables in a
// protected call that releases that storage whatever happens.
#include "lcmd_sys_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "app_dpi_common.h"
#include "app_util_net.h"
#include "app_util_num.h"
#include "lcmd_aux.h"

// ---- get_route ----

enum {
    // One buffer serves both the request and each received datagram.
    ROUTE_BUF_SIZE = 10240,
    ROUTE_MAX_RECV = 4096,  // datagrams of one dump read at most: a dump that never ends stops here
    ROUTE_RECV_WAIT = 5,    // seconds one receive may wait for the kernel
    ADDR_TEXT_SIZE = 46,
    // Room for the longest address text, a slash, a prefix of up to three digits and the
    // terminating zero.
    DST_TEXT_SIZE = 51,
};

// Bits in route_row_t::has recording which fields were filled; push_routes sets a key only when
// its bit is set.
enum { R_DST = 1, R_OIF = 2, R_GATEWAY = 4, R_PRIORITY = 8, R_TABLE = 16 };

struct route_row_t {
    unsigned has;
    char dst[DST_TEXT_SIZE];
    char oif[IF_NAMESIZE];
    char gateway[ADDR_TEXT_SIZE];
    int priority;
    unsigned tableid;
};

struct route_list_t {
    route_row_t *rows;
    size_t n, cap;
};

static route_row_t *route_add(route_list_t *list)
{
    if (list->n == list->cap) {
        // Capacity doubles from 64 rows; if realloc fails the list keeps its old rows and capacity
        // and null is returned.
        size_t cap = list->cap ? list->cap * 2 : 64;
        void *p = realloc(list->rows, cap * sizeof(route_row_t));
        if (!p)
            return nullptr;
        list->rows = static_cast<route_row_t *>(p);
        list->cap = cap;
    }
    route_row_t *r = &list->rows[list->n++];
    // Rows are zeroed so has starts empty and every text field is terminated.
    memset(r, 0, sizeof(*r));
    return r;
}

// A zero size for any other family makes route_parse skip destination and gateway attributes.
static size_t addr_size(int family) { return family == AF_INET6 ? 16 : family == AF_INET ? 4 : 0; }

// One route message into a row; attributes shorter than what they must hold are skipped.
static void route_parse(const struct rtmsg *rtm, const struct rtattr *rta, int len, route_row_t *r)
{
    size_t asize = addr_size(rtm->rtm_family);
    for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        const void *data = RTA_DATA(rta);
        size_t plen = RTA_PAYLOAD(rta);
        char text[ADDR_TEXT_SIZE];
        unsigned u32;
        switch (rta->rta_type) {
        case RTA_DST:
            if (asize && plen >= asize && inet_ntop(rtm->rtm_family, data, text, sizeof(text))) {
                snprintf(r->dst, sizeof(r->dst), "%s/%u", text, static_cast<unsigned>(rtm->rtm_dst_len));
                r->has |= R_DST;
            }
            break;
        case RTA_GATEWAY:
            if (asize && plen >= asize && inet_ntop(rtm->rtm_family, data, r->gateway, sizeof(r->gateway)))
                r->has |= R_GATEWAY;
            break;
        case RTA_OIF:
            if (plen >= 4) {
                memcpy(&u32, data, 4);
                // The index is turned into a name at parse time, so an index with no current
                // interface leaves oif unset.
                if (if_indextoname(u32, r->oif))
                    r->has |= R_OIF;
            }
            break;
        case RTA_PRIORITY:
            if (plen >= 4) {
                memcpy(&r->priority, data, 4);
                r->has |= R_PRIORITY;
            }
            break;
        case RTA_TABLE:
            if (plen >= 4) {
                // The attribute carries the full 32-bit table id, where the rtm_table header field
                // holds only 8 bits.
                memcpy(&r->tableid, data, 4);
                r->has |= R_TABLE;
            }
            break;
        default: break;
        }
    }
}

// NLMSG_OK with its types spelled out: the C library's macro compares the signed length with an unsigned one.
static bool nlmsg_ok(const struct nlmsghdr *nh, int len)
{
    return len >= static_cast<int>(sizeof(struct nlmsghdr)) && nh->nlmsg_len >= sizeof(struct nlmsghdr) &&
           nh->nlmsg_len <= static_cast<unsigned>(len);
}

// Walks one datagram. Returns 1 when the dump has ended (its end or an error message), else 0.
static int route_walk(const char *buf, int len, route_list_t *list)
{
    const struct nlmsghdr *nh = reinterpret_cast<const struct nlmsghdr *>(buf);
    for (; nlmsg_ok(nh, len); nh = NLMSG_NEXT(nh, len)) {
        if (nh->nlmsg_type == NLMSG_DONE)
            return 1;
        if (nh->nlmsg_type == NLMSG_ERROR) {
            vel_printf_format(DEBUG_ERROR, "lsys_getroute", "Error in netlink message");
            return 1;
        }
        // Such a message is skipped and the walk goes on with the next one in the datagram.
        if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
            continue;  // too short to hold the route header
        route_row_t *r = route_add(list);
        if (!r)
            return 1;  // out of memory: the rows so far
        const struct rtmsg *rtm = static_cast<const struct rtmsg *> NLMSG_DATA(nh);
        // RTM_PAYLOAD gives the attribute bytes that follow the route header in this message.
        route_parse(rtm, RTM_RTA(rtm), static_cast<int> RTM_PAYLOAD(nh), r);
    }
    return 0;
}

// The dump into list: 0, or -1 after logging why nothing was received.
static int route_dump(int family, route_list_t *list)
{
    // calloc leaves the request's unused bytes zeroed.
    char *buf = static_cast<char *>(calloc(1, ROUTE_BUF_SIZE));
    if (!buf) {
        vel_printf_format(DEBUG_ERROR, "lsys_getroute", "malloc failed: %d", ROUTE_BUF_SIZE);
        return -1;
    }
    char err[128];
    int rc = -1;
    // SOCK_CLOEXEC keeps the socket from being inherited across an exec.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        vel_printf_format(DEBUG_ERROR, "lsys_getroute", "NETLINK_ROUTE failed: %s",
                          strerror_r(errno, err, sizeof(err)));
        free(buf);
        return -1;
    }
    struct timeval tv = {ROUTE_RECV_WAIT, 0};
    // With a receive timeout a stalled dump ends recv with an error instead of blocking the script
    // forever.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    struct nlmsghdr *nh = reinterpret_cast<struct nlmsghdr *>(buf);
    nh->nlmsg_len = NLMSG_LENGTH(sizeof(struct rtgenmsg));
    nh->nlmsg_type = RTM_GETROUTE;
    nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nh->nlmsg_seq = 1;
    nh->nlmsg_pid = static_cast<unsigned>(getpid());
    (static_cast<struct rtgenmsg *> NLMSG_DATA(nh))->rtgen_family = static_cast<unsigned char>(family);
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    // A zero nl_pid addresses the kernel.
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, buf, nh->nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof(kernel)) < 0) {
        vel_printf_format(DEBUG_ERROR, "lsys_getroute", "sendto failed: %s", strerror_r(errno, err, sizeof(err)));
    } else {
        // The dump spans as many datagrams as the table needs: read to its end message.
        for (int i = 0; i < ROUTE_MAX_RECV; i++) {
            ssize_t n = recv(fd, buf, ROUTE_BUF_SIZE, 0);
            if (n < 0) {
                // Only a failure on the first receive leaves rc at -1; a later failure, such as a
                // timeout, keeps the rows already read.
                if (i == 0)
                    vel_printf_format(DEBUG_ERROR, "lsys_getroute", "recv failed: %s",
                                      strerror_r(errno, err, sizeof(err)));
                else
                    rc = 0;  // the rows received so far
                break;
            }
            rc = 0;
            // A zero-length read also ends the loop, as does the end or error message found by
            // route_walk.
            if (route_walk(buf, static_cast<int>(n), list) || n == 0)
                break;
        }
    }
    close(fd);
    free(buf);
    return rc;
}

static int push_routes(lua_State *L)
{
    const auto *list = static_cast<const route_list_t *>(lua_touserdata(L, 1));
    lua_createtable(L, static_cast<int>(list->n), 0);
    for (size_t i = 0; i < list->n; i++) {
        const route_row_t *r = &list->rows[i];
        lua_newtable(L);
        if (r->has & R_DST)
            lcmd_setfield_string(L, "dst", r->dst);
        if (r->has & R_OIF)
            lcmd_setfield_string(L, "oif", r->oif);
        if (r->has & R_GATEWAY)
            lcmd_setfield_string(L, "gateway", r->gateway);
        if (r->has & R_PRIORITY)
            lcmd_setfield_integer(L, "priority", r->priority);
        if (r->has & R_TABLE)
            lcmd_setfield_integer(L, "tableid", r->tableid);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
    }
    return 1;
}

static void free_routes(void *arg) { free(static_cast<route_list_t *>(arg)->rows); }

int lsys_getroute(lua_State *L)
{
    // Only the integer 6 selects IPv6; any other value, the string "6" or no argument gives IPv4.
    int family = lua_isinteger(L, 1) && lua_tointeger(L, 1) == 6 ? AF_INET6 : AF_INET;
    route_list_t list = {nullptr, 0, 0};
    int rc = route_dump(family, &list);
    if (rc < 0) {
        free(list.rows);
        // A failed dump yields nil, while a dump with no routes yields an empty table.
        lua_pushnil(L);
        return 1;
    }
    return lcmd_pcall_release(L, push_routes, &list, 1, free_routes);
}

// ---- getifaddrs ----

static int is_zero_mac_addr(const unsigned char *mac)
{
    static const unsigned char zero[6] = {0};
    return memcmp(mac, zero, 6) == 0;
}

static int prefix_bits(const struct sockaddr_in6 *mask)
{
    int bits = 0;
    for (int i = 0; i < 16; i++)
        bits += __builtin_popcount(mask->sin6_addr.s6_addr[i]);
    return bits;
}

static void set_addr_field(lua_State *L, const char *key, const struct sockaddr *sa)
{
    char text[ADDR_TEXT_SIZE];
    // Any family other than AF_INET6 is read as IPv4; inet_ntop then fails for a non-IP family and
    // the key is left out.
    const void *a = sa->sa_family == AF_INET6
                        ? (const void *)&(reinterpret_cast<const struct sockaddr_in6 *>(sa))->sin6_addr
                        : (const void *)&(reinterpret_cast<const struct sockaddr_in *>(sa))->sin_addr;
    if (inet_ntop(sa->sa_family, a, text, sizeof(text)))
        lcmd_setfield_string(L, key, text);
}

// The row's family table; nothing when the address has no text.
static void push_family(lua_State *L, const struct ifaddrs *ifa)
{
    const struct sockaddr *sa = ifa->ifa_addr;
    char text[ADDR_TEXT_SIZE];
    if (sa->sa_family == AF_INET) {
        if (!inet_ntop(AF_INET, &(reinterpret_cast<const struct sockaddr_in *>(sa))->sin_addr, text, sizeof(text)))
            return;
        lua_newtable(L);
        lcmd_setfield_string(L, "addr", text);
        if (ifa->ifa_netmask)
            set_addr_field(L, "mask", ifa->ifa_netmask);
        // A broadcast interface gets bcast; the point-to-point peer is used only when the
        // broadcast flag is not set.
        if (ifa->ifa_flags & IFF_BROADCAST) {
            if (ifa->ifa_broadaddr)
                set_addr_field(L, "bcast", ifa->ifa_broadaddr);
        } else if ((ifa->ifa_flags & IFF_POINTOPOINT) && ifa->ifa_dstaddr) {
            set_addr_field(L, "ppp_dst", ifa->ifa_dstaddr);
        }
        lua_setfield(L, -2, "inet");
    } else if (sa->sa_family == AF_INET6) {
        if (!inet_ntop(AF_INET6, &(reinterpret_cast<const struct sockaddr_in6 *>(sa))->sin6_addr, text, sizeof(text)))
            return;
        lua_newtable(L);
        lcmd_setfield_string(L, "addr", text);
        if (ifa->ifa_netmask)
            lcmd_setfield_string(
                L, "prefixlen",
                uint32_to_str(prefix_bits(reinterpret_cast<const struct sockaddr_in6 *>(ifa->ifa_netmask))));
        lua_setfield(L, -2, "inet6");
    } else if (sa->sa_family == AF_PACKET) {
        const auto *ll = reinterpret_cast<const struct sockaddr_ll *>(sa);
        // The hardware address goes straight into the row table, not into a family subtable, and
        // an all-zero or short address is left out.
        if (ll->sll_halen >= 6 && !is_zero_mac_addr(ll->sll_addr))
            lcmd_setfield_string(L, "mac", mac_xtostr(ll->sll_addr));
    }
}

static int push_ifaddrs(lua_State *L)
{
    const auto *list = static_cast<const struct ifaddrs *>(lua_touserdata(L, 1));
    lua_newtable(L);
    lua_Integer i = 0;
    // Each list entry becomes its own row, so one interface with IPv4, IPv6 and link addresses
    // appears in three rows with the same ifname.
    for (const struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name || !ifa->ifa_addr)
            continue;
        lua_newtable(L);
        lcmd_setfield_string(L, "ifname", ifa->ifa_name);
        push_family(L, ifa);
        // The counter grows only for kept entries, so the array has no holes.
        lua_rawseti(L, -2, ++i);
    }
    return 1;
}

static void free_ifaddrs(void *arg) { freeifaddrs(static_cast<struct ifaddrs *>(arg)); }

int lsys_getifaddrs(lua_State *L)
{
    struct ifaddrs *list = nullptr;
    int rc = getifaddrs(&list);
    // errno is saved at once, before any other call can change it.
    int err = errno;
    if (rc != 0) {
        char text[128];
        return lcmd_fail(__func__, "getifaddrs failed: %s", strerror_r(err, text, sizeof(text)));
    }
    // freeifaddrs runs through free_ifaddrs whether building the tables succeeds or raises an
    // error.
    return lcmd_pcall_release(L, push_ifaddrs, list, 1, free_ifaddrs);
}

// ---- one interface ----

int lsys_getipmask(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    unsigned int ip = 0, mask = 0;
    int rc = sys_get_ipmask(name, &ip, &mask);
    // A failed lookup returns nothing; otherwise the address and mask come back as two dotted
    // texts.
    if (rc == -1)
        return 0;
    struct in_addr a;
    char ip_text[ADDR_TEXT_SIZE], mask_text[ADDR_TEXT_SIZE];
    a.s_addr = ip;
    inet_ntop(AF_INET, &a, ip_text, sizeof(ip_text));
    a.s_addr = mask;
    inet_ntop(AF_INET, &a, mask_text, sizeof(mask_text));
    lua_pushstring(L, ip_text);
    lua_pushstring(L, mask_text);
    return 2;
}

int lsys_getmac(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    unsigned char mac[6] = {0};
    int rc = sys_get_mac_addr(name, mac);
    if (rc != 0)
        return lcmd_fail(__func__, "failed to get mac from %s", name);
    // The result is the 6 raw bytes, not a printable text.
    lua_pushlstring(L, reinterpret_cast<const char *>(mac), sizeof(mac));
    return 1;
}

int lsys_getifindex(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    int index = 0;
    int rc = sys_get_index(name, &index);
    if (rc != 0)
        return 0;
    lua_pushinteger(L, index);
    return 1;
}

// ---- address texts ----

int lsys_shortenipv6(lua_State *L)
{
    const char *text = luaL_checkstring(L, 1);
    struct in6_addr a;
    char out[ADDR_TEXT_SIZE];
    // Parsing and printing again gives the compressed form, so
    // "2001:0db8:0000:0000:0000:0000:0000:0001" becomes "2001:db8::1"; a text that does not parse
    // returns nothing.
    if (inet_pton(AF_INET6, text, &a) != 1 || !inet_ntop(AF_INET6, &a, out, sizeof(out)))
        return 0;
    lua_pushstring(L, out);
    return 1;
}

int lsys_hexaddr2str(lua_State *L)
{
    const char *hex = luaL_checkstring(L, 1);
    unsigned int w[4] = {0, 0, 0, 0};
    unsigned char addr[16] = {0};
    char out[ADDR_TEXT_SIZE];
    int family;
    // The kernel's /proc/net tables print each 32-bit word of the address in host byte order.
    switch (strlen(hex)) {
    case 8:
        family = AF_INET;
        sscanf(hex, "%X", &w[0]);
        memcpy(addr, w, 4);
        break;
    case 32:
        family = AF_INET6;
        sscanf(hex, "%08X%08X%08X%08X", &w[0], &w[1], &w[2], &w[3]);
        memcpy(addr, w, 16);
        break;
    // Any length other than 8 or 32 hex digits returns nothing.
    default: return 0;
    }
    if (!inet_ntop(family, addr, out, sizeof(out)))
        return 0;
    lua_pushstring(L, out);
    return 1;
}

int lsys_getlanbrifname(lua_State *L)
{
    // Always an empty string.
    lua_pushliteral(L, "");
    return 1;
}
