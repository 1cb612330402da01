// c.capi: the gateway's facts as Lua tables. Each function makes one gateway API query (plus the release of a
// list it was handed) and turns the answer into one Lua value; records are read through tables of fields.
//
// Lua errors are longjmps: the frames below hold only plain C storage. A handed-out list is converted in a
// protected call, so it goes back to the library before any error is raised again.
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "app_dpi_build.h"
#include "app_dpi_common.h"
#include "app_util_net.h"
#include "app_util_num.h"
#include "g_selvix.h"
#include "gw_trace.h"
#include "lcmd_aux.h"
#include "lcmd_bindings.h"

namespace {

enum field_kind { F_TEXT, F_MAC, F_BYTE, F_U32, F_I32, F_U64, F_FLOAT, F_DOUBLE };

struct field_t {
    const char *key;
    size_t off;
    size_t size;
    field_kind kind;
};

// clang-format off
#define FLD(T, m, kind) {#m, offsetof(T, m), sizeof(((T *)nullptr)->m), kind}
// clang-format on

// Texts are read up to their first NUL or their member's width, whichever comes first.
void push_text(lua_State *L, const char *p, size_t size) { lua_pushlstring(L, p, strnlen(p, size)); }

void push_mac(lua_State *L, const char *p, size_t size)
{
    char text[32];
    size_t n = strnlen(p, size < sizeof(text) ? size : sizeof(text) - 1);
    memcpy(text, p, n);
    text[n] = '\0';
    lua_pushstring(L, mac_strwithcolon(text));
}

template <typename T>
T member(const void *rec, size_t off)
{
    T v;
    memcpy(&v, static_cast<const char *>(rec) + off, sizeof(v));
    return v;
}

void push_field(lua_State *L, const void *rec, const field_t &f)
{
    const char *p = static_cast<const char *>(rec) + f.off;
    switch (f.kind) {
    case F_TEXT: push_text(L, p, f.size); break;
    case F_MAC: push_mac(L, p, f.size); break;
    case F_BYTE: lua_pushstring(L, uint32_to_str(member<BYTE>(rec, f.off))); break;
    case F_U32: lua_pushstring(L, uint32_to_str(member<UINT32>(rec, f.off))); break;
    case F_I32: lua_pushstring(L, int32_to_str(member<INT32>(rec, f.off))); break;
    case F_U64: lua_pushstring(L, uint64_to_str(member<UINT64>(rec, f.off))); break;
    case F_FLOAT: lua_pushstring(L, double_to_str(member<float>(rec, f.off))); break;
    case F_DOUBLE: lua_pushstring(L, double_to_str(member<double>(rec, f.off))); break;
    }
}

// Sets the record's members in the table at the top, in table order.
void set_fields(lua_State *L, const void *rec, const field_t *fields, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        push_field(L, rec, fields[i]);
        lua_setfield(L, -2, fields[i].key);
    }
}

void push_record(lua_State *L, const void *rec, const field_t *fields, size_t n)
{
    lua_createtable(L, 0, static_cast<int>(n));
    set_fields(L, rec, fields, n);
}

#define N_OF(a) (sizeof(a) / sizeof((a)[0]))

