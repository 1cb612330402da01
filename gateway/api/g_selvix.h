/* Device, WAN, LAN-host, station, PPPoE, set-name, rule and L2TP-VPN records of the gateway API, and its 42
 * exports. Member order and widths are binding: the library and the engine exchange these records in memory. */
#ifndef G_SELVIX_H
#define G_SELVIX_H

#include <stddef.h>

#include "g_igd_obj.h"
#include "selvix_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Passed in by the caller and filled in place by api_getDevInfo. Under natural alignment the texts
   before POTSNum end at offset 451, so one pad byte puts POTSNum at 452. WorkMode then lands at
   914, and the record is padded to 916, a multiple of the four-byte UINT32 alignment. */
typedef struct {
    BYTE BusinessStatus;
    char Vendor[65];
    /* Twelve characters and the terminator, the same width api_getDeviceMAC writes into its
       buffer. */
    char MAC[13];
    char SWVersion[65];
    char HDVersion[65];
    char SpecVersion[17];
    char DBusInterfaceVersion[17];
    char ProductClass[65];
    char MainChipClass[65];
    char GPONSN[13];
    char ModelName[65];
    UINT32 POTSNum;
    UINT32 LANNum;
    UINT32 FlashSize;
    UINT32 RamSize;
    char DevName[256];
    BYTE CPUUsage;
    BYTE MEMUsage;
    BYTE FlashUsage;
    UINT32 UpTime;
    char ManufacturerOUI[7];
    char SerialNumber[65];
    BYTE HGUSleep;
    BYTE WiFiVersion;
    BYTE DevWiFi;
    BYTE DevUSB;
    char KernelVersion[65];
    UINT32 KernelBit;
    char IfName[33];
    BYTE DevType;
    BYTE WorkMode;
} ST_OUT_getDevInfo;

/* In this build api_getPPPoEInfo writes only PPPoEUserName and leaves every other member as the
   caller had it, so zeroing the record before the call is what keeps the rest empty. */
typedef struct {
    char WANName[256];
    char PPPoEUserName[65];
    char PPPoEPassword[65];
    char DialMode[14];
    UINT32 IdleTime;
} ST_OUT_getPPPoEInfo;

/* One element of the array that api_getLANHostInfoByClass hands out through list, with its length
   in num; the array goes back through api_releaseLANHostInfoByClass with that same count. */
typedef struct {
    char Class[8];
    char MAC[13];
    char DhcpName[64];
    char DeviceName[256];
    char IP[17];
    char DevType[17];
    char ConnectInterface[33];
    UINT32 OnlineTime;
    char StorageAccessStatus[5];
} ST_OUT_getLANHostInfoByClass;

/* One element of api_getLANHostInfo's array. The UINT64 counters give the record eight-byte
   alignment, and the last UINT32 already ends at 920, a multiple of 8, so UpSpeed starts there
   with no padding. */
typedef struct {
    char MAC[13];
    char HostClass[8];
    char HostName[64];
    char DevName[256];
    char IP[17];
    char DevType[17];
    BYTE ConnectDevice;
    char ConnectDeviceMAC[13];
    char ConnectDeviceSN[13];
    char ConnectInterface[33];
    BYTE ConnectionType;
    char SSIDName[33];
    UINT32 Channel;
    char Antenna[4];
    char Protocol[9];
    char RadioType[5];
    char FrequencyWidth[33];
    BYTE Speedupstate;
    /* RSSI, Noise and SNR are signed, unlike the UINT32 bandwidth fields below. */
    INT32 RSSI;
    char Speed[33];
    INT32 Noise;
    INT32 SNR;
    char Brand[64];
    char OS[64];
    char Model[64];
    char SWVersion[65];
    char KernelVersion[65];
    UINT32 OnlineTime;
    UINT32 UsBandwidth;
    UINT32 DsBandwidth;
    UINT32 UsGuaranteeBandwidth;
    UINT32 DsGuaranteeBandwidth;
    UINT64 UpSpeed;
    UINT64 DownSpeed;
    UINT64 RxBytes;
    UINT64 TxBytes;
} ST_OUT_getLANHostInfo;

/* One element of api_getWANInfo's array, given back through api_releaseWANInfo with the count that
   came with it. */
