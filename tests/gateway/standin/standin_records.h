// The members of every record that c.capi shows, with the Lua form each must take, and one rule that gives
// every member of every element a distinct value. The stand-in library fills records by this rule; the tests
// compute from it what the Lua tables must hold. Kinds:
//   T text, M MAC text shown in colon form, P MAC text shown as stored,
//   B BYTE, U UINT32, I INT32/int, L UINT64, F float, D double (all shown as decimal texts).
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "g_selvix.h"

// Each X(member, kind) entry gives the member's name, which is stringized as its key, and its
// kind; its position, counting from 1, is the k that fill and expect use. Here MAC is third, so
// for element 0 it is filled with mac_value(3, 0) = "a0B30300cD0e" and expected as
// "A0:B3:03:00:CD:0E". WorkMode is 31st, a B, so it holds 31*7+e+1 = 218+e. Reordering entries
// shifts every k, but fill and expect read the same list, so they stay in step.
#define STANDIN_DEVINFO(X)                                                                                             \
    X(BusinessStatus, B)                                                                                               \
    X(Vendor, T)                                                                                                       \
    X(MAC, M)                                                                                                          \
    X(SWVersion, T)                                                                                                    \
    X(HDVersion, T)                                                                                                    \
    X(SpecVersion, T)                                                                                                  \
    X(DBusInterfaceVersion, T)                                                                                         \
    X(ProductClass, T)                                                                                                 \
    X(MainChipClass, T)                                                                                                \
    X(GPONSN, T)                                                                                                       \
    X(ModelName, T)                                                                                                    \
    X(POTSNum, U)                                                                                                      \
    X(LANNum, U)                                                                                                       \
    X(FlashSize, U)                                                                                                    \
    X(RamSize, U)                                                                                                      \
    X(DevName, T)                                                                                                      \
    X(CPUUsage, B)                                                                                                     \
    X(MEMUsage, B)                                                                                                     \
    X(FlashUsage, B)                                                                                                   \
    X(UpTime, U)                                                                                                       \
    X(ManufacturerOUI, T)                                                                                              \
    X(SerialNumber, T)                                                                                                 \
    X(HGUSleep, B)                                                                                                     \
    X(WiFiVersion, B)                                                                                                  \
    X(DevWiFi, B)                                                                                                      \
    X(DevUSB, B)                                                                                                       \
    X(KernelVersion, T)                                                                                                \
    X(KernelBit, U)                                                                                                    \
    X(IfName, T)                                                                                                       \
    X(DevType, B)                                                                                                      \
    X(WorkMode, B)

// IdleTime is fifth, a U, so element e holds 4000000000 + 5*1000 + e, which is 4000005000 for e =
// 0. The four text members come first at k 1 to 4, so WANName and DialMode (odd) end with a NUL,
// and PPPoEUserName and PPPoEPassword (even) fill their whole width.
#define STANDIN_PPPOE(X) X(WANName, T) X(PPPoEUserName, T) X(PPPoEPassword, T) X(DialMode, T) X(IdleTime, U)

// Nine text members come first, so the three BYTE members take k 10 to 12. ActiveMTD at k = 10
// holds 10*7+e+1 = 71+e, BackupMTD holds 78+e and KvrmgLogLevel holds 85+e.
#define STANDIN_KVR(X)                                                                                                 \
    X(CPUArch, T)                                                                                                      \
    X(KvrmgVersion, T)                                                                                                 \
    X(KvrVersion, T)                                                                                                   \
    X(KvrBVersion, T)                                                                                                  \
    X(CAPIVersion, T)                                                                                                  \
    X(HpsrvVersion, T)                                                                                                 \
    X(BremdVersion, T)                                                                                                 \
    X(ProxyVersion, T)                                                                                                 \
    X(TaskdVersion, T)                                                                                                 \
    X(ActiveMTD, B)                                                                                                    \
    X(BackupMTD, B)                                                                                                    \
    X(KvrmgLogLevel, B)

// Class is first, so it is an odd member: its text stops one byte short of the array width and the
// last byte stays NUL. MAC at k = 2 is expected in colon form, and OnlineTime at k = 8 is expected
// as "4000008000" for element 0.
#define STANDIN_BYCLASS(X)                                                                                             \
    X(Class, T)                                                                                                        \
    X(MAC, M)                                                                                                          \
    X(DhcpName, T)                                                                                                     \
    X(DeviceName, T)                                                                                                   \
    X(IP, T)                                                                                                           \
    X(DevType, T)                                                                                                      \
    X(ConnectInterface, T)                                                                                             \
    X(OnlineTime, U)                                                                                                   \
    X(StorageAccessStatus, T)