const field_t dev_info_fields[] = {
    FLD(ST_OUT_getDevInfo, BusinessStatus, F_BYTE),
    FLD(ST_OUT_getDevInfo, Vendor, F_TEXT),
    FLD(ST_OUT_getDevInfo, MAC, F_MAC),
    FLD(ST_OUT_getDevInfo, SWVersion, F_TEXT),
    FLD(ST_OUT_getDevInfo, HDVersion, F_TEXT),
    FLD(ST_OUT_getDevInfo, SpecVersion, F_TEXT),
    FLD(ST_OUT_getDevInfo, DBusInterfaceVersion, F_TEXT),
    FLD(ST_OUT_getDevInfo, ProductClass, F_TEXT),
    FLD(ST_OUT_getDevInfo, MainChipClass, F_TEXT),
    FLD(ST_OUT_getDevInfo, GPONSN, F_TEXT),
    FLD(ST_OUT_getDevInfo, ModelName, F_TEXT),
    FLD(ST_OUT_getDevInfo, POTSNum, F_U32),
    FLD(ST_OUT_getDevInfo, LANNum, F_U32),
    FLD(ST_OUT_getDevInfo, FlashSize, F_U32),
    FLD(ST_OUT_getDevInfo, RamSize, F_U32),
    FLD(ST_OUT_getDevInfo, DevName, F_TEXT),
    FLD(ST_OUT_getDevInfo, CPUUsage, F_BYTE),
    FLD(ST_OUT_getDevInfo, MEMUsage, F_BYTE),
    FLD(ST_OUT_getDevInfo, FlashUsage, F_BYTE),
    FLD(ST_OUT_getDevInfo, UpTime, F_U32),
    FLD(ST_OUT_getDevInfo, ManufacturerOUI, F_TEXT),
    FLD(ST_OUT_getDevInfo, SerialNumber, F_TEXT),
    FLD(ST_OUT_getDevInfo, HGUSleep, F_BYTE),
    FLD(ST_OUT_getDevInfo, WiFiVersion, F_BYTE),
    FLD(ST_OUT_getDevInfo, DevWiFi, F_BYTE),
    FLD(ST_OUT_getDevInfo, DevUSB, F_BYTE),
    FLD(ST_OUT_getDevInfo, KernelVersion, F_TEXT),
    FLD(ST_OUT_getDevInfo, KernelBit, F_U32),
    FLD(ST_OUT_getDevInfo, IfName, F_TEXT),
    FLD(ST_OUT_getDevInfo, DevType, F_BYTE),
    FLD(ST_OUT_getDevInfo, WorkMode, F_BYTE),
};

const field_t pppoe_fields[] = {
    FLD(ST_OUT_getPPPoEInfo, WANName, F_TEXT),       FLD(ST_OUT_getPPPoEInfo, PPPoEUserName, F_TEXT),
    FLD(ST_OUT_getPPPoEInfo, PPPoEPassword, F_TEXT), FLD(ST_OUT_getPPPoEInfo, DialMode, F_TEXT),
    FLD(ST_OUT_getPPPoEInfo, IdleTime, F_U32),
};

const field_t kvr_fields[] = {
    FLD(ST_OUT_getKVRInfo, CPUArch, F_TEXT),      FLD(ST_OUT_getKVRInfo, KvrmgVersion, F_TEXT),
    FLD(ST_OUT_getKVRInfo, KvrVersion, F_TEXT),   FLD(ST_OUT_getKVRInfo, KvrBVersion, F_TEXT),
    FLD(ST_OUT_getKVRInfo, CAPIVersion, F_TEXT),  FLD(ST_OUT_getKVRInfo, HpsrvVersion, F_TEXT),
    FLD(ST_OUT_getKVRInfo, BremdVersion, F_TEXT), FLD(ST_OUT_getKVRInfo, ProxyVersion, F_TEXT),
    FLD(ST_OUT_getKVRInfo, TaskdVersion, F_TEXT), FLD(ST_OUT_getKVRInfo, ActiveMTD, F_BYTE),
    FLD(ST_OUT_getKVRInfo, BackupMTD, F_BYTE),    FLD(ST_OUT_getKVRInfo, KvrmgLogLevel, F_BYTE),
};

