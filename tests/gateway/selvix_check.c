/* Checks every export of the gateway library against its fixed answer, from C, through the real
 * libselvix.so. Prints one line per failed check and exits 1 when any failed. */
#include <stdio.h>
#include <string.h>

#include "g_selvix.h"

/* Count of failed checks, raised only by CHECK; main turns it into the exit status. */
static int failures;

/* A failed check is printed and counted but does not stop the run, so every later check still
   runs. The output is flushed at once so the printed lines stay in order with any output that
   comes after them. */
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                            \
            fflush(stdout);                                                                                            \
            failures++;                                                                                                \
        }                                                                                                              \
    } while (0)

/* Returns 1 when all n bytes at p are zero, else 0. With n equal to 0 it returns 1. */
static int all_zero(const void *p, size_t n)
{
    const unsigned char *b = p;
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0)
            return 0;
    return 1;
}

/* Each buffer and record is zeroed before its call, so bytes the library does not write can be
   told apart from bytes it wrote. */
static void check_value_getters(void)
{
    char mac[32], ip[32], mask[32], br[33];
    memset(mac, 0, sizeof(mac));
    CHECK(api_getDeviceMAC(mac) == 0);
    CHECK(strcmp(mac, "0123456789AB") == 0);
    /* "0123456789AB" fills bytes 0 to 11, with its terminator at byte 12. Bytes 13 to 31 (19
       bytes) must still be zero, which shows that nothing was written past the terminator. */
    CHECK(all_zero(mac + 13, sizeof(mac) - 13));

    memset(ip, 0, sizeof(ip));
    memset(mask, 0, sizeof(mask));
    CHECK(api_getLANHostIP(ip, mask) == 0);
    CHECK(strcmp(ip, "192.168.1.1") == 0);
    CHECK(strcmp(mask, "255.255.255.0") == 0);

    memset(br, 0, sizeof(br));
    CHECK(api_getBridgeIfName(br) == 0);
    CHECK(strcmp(br, "br0") == 0);

    ST_OUT_getPPPoEInfo ppp;
    memset(&ppp, 0, sizeof(ppp));
    CHECK(api_getPPPoEInfo(&ppp) == 0);
    /* The user name must be exactly 12 characters, every one of them a digit. Which digits they
       are is not checked. */
    CHECK(strlen(ppp.PPPoEUserName) == 12 && strspn(ppp.PPPoEUserName, "0123456789") == 12);
    /* Every other PPPoE member must keep the zero it was given. */
    CHECK(ppp.WANName[0] == 0 && ppp.PPPoEPassword[0] == 0 && ppp.DialMode[0] == 0 && ppp.IdleTime == 0);

    /* Records the library leaves alone stay as the caller zeroed them. */
    ST_OUT_getDevInfo dev;
    memset(&dev, 0, sizeof(dev));
    CHECK(api_getDevInfo(&dev) == 0 && all_zero(&dev, sizeof(dev)));
    ST_OUT_getKVRInfo kvr;
    memset(&kvr, 0, sizeof(kvr));
    CHECK(api_getKVRInfo(&kvr) == 0 && all_zero(&kvr, sizeof(kvr)));
    T_ST_TrafficControlProfile tcp;
    memset(&tcp, 0, sizeof(tcp));
    CHECK(api_getTrafficControlProfile(&tcp) == 0 && all_zero(&tcp, sizeof(tcp)));

    /* exist starts at 0 and must still be 0 afterwards: the entry is not reported as present. */
    int exist = 0;
    CHECK(api_checkIPSetEntry("set", "10.0.0.1", &exist) == 0 && exist == 0);
    int status = 0;
    CHECK(api_getFirewallL2TPVPNStatus("l2tp_vpn_1", &status) == 0 && status == 2);
    CHECK(api_getWorkMode() == 2);
    CHECK(api_getDevType() == 1);
    /* These two calls are made without a check. They pass as long as they return. */
    api_sysLogOpen("ostreld");
    api_sysLogClose();
}

/* Each getter here must return 0 and hand out no list: a NULL pointer and, where there is a count,
   a count of 0. */