// ConnectDeviceMAC at k = 8 is a second MAC, and it differs from MAC at k = 1 because k goes into
// two of its hex fields. The INT32 members RSSI (k = 19), Noise (21) and SNR (22) come out as
// -1900000-e, -2100000-e and -2200000-e. The four L members at the end reach k = 36.
#define STANDIN_LANHOST(X)                                                                                             \
    X(MAC, M)                                                                                                          \
    X(HostClass, T)                                                                                                    \
    X(HostName, T)                                                                                                     \
    X(DevName, T)                                                                                                      \
    X(IP, T)                                                                                                           \
    X(DevType, T)                                                                                                      \
    X(ConnectDevice, B)                                                                                                \
    X(ConnectDeviceMAC, M)                                                                                             \
    X(ConnectDeviceSN, T)                                                                                              \
    X(ConnectInterface, T)                                                                                             \
    X(ConnectionType, B)                                                                                               \
    X(SSIDName, T)                                                                                                     \
    X(Channel, U)                                                                                                      \
    X(Antenna, T)                                                                                                      \
    X(Protocol, T)                                                                                                     \
    X(RadioType, T)                                                                                                    \
    X(FrequencyWidth, T)                                                                                               \
    X(Speedupstate, B)                                                                                                 \
    X(RSSI, I)                                                                                                         \
    X(Speed, T)                                                                                                        \
    X(Noise, I)                                                                                                        \
    X(SNR, I)                                                                                                          \
    X(Brand, T)                                                                                                        \
    X(OS, T)                                                                                                           \
    X(Model, T)                                                                                                        \
    X(SWVersion, T)                                                                                                    \
    X(KernelVersion, T)                                                                                                \
    X(OnlineTime, U)                                                                                                   \
    X(UsBandwidth, U)                                                                                                  \
    X(DsBandwidth, U)                                                                                                  \
    X(UsGuaranteeBandwidth, U)                                                                                         \
    X(DsGuaranteeBandwidth, U)                                                                                         \
    X(UpSpeed, L)                                                                                                      \
    X(DownSpeed, L)                                                                                                    \
    X(RxBytes, L)                                                                                                      \
    X(TxBytes, L)

// MACAddress is kind P, so the Lua text must equal the stored mixed-case digits with no colons,
// for example "a0B51500cD0e" at k = 21, e = 0. The list runs to TxPkts at k = 42, which holds
// 18000000000000042000+e.
#define STANDIN_WAN(X)                                                                                                 \
    X(Index, T)                                                                                                        \
    X(WANName, T)                                                                                                      \
    X(IfName, T)                                                                                                       \
    X(ServiceList, T)                                                                                                  \
    X(LanInterface, T)                                                                                                 \
    X(VLANMode, B)                                                                                                     \
    X(VLANID, U)                                                                                                       \
    X(VLAN8021P, U)                                                                                                    \
    X(MulticastVlan, I)                                                                                                \
    X(LanDHCPEnable, I)                                                                                                \
    X(Protocol, B)                                                                                                     \
    X(ConnectionStatus, T)                                                                                             \
    X(ConnectionType, T)                                                                                               \
    X(NATEnabled, I)                                                                                                   \
    X(AddressingType, T)                                                                                               \
    X(IPAddress, T)                                                                                                    \
    X(SubnetMask, T)                                                                                                   \
    X(Gateway, T)                                                                                                      \
    X(DNSEnabled, I)                                                                                                   \
    X(DNSServers, T)                                                                                                   \
    X(MACAddress, P)                                                                                                   \
    X(ConnectionTrigger, T)                                                                                            \
    X(IPv6IPAddressOrigin, T)                                                                                          \
    X(IPv6ConnectionStatus, T)                                                                                         \
    X(IPv6IPAddress, T)                                                                                                \
    X(IPv6IPAddressAlias, T)                                                                                           \
    X(IPv6DNSServers, T)                                                                                               \
    X(IPv6PrefixDelegationEnabled, I)                                                                                  \
    X(IPv6PrefixAlias, T)                                                                                              \
    X(IPv6PrefixOrigin, T)                                                                                             \
    X(IPv6Prefix, T)                                                                                                   \
    X(IPv6PrefixLength, T)                                                                                             \
    X(IPv6PrefixPltime, U)                                                                                             \
    X(IPv6PrefixVltime, U)                                                                                             \
    X(IPv6Gateway, T)                                                                                                  \
    X(UpTime, U)                                                                                                       \
    X(LastConnectionError, T)                                                                                          \
    X(LastIPv6ConnectionError, T)                                                                                      \
    X(RxBytes, L)                                                                                                      \
    X(TxBytes, L)                                                                                                      \
    X(RxPkts, L)                                                                                                       \
    X(TxPkts, L)