const field_t lan_host_fields[] = {
    FLD(ST_OUT_getLANHostInfo, MAC, F_MAC),
    FLD(ST_OUT_getLANHostInfo, HostClass, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, HostName, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, DevName, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, IP, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, DevType, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, ConnectDevice, F_BYTE),
    FLD(ST_OUT_getLANHostInfo, ConnectDeviceMAC, F_MAC),
    FLD(ST_OUT_getLANHostInfo, ConnectDeviceSN, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, ConnectInterface, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, ConnectionType, F_BYTE),
    FLD(ST_OUT_getLANHostInfo, SSIDName, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, Channel, F_U32),
    FLD(ST_OUT_getLANHostInfo, Antenna, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, Protocol, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, RadioType, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, FrequencyWidth, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, Speedupstate, F_BYTE),
    FLD(ST_OUT_getLANHostInfo, RSSI, F_I32),
    FLD(ST_OUT_getLANHostInfo, Speed, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, Noise, F_I32),
    FLD(ST_OUT_getLANHostInfo, SNR, F_I32),
    FLD(ST_OUT_getLANHostInfo, Brand, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, OS, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, Model, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, SWVersion, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, KernelVersion, F_TEXT),
    FLD(ST_OUT_getLANHostInfo, OnlineTime, F_U32),
    FLD(ST_OUT_getLANHostInfo, UsBandwidth, F_U32),
    FLD(ST_OUT_getLANHostInfo, DsBandwidth, F_U32),
    FLD(ST_OUT_getLANHostInfo, UsGuaranteeBandwidth, F_U32),
    FLD(ST_OUT_getLANHostInfo, DsGuaranteeBandwidth, F_U32),
    FLD(ST_OUT_getLANHostInfo, UpSpeed, F_U64),
    FLD(ST_OUT_getLANHostInfo, DownSpeed, F_U64),
    FLD(ST_OUT_getLANHostInfo, RxBytes, F_U64),
    FLD(ST_OUT_getLANHostInfo, TxBytes, F_U64),
};

const field_t wan_fields[] = {
    FLD(ST_OUT_getWANInfo, Index, F_TEXT),
    FLD(ST_OUT_getWANInfo, WANName, F_TEXT),
    FLD(ST_OUT_getWANInfo, IfName, F_TEXT),
    FLD(ST_OUT_getWANInfo, ServiceList, F_TEXT),
    FLD(ST_OUT_getWANInfo, LanInterface, F_TEXT),
    FLD(ST_OUT_getWANInfo, VLANMode, F_BYTE),
    FLD(ST_OUT_getWANInfo, VLANID, F_U32),
    FLD(ST_OUT_getWANInfo, VLAN8021P, F_U32),
    FLD(ST_OUT_getWANInfo, MulticastVlan, F_I32),
    FLD(ST_OUT_getWANInfo, LanDHCPEnable, F_I32),
    FLD(ST_OUT_getWANInfo, Protocol, F_BYTE),
    FLD(ST_OUT_getWANInfo, ConnectionStatus, F_TEXT),
    FLD(ST_OUT_getWANInfo, ConnectionType, F_TEXT),
    FLD(ST_OUT_getWANInfo, NATEnabled, F_I32),
    FLD(ST_OUT_getWANInfo, AddressingType, F_TEXT),
    FLD(ST_OUT_getWANInfo, IPAddress, F_TEXT),
    FLD(ST_OUT_getWANInfo, SubnetMask, F_TEXT),
    FLD(ST_OUT_getWANInfo, Gateway, F_TEXT),
    FLD(ST_OUT_getWANInfo, DNSEnabled, F_I32),
    FLD(ST_OUT_getWANInfo, DNSServers, F_TEXT),
    FLD(ST_OUT_getWANInfo, MACAddress, F_TEXT),  // shown as stored
    FLD(ST_OUT_getWANInfo, ConnectionTrigger, F_TEXT),
    FLD(ST_OUT_getWANInfo, IPv6IPAddressOrigin, F_TEXT),
    FLD(ST_OUT_getWANInfo, IPv6ConnectionStatus, F_TEXT),
    FLD(ST_OUT_getWANInfo, IPv6IPAddress, F_TEXT),
    FLD(ST_OUT_getWANInfo, IPv6IPAddressAlias, F_TEXT),
    FLD(ST_OUT_getWANInfo, IPv6DNSServers, F_TEXT),
    FLD(ST_OUT_getWANInfo, IPv6PrefixDelegationEnabled, F_I32),
    FLD(ST_OUT_getWANInfo, IPv6PrefixAlias, F_TEXT),
    FLD(ST_OUT_getWANInfo, IPv6PrefixOrigin, F_TEXT),
    FLD(ST_OUT_getWANInfo, IPv6Prefix, F_TEXT),
    FLD(ST_OUT_getWANInfo, IPv6PrefixLength, F_TEXT),
    FLD(ST_OUT_getWANInfo, IPv6PrefixPltime, F_U32),
    FLD(ST_OUT_getWANInfo, IPv6PrefixVltime, F_U32),
    FLD(ST_OUT_getWANInfo, IPv6Gateway, F_TEXT),
    FLD(ST_OUT_getWANInfo, UpTime, F_U32),
    FLD(ST_OUT_getWANInfo, LastConnectionError, F_TEXT),
    FLD(ST_OUT_getWANInfo, LastIPv6ConnectionError, F_TEXT),
    FLD(ST_OUT_getWANInfo, RxBytes, F_U64),
    FLD(ST_OUT_getWANInfo, TxBytes, F_U64),
    FLD(ST_OUT_getWANInfo, RxPkts, F_U64),
    FLD(ST_OUT_getWANInfo, TxPkts, F_U64),
};