typedef struct {
    char Index[9];
    char WANName[256];
    char IfName[33];
    char ServiceList[33];
    char LanInterface[65];
    BYTE VLANMode;
    UINT32 VLANID;
    UINT32 VLAN8021P;
    INT32 MulticastVlan;
    int LanDHCPEnable;
    BYTE Protocol;
    char ConnectionStatus[33];
    char ConnectionType[33];
    int NATEnabled;
    char AddressingType[9];
    /* IPv4 texts here take 16 bytes, room for a 15-character dotted quad and its terminator, while
       the LAN host records use 17. */
    char IPAddress[16];
    char SubnetMask[16];
    char Gateway[16];
    int DNSEnabled;
    char DNSServers[65];
    char MACAddress[13];
    char ConnectionTrigger[9];
    char IPv6IPAddressOrigin[33];
    char IPv6ConnectionStatus[33];
    /* 46 is INET6_ADDRSTRLEN, the longest textual IPv6 address with its terminator. */
    char IPv6IPAddress[46];
    char IPv6IPAddressAlias[46];
    char IPv6DNSServers[256];
    int IPv6PrefixDelegationEnabled;
    char IPv6PrefixAlias[46];
    char IPv6PrefixOrigin[33];
    char IPv6Prefix[46];
    char IPv6PrefixLength[9];
    UINT32 IPv6PrefixPltime;
    UINT32 IPv6PrefixVltime;
    char IPv6Gateway[46];
    UINT32 UpTime;
    char LastConnectionError[64];
    char LastIPv6ConnectionError[64];
    UINT64 RxBytes;
    UINT64 TxBytes;
    UINT64 RxPkts;
    UINT64 TxPkts;
} ST_OUT_getWANInfo;

/* Element of DeviceInfo::pStaInfos. The texts end at 435 and one pad byte aligns StaWIFIIntensity
   at 436. StaSpeed then starts at 440, and downSpeed sits at 520, which gives 528 bytes. */
typedef struct StaInfo_s {
    UINT32 StaOnlineTime;
    char szStaName[256];
    char pszStaType[17];
    char szStaMac[13];
    char szStaIP[17];
    char szStaBrand[64];
    char szStaOS[64];
    INT32 StaWIFIIntensity;
    UINT64 StaSpeed;
    UINT64 StaRecvTraffic;
    UINT64 StaSendTraffic;
    UINT32 status;
    char szRadioType[8];
    char szWifiProtocol[16];
    UINT32 connectionType;
    UINT32 usBandwidth;
    UINT32 dsBandwidth;
    UINT32 usGuaranteeBandwidth;
    UINT32 dsGuaranteeBandwidth;
    UINT64 upSpeed;
    UINT64 downSpeed;
} StaInfo;

/* Handed out as an array of num records by api_InformGetData and given back through
   api_InformReleaseData. Each record carries its own station array. */
typedef struct DeviceInfo_s {
    char pppoe[65];
    char loid[64];
    float ponTXPower;
    float ponRXPower;
    char szDeviceMac[13];
    UINT32 onlineTime;
    UINT64 recvTraffic;
    UINT64 sendTraffic;
    UINT64 sendSpeed;
    UINT64 recvSpeed;
    UINT32 cpuRate;
    UINT32 memRate;
    /* Four 13-byte MAC texts, 52 bytes in all, ending at 252; ponTemperature is then padded to 256
       for its eight-byte alignment. */
    char szLANMac[4][13];
    double ponTemperature;
    UINT32 deviceNum;
    /* Four pad bytes after deviceNum put this pointer at 272, so the record is 280 bytes. */
    StaInfo *pStaInfos; /* deviceNum stations, or NULL */
} DeviceInfo;

/* Only texts and bytes, so the alignment is 1: the nine 65-byte texts end at 585, and the three
   bytes fill 585 to 587, for 588 bytes with no padding. */
typedef struct {
    char CPUArch[65];
    char KvrmgVersion[65];
    char KvrVersion[65];
    char KvrBVersion[65];
    char CAPIVersion[65];
    char HpsrvVersion[65];
    char BremdVersion[65];
    char ProxyVersion[65];
    char TaskdVersion[65];
    BYTE ActiveMTD;
    BYTE BackupMTD;
    BYTE KvrmgLogLevel;
} ST_OUT_getKVRInfo;

/* 64 bytes, the same width as SetName in the set records, so a name copies between them without
   being cut. */
typedef struct {
    char SetName[64];
} ST_IPSetInfo;

typedef struct {
    UINT32 SetNum;
    /* Check data before walking SetNum names, because a non-zero count can arrive with a NULL
       array. */
    ST_IPSetInfo *data; /* SetNum names, or NULL */
} ST_IPSetsInfo;