#define STANDIN_STA(X)                                                                                                 \
    X(StaOnlineTime, U)                                                                                                \
    X(szStaName, T)                                                                                                    \
    X(pszStaType, T)                                                                                                   \
    X(szStaMac, M)                                                                                                     \
    X(szStaIP, T)                                                                                                      \
    X(szStaBrand, T)                                                                                                   \
    X(szStaOS, T)                                                                                                      \
    X(StaWIFIIntensity, I)                                                                                             \
    X(StaSpeed, L)                                                                                                     \
    X(StaRecvTraffic, L)                                                                                               \
    X(StaSendTraffic, L)                                                                                               \
    X(status, U)                                                                                                       \
    X(szRadioType, T)                                                                                                  \
    X(szWifiProtocol, T)                                                                                               \
    X(connectionType, U)                                                                                               \
    X(usBandwidth, U)                                                                                                  \
    X(dsBandwidth, U)                                                                                                  \
    X(usGuaranteeBandwidth, U)                                                                                         \
    X(dsGuaranteeBandwidth, U)                                                                                         \
    X(upSpeed, L)                                                                                                      \
    X(downSpeed, L)

// DeviceInfo without szLANMac, deviceNum and pStaInfos, which have rules of their own.
#define STANDIN_INFORM(X)                                                                                              \
    X(pppoe, T)                                                                                                        \
    X(loid, T)                                                                                                         \
    X(ponTXPower, F)                                                                                                   \
    X(ponRXPower, F)                                                                                                   \
    X(szDeviceMac, M)                                                                                                  \
    X(onlineTime, U)                                                                                                   \
    X(recvTraffic, L)                                                                                                  \
    X(sendTraffic, L)                                                                                                  \
    X(sendSpeed, L)                                                                                                    \
    X(recvSpeed, L)                                                                                                    \
    X(cpuRate, U)                                                                                                      \
    X(memRate, U)                                                                                                      \
    X(ponTemperature, D)