const field_t sta_fields[] = {
    FLD(StaInfo, StaOnlineTime, F_U32),
    FLD(StaInfo, szStaName, F_TEXT),
    FLD(StaInfo, pszStaType, F_TEXT),
    FLD(StaInfo, szStaMac, F_MAC),
    FLD(StaInfo, szStaIP, F_TEXT),
    FLD(StaInfo, szStaBrand, F_TEXT),
    FLD(StaInfo, szStaOS, F_TEXT),
    FLD(StaInfo, StaWIFIIntensity, F_I32),
    FLD(StaInfo, StaSpeed, F_U64),
    FLD(StaInfo, StaRecvTraffic, F_U64),
    FLD(StaInfo, StaSendTraffic, F_U64),
    FLD(StaInfo, status, F_U32),
    FLD(StaInfo, szRadioType, F_TEXT),
    FLD(StaInfo, szWifiProtocol, F_TEXT),
    FLD(StaInfo, connectionType, F_U32),
    FLD(StaInfo, usBandwidth, F_U32),
    FLD(StaInfo, dsBandwidth, F_U32),
    FLD(StaInfo, usGuaranteeBandwidth, F_U32),
    FLD(StaInfo, dsGuaranteeBandwidth, F_U32),
    FLD(StaInfo, upSpeed, F_U64),
    FLD(StaInfo, downSpeed, F_U64),
};

// DeviceInfo up to szLANMac, then after it; szLANMac is joined in between.
const field_t inform_head_fields[] = {
    FLD(DeviceInfo, pppoe, F_TEXT),       FLD(DeviceInfo, loid, F_TEXT),       FLD(DeviceInfo, ponTXPower, F_FLOAT),
    FLD(DeviceInfo, ponRXPower, F_FLOAT), FLD(DeviceInfo, szDeviceMac, F_MAC), FLD(DeviceInfo, onlineTime, F_U32),
    FLD(DeviceInfo, recvTraffic, F_U64),  FLD(DeviceInfo, sendTraffic, F_U64), FLD(DeviceInfo, sendSpeed, F_U64),
    FLD(DeviceInfo, recvSpeed, F_U64),    FLD(DeviceInfo, cpuRate, F_U32),     FLD(DeviceInfo, memRate, F_U32),
};
const field_t inform_tail_fields[] = {
    FLD(DeviceInfo, ponTemperature, F_DOUBLE),
    FLD(DeviceInfo, deviceNum, F_U32),
};

void log_failed(const char *func, const char *api, int ret)
{
    vel_printf_format(DEBUG_ERROR, func, "%s failed, ret: %d", api, ret);
}

/* ---- fixed records ---- */

struct fixed_query_t {
    const char *func;
    const char *api;
    int (*call)(void *rec);
    const field_t *fields;
    size_t nfields;
};