/* Given to api_addFirewallTrafficControl, and handed out by api_getFirewallTrafficControl for
   api_releaseFirewallTrafficControl. The four BYTEs end at 260 and four pad bytes align IPSetsInfo
   at 264. */
typedef struct {
    char Name[256];
    BYTE Target;  /* 1 drop, else accept */
    BYTE Enable;  /* 1 on */
    BYTE Operate; /* 1 "AND", else "OR" */
    BYTE Priority;
    ST_IPSetsInfo IPSetsInfo; /* embedded */
} ST_TrafficControlConf;

/* Limits answered by api_getFirewallL2TPVPNProfile, laid out like T_ST_TrafficControlProfile:
   three UINT32s, 12 bytes. */
typedef struct {
    UINT32 MaxL2TPVPN;
    UINT32 MaxIPSet;
    UINT32 MaxIPSetEntry;
} T_ST_L2TPVPNProfile;

/* Name and the three 64-byte texts end at 448, Port runs to 452 and the flags to 454. Two pad
   bytes then put IPSetsInfo at 456, for 472 bytes. */
typedef struct {
    char Name[256];
    char ServerAddress[64];
    char UserName[64];
    char Password[64];
    UINT32 Port;
    BYTE Flag1;
    BYTE Flag2;
    ST_IPSetsInfo IPSetsInfo; /* embedded */
} ST_L2TPVPNConf;

/* Every getter that hands out memory has a release of its own; a caller gives back every non-NULL result,
 * also one that came with a failure status. Status 0 is success. */
void api_sysLogOpen(const char *ident);
/* Counterpart of api_sysLogOpen; in this build both do nothing. */
void api_sysLogClose(void);
/* mac must hold at least 13 bytes. */
int api_getDeviceMAC(char *mac);
int api_getDevInfo(ST_OUT_getDevInfo *info);
int api_getPPPoEInfo(ST_OUT_getPPPoEInfo *info);
/* ip and mask each receive up to 16 bytes. */
int api_getLANHostIP(char *ip, char *mask);
/* ifname receives up to 33 bytes, the width of the IfName members. */
int api_getBridgeIfName(char *ifname);
/* Results come back through list and num, and the same num goes to the release. */
int api_getLANHostInfoByClass(const char *hostclass, ST_OUT_getLANHostInfoByClass **list, int *num);
int api_releaseLANHostInfoByClass(ST_OUT_getLANHostInfoByClass *list, int num);
int api_getTrafficControlProfile(T_ST_TrafficControlProfile *profile);
/* *status receives a record built by the library, to be given back only through the release below. */
int api_getTrafficControlAllProfileStatus(T_ST_TrafficControlProfilesStatus **status);
int api_releaseTrafficControlAllProfileStatus(T_ST_TrafficControlProfilesStatus *status);
int api_addFirewallTrafficControl(const ST_TrafficControlConf *conf);
int api_deleteFirewallTrafficControl(const char *name);
int api_getFirewallTrafficControl(const char *name, ST_TrafficControlConf **conf);
int api_releaseFirewallTrafficControl(ST_TrafficControlConf *conf);
int api_addIPSets(const T_ST_IPSetsConf *sets);
int api_deleteIPSets(const ST_IPSetsInfo *names);
int api_clearIPSets(const ST_IPSetsInfo *names);
/* Takes whole set records, so each set names the entries to be removed. */
int api_deleteIPSetsEntry(const T_ST_IPSetsConf *sets);
int api_getIPSetsAllConf(T_ST_IPSetsConf **sets);
int api_releaseIPSetsAllConf(T_ST_IPSetsConf *sets);
/* Fills the same record type as api_getIPSetsAllConf but has a release of its own; the two
   releases are not interchangeable. */
int api_getIPSetsAllInfo(T_ST_IPSetsConf **sets);
int api_releaseIPSetsAllInfo(T_ST_IPSetsConf *sets);
/* The answer goes into *exist and the return value is only the status. */
int api_checkIPSetEntry(const char *setname, const char *entry, int *exist);
int api_getFirewallL2TPVPNProfile(T_ST_L2TPVPNProfile *profile);
/* Uses the traffic-control status records, but the result must go back through
   api_releaseFirewallL2TPVPNAllProfileStatus. */