namespace standin {

// Unscoped enumerators, so inside the namespace T, M, P and so on are plain names; the helper
// macros refer to them as standin::K. T, M and P all need a char array, and the other kinds each
// need one exact scalar type, checked by kind_fits.
enum kind { T, M, P, B, U, I, L, F, D };

// Text of member number k of element e: odd members end with a NUL, even ones fill their whole width
// without one (readers must stop at the width).
inline std::string text_value(const char *key, int k, int e, size_t width)
{
    // Only the key and the element number go into the repeated unit, so within one record the
    // texts differ because the member names differ; k only decides whether the text ends with a
    // NUL. The '|' marks where each repeat ends.
    std::string unit = std::string(key) + "." + std::to_string(e) + "|";
    std::string s;
    // The unit is repeated until it covers the width and is then cut. For example, key "Vendor", e
    // = 0 and width 16 build "Vendor.0|Vendor.0|" (18 chars). Even k keeps 16 chars,
    // "Vendor.0|Vendor.", and odd k keeps 15.
    while (s.size() < width)
        s += unit;
    // An odd k returns width-1 characters, so the byte fill_member has zeroed stays as the
    // terminator. An even k returns exactly width characters, leaving no NUL in the array.
    return s.substr(0, k % 2 ? width - 1 : width);
}

// 12 hexadecimal digits in mixed case, distinct per member and element.
inline std::string mac_value(int k, int e)
{
    // The format below always prints 12 characters while k and e stay within 0 to 255, and 16
    // bytes leave room for the terminating NUL.
    char buf[16];
    // Four fixed letters and digits are mixed with hex fields taken from e's low digit, k's low
    // digit, then k and e as two digits each. For k = 1 and e = 0 the fields are "0", "1", "01"
    // and "00", giving "a0B10100cD0e". The mixed case lets the tests tell the as-stored form from
    // the colon form.
    snprintf(buf, sizeof(buf), "a%01xB%01x%02x%02xcD0e", static_cast<unsigned>(e & 0xf), static_cast<unsigned>(k & 0xf),
             static_cast<unsigned>(k), static_cast<unsigned>(e));
    return buf;
}

// Turns 12 hex digits into six colon-separated pairs in upper case, for example "a0B10100cD0e"
// into "A0:B1:01:00:CD:0E". This is the form the tests expect for kind M.
inline std::string colon_form(const std::string &mac)
{
    std::string out;
    for (size_t i = 0; i < mac.size(); i++) {
        // A colon goes before every even index except 0, so it falls between pairs. An empty input
        // gives an empty output.
        if (i && i % 2 == 0)
            out += ':';
        // The cast to unsigned char keeps toupper defined for every byte value. Digits and the
        // colons are left unchanged.
        out += static_cast<char>(toupper(static_cast<unsigned char>(mac[i])));
    }
    return out;
}

// Compile-time check that a list entry's kind matches the member's declared type, so a wrong kind
// in a list stops the build. It does not try conversions: each scalar kind needs the exact type.
// The three text kinds fall through to the final branch, which accepts only char arrays of known
// size, the form the memset and sizeof calls rely on.
template <kind K, typename V>
constexpr bool kind_fits()
{
    // if constexpr means only the branch for K is instantiated, so comparing with types that do
    // not apply in the other branches never causes an error.
    if constexpr (K == B)
        return std::is_same_v<V, BYTE>;
    else if constexpr (K == U)
        return std::is_same_v<V, UINT32>;
    else if constexpr (K == I)
        return std::is_same_v<V, INT32>;
    else if constexpr (K == L)
        return std::is_same_v<V, UINT64>;
    else if constexpr (K == F)
        return std::is_same_v<V, float>;
    else if constexpr (K == D)
        return std::is_same_v<V, double>;
    else
        return std::is_array_v<V> && std::is_same_v<std::remove_extent_t<V>, char>;
}

// Writes the value for member k of element e into one record member. The value follows the same
// arithmetic that expect_member turns into text, so fill and expect agree as long as both are
// given the same key, k and e.
template <kind K, typename V>
void fill_member(V &m, const char *key, int k, int e)
{
    // Checked here, where the member is written; the expect side of each list uses the same
    // entries, so both sides are covered.
    static_assert(kind_fits<K, V>(), "member kind does not match its type");
    // For T, the text is sized to the array itself. When k is odd, the copy is one byte shorter
    // than the array.
    if constexpr (K == T) {
        std::string s = text_value(key, k, e, sizeof(m));
        // Zeroing first leaves a terminating NUL for odd k and clears any earlier contents of the
        // array.
        memset(m, 0, sizeof(m));
        memcpy(m, s.data(), s.size());
    } else if constexpr (K == M || K == P) {
        std::string s = mac_value(k, e);
        memset(m, 0, sizeof(m));
        // The copy takes the whole 12 digits if the array is larger, or else stops one byte short
        // of the array. Either way, at least one zero byte from the memset is left at the end.
        memcpy(m, s.data(), s.size() < sizeof(m) ? s.size() : sizeof(m) - 1);
    } else if constexpr (K == B) {
        // For example k = 1, e = 0 gives 8. The expected text applies the same BYTE cast, so any
        // narrowing happens alike on both sides.
        m = (BYTE)(k * 7 + e + 1);
    } else if constexpr (K == U) {
        // The base of 4000000000 is above the largest INT32 (2147483647), so the expected decimal
        // text appears only if the value is read as unsigned. For example, k = 14 and e = 0 give
        // 4000014000.
        m = 4000000000u + (UINT32)(k * 1000 + e);
    } else if constexpr (K == I) {
        // Always negative for k >= 1, so a sign lost on the way to Lua is visible. For example, k
        // = 19 and e = 2 give -1900002.
        m = -(INT32)(k * 100000 + e);
    } else if constexpr (K == L) {
        // 18000000000000000000 is above 2^63 and below 2^64, so only a full unsigned 64-bit
        // reading gives the expected text. For example, k = 7 and e = 0 give 18000000000000007000.
        m = 18000000000000000000ull + (UINT64)(k * 1000 + e);
    } else if constexpr (K == F) {
        // Steps of 1.5 give values that float holds exactly, such as 4.5 for k = 3, e = 0. One
        // decimal digit then shows them exactly.
        m = static_cast<float>(k * 1.5 + e);
    } else {
        // The double is negative with steps of 2.25. For example, k = 2 and e = 1 give -5.5.
        m = -(k * 2.25 + e);
    }
}

// Builds the Lua text a member should show after fill_member has set it with the same key, k and
// e. The member argument supplies only its type and size, so a zero record works; for T it fixes
// the text width. Scalars are printed as decimal text in the same arithmetic.
template <kind K, typename V>
std::string expect_member(const V &m, const char *key, int k, int e)
{
    (void)m;
    // 80 bytes hold every text built here; the longest is a 20-digit UINT64.
    char buf[80];
    // Text and MAC kinds return early; every scalar branch prints into buf and falls through to
    // the return below.
    if constexpr (K == T)
        return text_value(key, k, e, sizeof(m));
    else if constexpr (K == M)
        return colon_form(mac_value(k, e));
    else if constexpr (K == P)
        return mac_value(k, e);
    else if constexpr (K == B)
        snprintf(buf, sizeof(buf), "%u", static_cast<unsigned>(static_cast<BYTE>(k * 7 + e + 1)));
    else if constexpr (K == U)
        snprintf(buf, sizeof(buf), "%u", 4000000000u + static_cast<unsigned>(k * 1000 + e));
    else if constexpr (K == I)
        snprintf(buf, sizeof(buf), "%d", -(k * 100000 + e));
    else if constexpr (K == L)
        snprintf(buf, sizeof(buf), "%llu", 18000000000000000000ull + static_cast<unsigned long long>(k * 1000 + e));
    else if constexpr (K == F)
        snprintf(buf, sizeof(buf), "%.1f", static_cast<double>(static_cast<float>(k * 1.5 + e)));
    else
        snprintf(buf, sizeof(buf), "%.1f", -(k * 2.25 + e));
    // buf is set in each scalar branch, since the T, M and P branches have already returned.
    return buf;
}

using expected_t = std::vector<std::pair<std::string, std::string>>;

// Expanded inside fill_<name>, where rec, k and e exist. The pre-increment numbers the first
// member 1, and #m turns the member name into the text key.
#define STANDIN_FILL_ONE(m, K) standin::fill_member<standin::K>(rec.m, #m, ++k, e);
// Adds a pair (member name, expected text) in list order. It uses the same ++k numbering as
// STANDIN_FILL_ONE, so the pairs line up with what fill wrote.
#define STANDIN_EXPECT_ONE(m, K) out.emplace_back(#m, standin::expect_member<standin::K>(rec.m, #m, ++k, e));

// Defines, for one record type and its list, fill_<name>, which writes element e into a record,
// and expect_<name>, which returns the pairs a Lua table for element e must hold. expect_<name>
// uses a zero-initialised record only to give each member's type and array size.
#define STANDIN_DEFINE(name, Type, LIST)                                                                               \
    inline void fill_##name(Type &rec, int e)                                                                          \
    {                                                                                                                  \
        int k = 0;                                                                                                     \
        LIST(STANDIN_FILL_ONE)                                                                                         \
    }                                                                                                                  \
    inline expected_t expect_##name(int e)                                                                             \
    {                                                                                                                  \
        Type rec{};                                                                                                    \
        expected_t out;                                                                                                \
        int k = 0;                                                                                                     \
        LIST(STANDIN_EXPECT_ONE)                                                                                       \
        return out;                                                                                                    \
    }

// One pair of functions for each record; for example, fill_devinfo and expect_devinfo work on
// ST_OUT_getDevInfo. The STANDIN_INFORM list leaves out the DeviceInfo members that need rules of
// their own, so those are not set by fill_inform.
STANDIN_DEFINE(devinfo, ST_OUT_getDevInfo, STANDIN_DEVINFO)
STANDIN_DEFINE(pppoe, ST_OUT_getPPPoEInfo, STANDIN_PPPOE)
STANDIN_DEFINE(kvr, ST_OUT_getKVRInfo, STANDIN_KVR)
STANDIN_DEFINE(byclass, ST_OUT_getLANHostInfoByClass, STANDIN_BYCLASS)
STANDIN_DEFINE(lanhost, ST_OUT_getLANHostInfo, STANDIN_LANHOST)
STANDIN_DEFINE(wan, ST_OUT_getWANInfo, STANDIN_WAN)
STANDIN_DEFINE(sta, StaInfo, STANDIN_STA)
STANDIN_DEFINE(inform, DeviceInfo, STANDIN_INFORM)

// The four LAN MAC texts of DeviceInfo: one per entry, the third one empty.
inline std::string lan_mac_value(int i) { return i == 2 ? "" : mac_value(40 + i, 0); }

}  // namespace standin
