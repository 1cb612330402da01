// A stand-in for libselvix in tests and benchmarks: the same 42 exports, records filled by the rule of
// standin_records.h, and a ledger of every list handed out and given back. Run-time settings (environment):
//   SELVIX_STANDIN_MODE    "full" (default): lists of SELVIX_STANDIN_COUNT elements (default 3);
//                          "fail": every query fails with SELVIX_STANDIN_RC (default 3), list getters still
//                          hand out a one-element list; "empty": lists with count 0, a DeviceInfo without
//                          stations; "null": status 0 and no lists, like the real library
//   SELVIX_STANDIN_FAIL    name of one export that fails as in "fail" mode
//   SELVIX_STANDIN_MAC     device MAC text (default "00:11:22:aa:BB:cc"); "FILL" fills the whole 32-byte
//                          buffer without a terminator
//   SELVIX_STANDIN_RELEASE_RC   status of every release (default 0)
//   SELVIX_STANDIN_LEDGER  file that gets "get <api> <pointer> <count>" and "release <api> <pointer> <count>"
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standin_records.h"

namespace {

std::string env(const char *name, const char *dflt)
{
    const char *v = getenv(name);
    return v ? v : dflt;
}

std::string mode() { return env("SELVIX_STANDIN_MODE", "full"); }
bool failing() { return mode() == "fail"; }
int query_rc(const char *api)
{
    bool fails = failing() || env("SELVIX_STANDIN_FAIL", "") == api;
    return fails ? atoi(env("SELVIX_STANDIN_RC", "3").c_str()) : 0;
}
int release_rc() { return atoi(env("SELVIX_STANDIN_RELEASE_RC", "0").c_str()); }

int list_count()
{
    std::string m = mode();
    if (m == "fail")
        return 1;
    if (m == "empty")
        return 0;
    return atoi(env("SELVIX_STANDIN_COUNT", "3").c_str());
}

void ledger(const char *what, const char *api, const void *p, int num)
{
    const char *path = getenv("SELVIX_STANDIN_LEDGER");
    if (path == nullptr)
        return;
    char line[160];
    int n = snprintf(line, sizeof(line), "%s %s %p %d\n", what, api, p, num);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, n) != n)
        perror("ledger");
    close(fd);
}

template <typename T, void (*Fill)(T &, int)>
int hand_out(const char *api, T **list, int *num)
{
    if (mode() == "null")
        return 0;
    int n = list_count();
    // One element even for count 0, so that an empty list still comes with a pointer.
    T *p = static_cast<T *>(calloc(n > 0 ? n : 1, sizeof(T)));
    for (int i = 0; i < n; i++)
        Fill(p[i], i);
    *list = p;
    *num = n;
    ledger("get", api, p, n);
    return query_rc(api);
}

int give_back(const char *api, void *list, int num)
{
    ledger("release", api, list, num);
    free(list);
    return release_rc();
}

// Hosts 0 and 2 share a MAC text: the later one must win in the map.
void fill_host(ST_OUT_getLANHostInfoByClass &h, int e)
{
    standin::fill_byclass(h, e == 2 ? 0 : e);
    if (e == 2) {
        snprintf(h.IP, sizeof(h.IP), "%s", "10.9.8.7");
        snprintf(h.DhcpName, sizeof(h.DhcpName), "%s", "later-host");
    }
}

}  // namespace