int api_getFirewallL2TPVPNAllProfileStatus(T_ST_TrafficControlProfilesStatus **status);
int api_releaseFirewallL2TPVPNAllProfileStatus(T_ST_TrafficControlProfilesStatus *status);
int api_addFirewallL2TPVPN(const ST_L2TPVPNConf *conf);
int api_deleteFirewallL2TPVPN(const char *name);
int api_getFirewallL2TPVPN(const char *name, ST_L2TPVPNConf **conf);
int api_releaseFirewallL2TPVPN(ST_L2TPVPNConf *conf);
int api_getFirewallL2TPVPNStatus(const char *name, int *status);
/* api_getWorkMode and api_getDevType return the value itself rather than a status. */
int api_getWorkMode(void);
int api_getDevType(void);
int api_getLANHostInfo(int selector, ST_OUT_getLANHostInfo **list, int *num);
int api_releaseLANHostInfo(ST_OUT_getLANHostInfo *list, int num);
int api_getWANInfo(ST_OUT_getWANInfo **list, int *num);
int api_releaseWANInfo(ST_OUT_getWANInfo *list, int num);
int api_InformGetData(DeviceInfo **info, int *num);
int api_InformReleaseData(DeviceInfo *info, int num);
int api_getKVRInfo(ST_OUT_getKVRInfo *info);

#ifdef __cplusplus
}
#endif

/* Sizes of the x86-64 layout (natural alignment, no packing). */
#if defined(__x86_64__)
SELVIX_LAYOUT_CHECK(sizeof(ST_OUT_getDevInfo) == 916 && offsetof(ST_OUT_getDevInfo, WorkMode) == 914,
                    "ST_OUT_getDevInfo layout");
/* The four texts sum to 400, a multiple of 4, so IdleTime needs no padding and the record is 404
   bytes. */
SELVIX_LAYOUT_CHECK(sizeof(ST_OUT_getPPPoEInfo) == 404 && offsetof(ST_OUT_getPPPoEInfo, IdleTime) == 400,
                    "ST_OUT_getPPPoEInfo layout");
/* The texts end at 408, OnlineTime fills 408 to 412, and the five-byte StorageAccessStatus is
   padded from 417 to 420. */
SELVIX_LAYOUT_CHECK(sizeof(ST_OUT_getLANHostInfoByClass) == 420 &&
                        offsetof(ST_OUT_getLANHostInfoByClass, StorageAccessStatus) == 412,
                    "ST_OUT_getLANHostInfoByClass layout");
SELVIX_LAYOUT_CHECK(sizeof(ST_OUT_getLANHostInfo) == 952 && offsetof(ST_OUT_getLANHostInfo, TxBytes) == 944,
                    "ST_OUT_getLANHostInfo layout");
/* The trailing UINT64 counters set the eight-byte alignment, so the size is a multiple of 8. */
SELVIX_LAYOUT_CHECK(sizeof(ST_OUT_getWANInfo) == 1416 && offsetof(ST_OUT_getWANInfo, TxPkts) == 1408,
                    "ST_OUT_getWANInfo layout");
SELVIX_LAYOUT_CHECK(sizeof(StaInfo) == 528 && offsetof(StaInfo, downSpeed) == 520, "StaInfo layout");
SELVIX_LAYOUT_CHECK(sizeof(DeviceInfo) == 280 && offsetof(DeviceInfo, pStaInfos) == 272, "DeviceInfo layout");
SELVIX_LAYOUT_CHECK(sizeof(ST_OUT_getKVRInfo) == 588 && offsetof(ST_OUT_getKVRInfo, KvrmgLogLevel) == 587,
                    "ST_OUT_getKVRInfo layout");
SELVIX_LAYOUT_CHECK(sizeof(ST_IPSetInfo) == 64 && offsetof(ST_IPSetInfo, SetName) == 0, "ST_IPSetInfo layout");
/* SetNum takes 4 bytes, then 4 pad bytes bring the pointer to 8. */
SELVIX_LAYOUT_CHECK(sizeof(ST_IPSetsInfo) == 16 && offsetof(ST_IPSetsInfo, data) == 8, "ST_IPSetsInfo layout");
SELVIX_LAYOUT_CHECK(sizeof(ST_TrafficControlConf) == 280 && offsetof(ST_TrafficControlConf, IPSetsInfo) == 264,
                    "ST_TrafficControlConf layout");
SELVIX_LAYOUT_CHECK(sizeof(T_ST_L2TPVPNProfile) == 12 && offsetof(T_ST_L2TPVPNProfile, MaxIPSetEntry) == 8,
                    "T_ST_L2TPVPNProfile layout");
SELVIX_LAYOUT_CHECK(sizeof(ST_L2TPVPNConf) == 472 && offsetof(ST_L2TPVPNConf, IPSetsInfo) == 456,
                    "ST_L2TPVPNConf layout");
#endif

#endif
