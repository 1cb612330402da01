/* The gateway API of this build: fixed answers, empty lists, every change accepted. No state, so every
 * export may run on any thread at any time. */
#include <stdio.h>
#include <stdlib.h>

#include "g_selvix.h"

/* Twelve characters, which fill the 13-byte buffer of api_getDeviceMAC exactly. */
#define SELVIX_DEVICE_MAC "0123456789AB"
#define SELVIX_PPPOE_USER "075512345678"
/* Both texts fit the 16 bytes api_getLANHostIP writes. */
#define SELVIX_LAN_IP "192.168.1.1"
#define SELVIX_LAN_MASK "255.255.255.0"
#define SELVIX_BRIDGE "br0"

void api_sysLogOpen(const char *ident) { (void)ident; }

void api_sysLogClose(void) {}

int api_getDeviceMAC(char *mac)
{
    /* The bound of 13 matches the MAC widths. snprintf always terminates, so a longer text would
       be cut, not run past the buffer. */
    snprintf(mac, 13, "%s", SELVIX_DEVICE_MAC);
    return 0;
}

int api_getDevInfo(ST_OUT_getDevInfo *info)
{
    (void)info;
    /* The caller's record is left untouched and success is reported. */
    return 0;
}

int api_getPPPoEInfo(ST_OUT_getPPPoEInfo *info)
{
    /* The only member written; the rest keep what the caller put there. */
    snprintf(info->PPPoEUserName, sizeof(info->PPPoEUserName), "%s", SELVIX_PPPOE_USER);
    return 0;
}

int api_getLANHostIP(char *ip, char *mask)
{
    snprintf(ip, 16, "%s", SELVIX_LAN_IP);
    snprintf(mask, 16, "%s", SELVIX_LAN_MASK);
    return 0;
}

int api_getBridgeIfName(char *ifname)
{
    snprintf(ifname, 33, "%s", SELVIX_BRIDGE);
    return 0;
}

int api_getLANHostInfoByClass(const char *hostclass, ST_OUT_getLANHostInfoByClass **list, int *num)
{
    (void)hostclass;
    (void)list;
    (void)num;
    /* *list and *num are left as they were, so a caller that set them to NULL and 0 reads an empty
       list and passes NULL to the release. */
    return 0;
}

int api_releaseLANHostInfoByClass(ST_OUT_getLANHostInfoByClass *list, int num)
{
    (void)list;
    (void)num;
    return 0;
}

int api_getTrafficControlProfile(T_ST_TrafficControlProfile *profile)
{
    (void)profile;
    return 0;
}

int api_getTrafficControlAllProfileStatus(T_ST_TrafficControlProfilesStatus **status)
{
    (void)status;
    return 0;
}

int api_releaseTrafficControlAllProfileStatus(T_ST_TrafficControlProfilesStatus *status)
{
    (void)status;
    return 0;
}

int api_addFirewallTrafficControl(const ST_TrafficControlConf *conf)
{
    (void)conf;
    return 0;
}

int api_deleteFirewallTrafficControl(const char *name)
{
    (void)name;
    return 0;
}

int api_getFirewallTrafficControl(const char *name, ST_TrafficControlConf **conf)
{
    (void)name;
    (void)conf;
    return 0;
}

int api_releaseFirewallTrafficControl(ST_TrafficControlConf *conf)
{
    (void)conf;
    return 0;
}

int api_addIPSets(const T_ST_IPSetsConf *sets)
{
    (void)sets;
    return 0;
}

int api_deleteIPSets(const ST_IPSetsInfo *names)
{
    (void)names;
    return 0;
}

int api_clearIPSets(const ST_IPSetsInfo *names)
{
    (void)names;
    return 0;
}

int api_deleteIPSetsEntry(const T_ST_IPSetsConf *sets)
{
    (void)sets;
    return 0;
}

int api_getIPSetsAllConf(T_ST_IPSetsConf **sets)
{
    (void)sets;
    return 0;
}

int api_releaseIPSetsAllConf(T_ST_IPSetsConf *sets)
{
    (void)sets;
    return 0;
}

int api_getIPSetsAllInfo(T_ST_IPSetsConf **sets)
{
    (void)sets;
    return 0;
}

int api_releaseIPSetsAllInfo(T_ST_IPSetsConf *sets)
{
    (void)sets;
    return 0;
}

int api_checkIPSetEntry(const char *setname, const char *entry, int *exist)
{
    (void)setname;
    (void)entry;
    (void)exist;
    return 0;
}

int api_getFirewallL2TPVPNProfile(T_ST_L2TPVPNProfile *profile)
{
    if (profile == NULL)
        return -1;
    /* These limits match what the status getter below builds: 2 profiles, each with MaxSetNum 4
       and MaxEntryNum 6. */
    profile->MaxL2TPVPN = 2;
    profile->MaxIPSet = 4;
    profile->MaxIPSetEntry = 6;
    return 0;
}