template <typename T, int (*F)(T *)>
int call_rec(void *rec)
{
    return F(static_cast<T *>(rec));
}

// The record's storage is the caller's and big enough for any of the fixed records.
int fixed_record(lua_State *L, const fixed_query_t &q, void *rec, size_t size)
{
    memset(rec, 0, size);
    int ret = gw_traced(q.func, q.api, [&] { return q.call(rec); });
    if (ret != 0) {
        log_failed(q.func, q.api, ret);
        return 0;
    }
    push_record(L, rec, q.fields, q.nfields);
    return 1;
}

int get_dev_info(lua_State *L)
{
    static const fixed_query_t q = {"get_dev_info", "api_getDevInfo", call_rec<ST_OUT_getDevInfo, api_getDevInfo>,
                                    dev_info_fields, N_OF(dev_info_fields)};
    ST_OUT_getDevInfo rec;
    return fixed_record(L, q, &rec, sizeof(rec));
}

int get_pppoe_info(lua_State *L)
{
    static const fixed_query_t q = {"get_pppoe_info", "api_getPPPoEInfo",
                                    call_rec<ST_OUT_getPPPoEInfo, api_getPPPoEInfo>, pppoe_fields, N_OF(pppoe_fields)};
    ST_OUT_getPPPoEInfo rec;
    return fixed_record(L, q, &rec, sizeof(rec));
}

int get_kvr_info(lua_State *L)
{
    static const fixed_query_t q = {"get_kvr_info", "api_getKVRInfo", call_rec<ST_OUT_getKVRInfo, api_getKVRInfo>,
                                    kvr_fields, N_OF(kvr_fields)};
    ST_OUT_getKVRInfo rec;
    return fixed_record(L, q, &rec, sizeof(rec));
}

// One text buffer, terminated after the call whatever the library wrote into it.
int text_value(lua_State *L, const char *func, const char *api, int (*call)(char *), bool as_mac, size_t size)
{
    char buf[64];
    memset(buf, 0, sizeof(buf));
    int ret = gw_traced(func, api, [&] { return call(buf); });
    if (ret != 0) {
        log_failed(func, api, ret);
        return 0;
    }
    buf[size - 1] = '\0';
    lua_pushstring(L, as_mac ? mac_strwithcolon(buf) : buf);
    return 1;
}

int get_device_mac(lua_State *L)
{
    return text_value(L, "get_device_mac", "api_getDeviceMAC", api_getDeviceMAC, true, 32);
}

int get_lan_brifname(lua_State *L)
{
    return text_value(L, "get_lan_brifname", "api_getBridgeIfName", api_getBridgeIfName, false, 33);
}

int get_lan_ipinfo(lua_State *L)
{
    char ip[32], mask[32];
    memset(ip, 0, sizeof(ip));
    memset(mask, 0, sizeof(mask));
    int ret = gw_traced("get_lan_ipinfo", "api_getLANHostIP", [&] { return api_getLANHostIP(ip, mask); });
    if (ret != 0) {
        log_failed("get_lan_ipinfo", "api_getLANHostIP", ret);
        return 0;
    }
    ip[sizeof(ip) - 1] = '\0';
    mask[sizeof(mask) - 1] = '\0';
    lua_createtable(L, 0, 2);
    lcmd_setfield_string(L, "ip", ip);
    lcmd_setfield_string(L, "mask", mask);
    return 1;
}

/* ---- lists handed out by the library ---- */

struct list_query_t {
    const char *func;
    const char *api;
    const char *failed_label;   // "%s failed, ret: %d"
    const char *release_label;  // "%snum %d) failed, ret: %d"
    int (*get)(void **list, int *num);
    int (*release)(void *list, int num);
    lua_CFunction convert;  // takes a list_arg_t as light userdata, returns the Lua value
    bool empty_is_table;    // status 0 without a list
};

struct list_arg_t {
    const void *list;
    int num;
};

const list_arg_t *arg_of(lua_State *L) { return static_cast<const list_arg_t *>(lua_touserdata(L, 1)); }