static void check_empty_lists(void)
{
    ST_OUT_getLANHostInfoByClass *byclass = NULL;
    ST_OUT_getLANHostInfo *hosts = NULL;
    ST_OUT_getWANInfo *wan = NULL;
    DeviceInfo *inform = NULL;
    int n1 = 0, n2 = 0, n3 = 0, n4 = 0;
    CHECK(api_getLANHostInfoByClass("ONLINE", &byclass, &n1) == 0 && byclass == NULL && n1 == 0);
    CHECK(api_getLANHostInfo(1, &hosts, &n2) == 0 && hosts == NULL && n2 == 0);
    CHECK(api_getWANInfo(&wan, &n3) == 0 && wan == NULL && n3 == 0);
    CHECK(api_InformGetData(&inform, &n4) == 0 && inform == NULL && n4 == 0);
    /* Each release is given back exactly what its getter handed out (NULL and 0) and must accept
       it with status 0. */
    CHECK(api_releaseLANHostInfoByClass(byclass, n1) == 0);
    CHECK(api_releaseLANHostInfo(hosts, n2) == 0);
    CHECK(api_releaseWANInfo(wan, n3) == 0);
    CHECK(api_InformReleaseData(inform, n4) == 0);

    T_ST_TrafficControlProfilesStatus *tcs = NULL;
    ST_TrafficControlConf *rule = NULL;
    T_ST_IPSetsConf *conf = NULL, *info = NULL;
    CHECK(api_getTrafficControlAllProfileStatus(&tcs) == 0 && tcs == NULL);
    CHECK(api_getFirewallTrafficControl("filter-fwd-r1", &rule) == 0 && rule == NULL);
    CHECK(api_getIPSetsAllConf(&conf) == 0 && conf == NULL);
    CHECK(api_getIPSetsAllInfo(&info) == 0 && info == NULL);
    CHECK(api_releaseTrafficControlAllProfileStatus(tcs) == 0);
    CHECK(api_releaseFirewallTrafficControl(rule) == 0);
    CHECK(api_releaseIPSetsAllConf(conf) == 0);
    CHECK(api_releaseIPSetsAllInfo(info) == 0);
}

/* Builds one set "s1" with two entries, a name list that names s1, and rule "filter-fwd-r1" that
   uses that name list. Every change call must return 0. */
static void check_changes_accepted(void)
{
    T_ST_IPSet_Entry entries[2];
    T_ST_IPSetConf set;
    T_ST_IPSetsConf sets;
    ST_IPSetInfo name;
    ST_IPSetsInfo names;
    ST_TrafficControlConf rule;
    ST_L2TPVPNConf vpn;
    memset(entries, 0, sizeof(entries));
    memset(&set, 0, sizeof(set));
    memset(&name, 0, sizeof(name));
    memset(&rule, 0, sizeof(rule));
    memset(&vpn, 0, sizeof(vpn));
    strcpy(entries[0].value, "10.0.0.0/8");
    strcpy(entries[1].value, "192.168.0.1");
    strcpy(set.SetName, "s1");
    strcpy(set.SetType, "hash:net");
    set.Protocol = 1;
    set.Direction = 2;
    set.EntryNum = 2;
    set.EntryInfo = entries;
    sets.SetNum = 1;
    sets.data = &set;
    strcpy(name.SetName, "s1");
    names.SetNum = 1;
    names.data = &name;
    strcpy(rule.Name, "filter-fwd-r1");
    /* This copies the name list by value, so rule.IPSetsInfo.data points at the same name record
       as names.data. */
    rule.IPSetsInfo = names;
    CHECK(api_addIPSets(&sets) == 0);
    CHECK(api_deleteIPSetsEntry(&sets) == 0);
    CHECK(api_clearIPSets(&names) == 0);
    CHECK(api_deleteIPSets(&names) == 0);
    CHECK(api_addFirewallTrafficControl(&rule) == 0);
    CHECK(api_deleteFirewallTrafficControl("filter-fwd-r1") == 0);
    CHECK(api_addFirewallL2TPVPN(&vpn) == 0);
    CHECK(api_deleteFirewallL2TPVPN("l2tp_vpn_1") == 0);
    /* The library only read the inputs. */
    CHECK(sets.SetNum == 1 && sets.data == &set && strcmp(entries[1].value, "192.168.0.1") == 0);
}