/* Two profiles of two sets each; a profile whose set array cannot be had keeps its counts and no array. */
int api_getFirewallL2TPVPNAllProfileStatus(T_ST_TrafficControlProfilesStatus **status)
{
    /* calloc zeroes the head, so every count and pointer starts at 0 or NULL. */
    T_ST_TrafficControlProfilesStatus *head = calloc(1, sizeof(*head));
    if (head == NULL)
        return -1;
    head->ProfileNum = 2;
    head->data = calloc(head->ProfileNum, sizeof(*head->data));
    /* On failure the head is freed and *status is left unwritten. */
    if (head->data == NULL) {
        free(head);
        return -1;
    }
    for (UINT32 i = 0; i < head->ProfileNum; i++) {
        T_ST_TrafficControlProfileStatus *prof = &head->data[i];
        /* i + 1 gives "l2tp_vpn_1" and "l2tp_vpn_2". */
        snprintf(prof->Name, sizeof(prof->Name), "l2tp_vpn_%u", i + 1);
        prof->data.SetNum = 2;
        prof->data.MaxSetNum = 4;
        prof->data.data = calloc(prof->data.SetNum, sizeof(*prof->data.data));
        if (prof->data.data == NULL)
            continue;
        /* Tracing profile 1: j = 0 gives "l2tp_vpn_1_ipset_1" with EntryNum 2, and j = 1 gives
           "l2tp_vpn_1_ipset_2" with EntryNum 3. Both are 18 characters, well within the 64-byte
           width. */
        for (UINT32 j = 0; j < prof->data.SetNum; j++) {
            T_IPSetProfile *set = &prof->data.data[j];
            /* A long profile name is cut to the member's width, as every text answer is. */
            if (snprintf(set->SetName, sizeof(set->SetName), "%s_ipset_%u", prof->Name, j + 1) < 0)
                set->SetName[0] = '\0';
            snprintf(set->SetType, sizeof(set->SetType), "%s", "hash:net");
            set->EntryNum = j + 2;
            set->MaxEntryNum = 6;
        }
    }
    *status = head;
    /* *status is written only on this success path. */
    return 0;
}

int api_releaseFirewallL2TPVPNAllProfileStatus(T_ST_TrafficControlProfilesStatus *status)
{
    /* The set arrays are reached through status->data, so they are freed before it. free(NULL)
       does nothing for a profile whose array could not be allocated. */
    for (UINT32 i = 0; i < status->ProfileNum; i++)
        free(status->data[i].data.data);
    free(status->data);
    free(status);
    return 0;
}

int api_addFirewallL2TPVPN(const ST_L2TPVPNConf *conf)
{
    (void)conf;
    return 0;
}

int api_deleteFirewallL2TPVPN(const char *name)
{
    (void)name;
    return 0;
}

int api_getFirewallL2TPVPN(const char *name, ST_L2TPVPNConf **conf)
{
    /* The record starts zeroed, and on allocation failure *conf is not written. */
    ST_L2TPVPNConf *rec = calloc(1, sizeof(*rec));
    if (rec == NULL)
        return -1;
    /* The caller's name is cut to 255 characters to fit Name. */
    snprintf(rec->Name, sizeof(rec->Name), "%s", name);
    snprintf(rec->ServerAddress, sizeof(rec->ServerAddress), "%s", "192.168.3.99");
    snprintf(rec->UserName, sizeof(rec->UserName), "%s", "test");
    snprintf(rec->Password, sizeof(rec->Password), "%s", "580917");
    /* 1701 is the well-known L2TP port. */
    rec->Port = 1701;
    rec->Flag1 = 1;
    rec->Flag2 = 0;
    /* Two sets announced without a name array: readers take it as no sets. */
    rec->IPSetsInfo.SetNum = 2;
    rec->IPSetsInfo.data = NULL;
    *conf = rec;
    return 0;
}

int api_releaseFirewallL2TPVPN(ST_L2TPVPNConf *conf)
{
    /* free(NULL) does nothing, so this release handles this record and also one that carries a
       name array. */
    free(conf->IPSetsInfo.data);
    free(conf);
    return 0;
}

/* Every name gets the same status, 2. */
int api_getFirewallL2TPVPNStatus(const char *name, int *status)
{
    (void)name;
    *status = 2;
    return 0;
}

int api_getWorkMode(void) { return 2; }

int api_getDevType(void) { return 1; }

/* Like the by-class getter, it leaves *list and *num as the caller set them. */
int api_getLANHostInfo(int selector, ST_OUT_getLANHostInfo **list, int *num)
{
    (void)selector;
    (void)list;
    (void)num;
    return 0;
}

int api_releaseLANHostInfo(ST_OUT_getLANHostInfo *list, int num)
{
    (void)list;
    (void)num;
    return 0;
}

int api_getWANInfo(ST_OUT_getWANInfo **list, int *num)
{
    (void)list;
    (void)num;
    return 0;
}

int api_releaseWANInfo(ST_OUT_getWANInfo *list, int num)
{
    (void)list;
    (void)num;
    return 0;
}

/* Leaves *info and *num as they were, so a caller that starts them at NULL and 0 sees no devices. */
int api_InformGetData(DeviceInfo **info, int *num)
{
    (void)info;
    (void)num;
    return 0;
}

int api_InformReleaseData(DeviceInfo *info, int num)
{
    (void)info;
    (void)num;
    return 0;
}

int api_getKVRInfo(ST_OUT_getKVRInfo *info)
{
    (void)info;
    return 0;
}