int convert_host_map(lua_State *L)
{
    const list_arg_t *a = arg_of(L);
    const auto *hosts = static_cast<const ST_OUT_getLANHostInfoByClass *>(a->list);
    lua_newtable(L);
    for (int i = 0; i < a->num; i++) {
        push_mac(L, hosts[i].MAC, sizeof(hosts[i].MAC));
        lua_createtable(L, 0, 2);
        push_text(L, hosts[i].IP, sizeof(hosts[i].IP));
        lua_setfield(L, -2, "ip");
        push_text(L, hosts[i].DhcpName, sizeof(hosts[i].DhcpName));
        lua_setfield(L, -2, "hostname");
        lua_settable(L, -3);
    }
    return 1;
}

void push_array(lua_State *L, const void *first, size_t elem_size, long long n, const field_t *fields, size_t nfields)
{
    lua_createtable(L, n > 0 && n < 4096 ? static_cast<int>(n) : 0, 0);
    for (long long i = 0; i < n; i++) {
        push_record(L, static_cast<const char *>(first) + i * elem_size, fields, nfields);
        lua_rawseti(L, -2, i + 1);
    }
}

int convert_lan_hosts(lua_State *L)
{
    const list_arg_t *a = arg_of(L);
    push_array(L, a->list, sizeof(ST_OUT_getLANHostInfo), a->num, lan_host_fields, N_OF(lan_host_fields));
    return 1;
}

int convert_wan(lua_State *L)
{
    const list_arg_t *a = arg_of(L);
    push_array(L, a->list, sizeof(ST_OUT_getWANInfo), a->num, wan_fields, N_OF(wan_fields));
    return 1;
}

// Only the first record counts; deviceNum (not the count) bounds the stations.
int convert_inform(lua_State *L)
{
    const auto *info = static_cast<const DeviceInfo *>(arg_of(L)->list);
    lua_createtable(L, 0, 16);
    set_fields(L, info, inform_head_fields, N_OF(inform_head_fields));
    char joined[128];
    size_t used = 0;
    joined[0] = '\0';
    for (int i = 0; i < 4; i++) {
        char mac[sizeof(info->szLANMac[i]) + 1];
        size_t n = strnlen(info->szLANMac[i], sizeof(info->szLANMac[i]));
        memcpy(mac, info->szLANMac[i], n);
        mac[n] = '\0';
        int w = snprintf(joined + used, sizeof(joined) - used, "%s%s", i ? "," : "", mac_strwithcolon(mac));
        if (w > 0)
            used += static_cast<size_t>(w) < sizeof(joined) - used ? w : sizeof(joined) - used - 1;
    }
    lua_pushstring(L, joined);
    lua_setfield(L, -2, "szLANMac");
    set_fields(L, info, inform_tail_fields, N_OF(inform_tail_fields));
    push_array(L, info->pStaInfos, sizeof(StaInfo), info->pStaInfos ? info->deviceNum : 0, sta_fields,
               N_OF(sta_fields));
    lua_setfield(L, -2, "StaInfos");
    return 1;
}

// Always one result. A list handed out (also with a failure status) goes back before any error is raised.
int list_result(lua_State *L, const list_query_t &q)
{
    void *list = nullptr;
    int num = 0;
    int ret = gw_traced(q.func, q.api, [&] { return q.get(&list, &num); });

    int status = LUA_OK;
    if (ret != 0) {
        vel_printf_format(DEBUG_ERROR, q.func, "%s failed, ret: %d", q.failed_label, ret);
        lua_pushnil(L);
    } else if (list == nullptr) {
        if (q.empty_is_table)
            lua_newtable(L);
        else
            lua_pushnil(L);
    } else {
        list_arg_t arg = {list, num};
        lua_pushcfunction(L, q.convert);
        lua_pushlightuserdata(L, &arg);
        status = lua_pcall(L, 1, 1, 0);
    }

    if (list != nullptr) {
        int rr = q.release(list, num);
        if (rr != 0)
            vel_printf_format(DEBUG_ERROR, q.func, "%snum %d) failed, ret: %d", q.release_label, num, rr);
    }
    if (status != LUA_OK)
        return lua_error(L);
    return 1;
}