static void check_l2tp(void)
{
    T_ST_L2TPVPNProfile lim;
    memset(&lim, 0, sizeof(lim));
    /* A NULL argument must give -1. It is the only failing status this file expects. */
    CHECK(api_getFirewallL2TPVPNProfile(NULL) == -1);
    CHECK(api_getFirewallL2TPVPNProfile(&lim) == 0);
    CHECK(lim.MaxL2TPVPN == 2 && lim.MaxIPSet == 4 && lim.MaxIPSetEntry == 6);

    T_ST_TrafficControlProfilesStatus *list = NULL;
    CHECK(api_getFirewallL2TPVPNAllProfileStatus(&list) == 0);
    CHECK(list != NULL);
    if (list != NULL) {
        CHECK(list->ProfileNum == 2 && list->data != NULL);
        /* The data != NULL guard is still needed even though the check above covers it. CHECK does
           not stop the run, so a NULL array would otherwise be indexed. */
        for (UINT32 i = 0; list->data != NULL && i < list->ProfileNum; i++) {
            const T_ST_TrafficControlProfileStatus *p = &list->data[i];
            char want[64];
            /* Profiles are numbered from 1: i = 0 expects "l2tp_vpn_1", and i = 1 expects
               "l2tp_vpn_2". */
            snprintf(want, sizeof(want), "l2tp_vpn_%u", i + 1);
            CHECK(strcmp(p->Name, want) == 0);
            CHECK(p->data.SetNum == 2 && p->data.MaxSetNum == 4 && p->data.data != NULL);
            for (UINT32 j = 0; p->data.data != NULL && j < p->data.SetNum; j++) {
                const T_IPSetProfile *s = &p->data.data[j];
                char set_want[80];
                snprintf(set_want, sizeof(set_want), "l2tp_vpn_%u_ipset_%u", i + 1, j + 1);
                CHECK(strcmp(s->SetName, set_want) == 0);
                CHECK(strcmp(s->SetType, "hash:net") == 0);
                /* The entry count grows with the set index: set j = 0 must hold 2 entries and set
                   j = 1 must hold 3. Every set allows at most 6. */
                CHECK(s->EntryNum == j + 2 && s->MaxEntryNum == 6);
            }
        }
        CHECK(api_releaseFirewallL2TPVPNAllProfileStatus(list) == 0);
    }

    ST_L2TPVPNConf *vpn = NULL;
    CHECK(api_getFirewallL2TPVPN("office", &vpn) == 0 && vpn != NULL);
    if (vpn != NULL) {
        CHECK(strcmp(vpn->Name, "office") == 0);
        CHECK(strcmp(vpn->ServerAddress, "192.168.3.99") == 0);
        CHECK(strcmp(vpn->UserName, "test") == 0 && strcmp(vpn->Password, "580917") == 0);
        CHECK(vpn->Port == 1701 && vpn->Flag1 == 1 && vpn->Flag2 == 0);
        /* The record reports two sets but comes with no array for them. */
        CHECK(vpn->IPSetsInfo.SetNum == 2 && vpn->IPSetsInfo.data == NULL);
        CHECK(api_releaseFirewallL2TPVPN(vpn) == 0);
    }

    /* A 300-character name keeps its first 255 characters. */
    char longname[301];
    /* Builds a name of 300 'n' characters plus a terminator at index 300. */
    memset(longname, 'n', 300);
    longname[300] = 0;
    vpn = NULL;
    CHECK(api_getFirewallL2TPVPN(longname, &vpn) == 0 && vpn != NULL);
    if (vpn != NULL) {
        /* The returned name must be exactly the first 255 characters of the one asked for. */
        CHECK(strlen(vpn->Name) == 255 && strncmp(vpn->Name, longname, 255) == 0);
        CHECK(api_releaseFirewallL2TPVPN(vpn) == 0);
    }
}

/* Runs the four groups in a fixed order. They share only the failure count. The program exits 0
   only when no check in any group failed. */
int main(void)
{
    check_value_getters();
    check_empty_lists();
    check_changes_accepted();
    check_l2tp();
    if (failures == 0)
        printf("all gateway library checks passed\n");
    return failures == 0 ? 0 : 1;
}