extern "C" {

void api_sysLogOpen(const char *ident) { ledger("open", ident, nullptr, 0); }
void api_sysLogClose(void) { ledger("close", "log", nullptr, 0); }

int api_getDeviceMAC(char *mac)
{
    std::string m = env("SELVIX_STANDIN_MAC", "00:11:22:aa:BB:cc");
    if (m == "FILL")
        memset(mac, 'b', 32);
    else
        snprintf(mac, 32, "%s", m.c_str());
    return query_rc("api_getDeviceMAC");
}

int api_getDevInfo(ST_OUT_getDevInfo *info)
{
    standin::fill_devinfo(*info, 0);
    return query_rc("api_getDevInfo");
}

int api_getPPPoEInfo(ST_OUT_getPPPoEInfo *info)
{
    standin::fill_pppoe(*info, 0);
    return query_rc("api_getPPPoEInfo");
}

int api_getLANHostIP(char *ip, char *mask)
{
    memset(ip, '1', 32);  // whole buffers, no terminator: the caller ends them
    memset(mask, '2', 32);
    return query_rc("api_getLANHostIP");
}

int api_getBridgeIfName(char *ifname)
{
    memset(ifname, 'x', 33);
    return query_rc("api_getBridgeIfName");
}

int api_getLANHostInfoByClass(const char *, ST_OUT_getLANHostInfoByClass **list, int *num)
{
    return hand_out<ST_OUT_getLANHostInfoByClass, fill_host>("api_getLANHostInfoByClass", list, num);
}

int api_releaseLANHostInfoByClass(ST_OUT_getLANHostInfoByClass *list, int num)
{
    return give_back("api_releaseLANHostInfoByClass", list, num);
}

int api_getLANHostInfo(int, ST_OUT_getLANHostInfo **list, int *num)
{
    return hand_out<ST_OUT_getLANHostInfo, standin::fill_lanhost>("api_getLANHostInfo", list, num);
}

int api_releaseLANHostInfo(ST_OUT_getLANHostInfo *list, int num) { return give_back("api_releaseLANHostInfo", list, num); }

int api_getWANInfo(ST_OUT_getWANInfo **list, int *num)
{
    return hand_out<ST_OUT_getWANInfo, standin::fill_wan>("api_getWANInfo", list, num);
}

int api_releaseWANInfo(ST_OUT_getWANInfo *list, int num) { return give_back("api_releaseWANInfo", list, num); }

// "full": one DeviceInfo with SELVIX_STANDIN_COUNT stations. "empty": calls alternate between deviceNum 3
// without a station array and deviceNum 0 with one station.
int api_InformGetData(DeviceInfo **info, int *num)
{
    static int calls;
    if (mode() == "null")
        return 0;
    DeviceInfo *d = static_cast<DeviceInfo *>(calloc(1, sizeof(DeviceInfo)));
    standin::fill_inform(*d, 0);
    for (int i = 0; i < 4; i++)
        snprintf(d->szLANMac[i], sizeof(d->szLANMac[i]), "%s", standin::lan_mac_value(i).c_str());
    if (mode() == "empty") {
        memset(d->szLANMac, 0, sizeof(d->szLANMac));
        if (calls++ % 2 == 0) {
            d->deviceNum = 3;
        } else {
            d->deviceNum = 0;
            d->pStaInfos = static_cast<StaInfo *>(calloc(1, sizeof(StaInfo)));
        }
    } else {
        int n = list_count();
        d->deviceNum = n;
        d->pStaInfos = static_cast<StaInfo *>(calloc(n > 0 ? n : 1, sizeof(StaInfo)));
        for (int i = 0; i < n; i++)
            standin::fill_sta(d->pStaInfos[i], i);
    }
    *info = d;
    *num = 7;  // not the number of stations: only handed back to the release
    ledger("get", "api_InformGetData", d, *num);
    return query_rc("api_InformGetData");
}

int api_InformReleaseData(DeviceInfo *info, int num)
{
    ledger("release", "api_InformReleaseData", info, num);
    free(info->pStaInfos);
    free(info);
    return release_rc();
}

int api_getKVRInfo(ST_OUT_getKVRInfo *info)
{
    standin::fill_kvr(*info, 0);
    return query_rc("api_getKVRInfo");
}

// The rest answer as the real library does; c.capi and c.arch do not call them.
int api_getTrafficControlProfile(T_ST_TrafficControlProfile *) { return 0; }
int api_getTrafficControlAllProfileStatus(T_ST_TrafficControlProfilesStatus **) { return 0; }
int api_releaseTrafficControlAllProfileStatus(T_ST_TrafficControlProfilesStatus *) { return 0; }
int api_addFirewallTrafficControl(const ST_TrafficControlConf *) { return 0; }
int api_deleteFirewallTrafficControl(const char *) { return 0; }
int api_getFirewallTrafficControl(const char *, ST_TrafficControlConf **) { return 0; }
int api_releaseFirewallTrafficControl(ST_TrafficControlConf *) { return 0; }
int api_addIPSets(const T_ST_IPSetsConf *) { return 0; }
int api_deleteIPSets(const ST_IPSetsInfo *) { return 0; }
int api_clearIPSets(const ST_IPSetsInfo *) { return 0; }
int api_deleteIPSetsEntry(const T_ST_IPSetsConf *) { return 0; }
int api_getIPSetsAllConf(T_ST_IPSetsConf **) { return 0; }
int api_releaseIPSetsAllConf(T_ST_IPSetsConf *) { return 0; }
int api_getIPSetsAllInfo(T_ST_IPSetsConf **) { return 0; }
int api_releaseIPSetsAllInfo(T_ST_IPSetsConf *) { return 0; }
int api_checkIPSetEntry(const char *, const char *, int *) { return 0; }
int api_getFirewallL2TPVPNProfile(T_ST_L2TPVPNProfile *) { return 0; }
int api_getFirewallL2TPVPNAllProfileStatus(T_ST_TrafficControlProfilesStatus **) { return 0; }
int api_releaseFirewallL2TPVPNAllProfileStatus(T_ST_TrafficControlProfilesStatus *) { return 0; }
int api_addFirewallL2TPVPN(const ST_L2TPVPNConf *) { return 0; }
int api_deleteFirewallL2TPVPN(const char *) { return 0; }
int api_getFirewallL2TPVPN(const char *, ST_L2TPVPNConf **) { return 0; }
int api_releaseFirewallL2TPVPN(ST_L2TPVPNConf *) { return 0; }
int api_getFirewallL2TPVPNStatus(const char *, int *) { return 0; }
int api_getWorkMode(void) { return 2; }
int api_getDevType(void) { return 1; }

}  // extern "C"
