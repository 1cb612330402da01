// Capture rate: pcap's next from Lua beside a bare C pcap_next_ex loop. The program moves into a network
// namespace of its own (it needs root), brings lo up, and per round sends a burst of UDP packets that fits
// the capture ring, waits until the ring holds them all, and times draining it. Rounds alternate between
// the two; the figure is the median cost per packet of each.
#include <arpa/inet.h>
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench_util.h"
#include "lcmd_core.h"
#include "lcmd_linit.h"

namespace {

using vb::clk;
const int kBurst = 2000;

bool lo_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    close(fd);
    return ok;
}

// A burst of small UDP datagrams to lo, then time for the ring's blocks to be handed over. Each side has
// a port of its own, so that neither capture fills with the other's packets.
void burst(int fd, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kBurst; i++)
        sendto(fd, &i, sizeof i, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    usleep(100000);
}

using vb::median;

const char kLua[] = R"(
local pcap = require("pcap")
local h = assert(pcap.open_live("lo", 0, false, 10))
assert(h:set_filter("udp dst port 6000"))
return function(n)
  local got = 0
  while got < n do
    local d = h:next()
    if d then got = got + 1 end
  end
  return got
end
)";

}  // namespace

int main()
{
    lcmd_register_modules();
    if (unshare(CLONE_NEWNET) != 0 || !lo_up()) {
        perror("a network namespace of its own (run as root)");
        return 1;
    }
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    // The receiving side drops the datagrams: nothing listens on the port.
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_open_live("lo", 65535, 0, 10, err);
    bpf_program prog;
    if (!p || pcap_compile(p, &prog, "udp dst port 5999", 1, PCAP_NETMASK_UNKNOWN) != 0 ||
        pcap_setfilter(p, &prog) != 0) {
        fprintf(stderr, "capture: %s\n", p ? pcap_geterr(p) : err);
        return 1;
    }
    pcap_freecode(&prog);

    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    lcmd_luaclib_builtin(L);
    if (luaL_dostring(L, kLua) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        return 1;
    }
    int fn = luaL_ref(L, LUA_REGISTRYINDEX);

    std::vector<double> lua_ns, bare_ns;
    for (int round = 0; round < 9; round++) {
        burst(tx, 5999);
        auto t0 = clk::now();
        int got = 0;
        pcap_pkthdr *hdr;
        const u_char *data;
        while (got < kBurst) {
            int rc = pcap_next_ex(p, &hdr, &data);
            if (rc == 1)
                got++;
            else if (rc < 0)
                return 1;
        }
        bare_ns.push_back(vb::since<std::nano>(t0) / kBurst);

        burst(tx, 6000);
        lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
        lua_pushinteger(L, kBurst);
        t0 = clk::now();
        if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
            fprintf(stderr, "%s\n", lua_tostring(L, -1));
            return 1;
        }
        lua_ns.push_back(vb::since<std::nano>(t0) / kBurst);
        lua_pop(L, 1);
    }
    printf("Capture of %d-packet bursts on lo, median of 9 interleaved rounds\n", kBurst);
    printf("  pcap next() from Lua       %8.0f ns/packet  (%6.2f Mpackets/s)\n", median(lua_ns), 1e3 / median(lua_ns));
    printf("  pcap_next_ex loop in C     %8.0f ns/packet  (%6.2f Mpackets/s)\n", median(bare_ns),
           1e3 / median(bare_ns));
    lua_close(L);
    pcap_close(p);
    close(tx);
    return 0;
}