template <typename T, int (*G)(T **, int *)>
int get_list(void **list, int *num)
{
    T *p = nullptr;
    int ret = G(&p, num);
    *list = p;
    return ret;
}

template <typename T, int (*R)(T *, int)>
int release_list(void *list, int num)
{
    return R(static_cast<T *>(list), num);
}

int get_online_by_class(ST_OUT_getLANHostInfoByClass **list, int *num)
{
    return api_getLANHostInfoByClass("ONLINE", list, num);
}

int get_lan_hosts_online(ST_OUT_getLANHostInfo **list, int *num) { return api_getLANHostInfo(1, list, num); }

int get_online_hosts(lua_State *L)
{
    static const list_query_t q = {"get_online_hosts",
                                   "api_getLANHostInfoByClass",
                                   "api_getLANHostInfoByClass(ONLINE)",
                                   "api_releaseLANHostInfoByClass(ONLINE, ",
                                   get_list<ST_OUT_getLANHostInfoByClass, get_online_by_class>,
                                   release_list<ST_OUT_getLANHostInfoByClass, api_releaseLANHostInfoByClass>,
                                   convert_host_map,
                                   false};
    return list_result(L, q);
}

int get_online_hostinfo(lua_State *L)
{
    static const list_query_t q = {"get_online_hostinfo",
                                   "api_getLANHostInfo",
                                   "api_getLANHostInfo",
                                   "api_releaseLANHostInfo(",
                                   get_list<ST_OUT_getLANHostInfo, get_lan_hosts_online>,
                                   release_list<ST_OUT_getLANHostInfo, api_releaseLANHostInfo>,
                                   convert_lan_hosts,
                                   true};
    return list_result(L, q);
}

int get_wan_info(lua_State *L)
{
    static const list_query_t q = {"get_wan_info",
                                   "api_getWANInfo",
                                   "api_getWANInfo",
                                   "api_releaseWANInfo(",
                                   get_list<ST_OUT_getWANInfo, api_getWANInfo>,
                                   release_list<ST_OUT_getWANInfo, api_releaseWANInfo>,
                                   convert_wan,
                                   false};
    return list_result(L, q);
}

int get_inform_data(lua_State *L)
{
    static const list_query_t q = {"get_inform_data",
                                   "api_InformGetData",
                                   "api_InformGetData",
                                   "api_InformReleaseData(",
                                   get_list<DeviceInfo, api_InformGetData>,
                                   release_list<DeviceInfo, api_InformReleaseData>,
                                   convert_inform,
                                   false};
    return list_result(L, q);
}

/* ---- the gateway's log channel ---- */

int open_log(lua_State *)
{
    velnor_printf(DEBUG_WARN, "call api_sysLogOpen(%s)", DPI_WATCH_APPNAME);
    api_sysLogOpen(DPI_WATCH_APPNAME);
    return 0;
}

int close_log(lua_State *)
{
    velnor_printf(DEBUG_WARN, "call api_sysLogClose()");
    api_sysLogClose();
    return 0;
}

const luaL_Reg lcmd_capi[] = {
    {"get_device_mac", get_device_mac},
    {"get_dev_info", get_dev_info},
    {"get_pppoe_info", get_pppoe_info},
    {"get_lan_brifname", get_lan_brifname},
    {"get_lan_ipinfo", get_lan_ipinfo},
    {"get_online_hosts", get_online_hosts},
    {"get_online_hostinfo", get_online_hostinfo},
    {"get_wan_info", get_wan_info},
    {"get_inform_data", get_inform_data},
    {"get_kvr_info", get_kvr_info},
    {"open_log", open_log},
    {"close_log", close_log},
    {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_capi(lua_State *L)
{
    luaL_newlib(L, lcmd_capi);
    return 1;
}
