/* Address-set and traffic-control records of the gateway API. Member order and widths are binding. */
#ifndef G_IGD_OBJ_H
#define G_IGD_OBJ_H

#include <stddef.h>

#include "selvix_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of a set: an address or network text. */
typedef struct {
    char value[64];
} T_ST_IPSet_Entry;

typedef struct {
    char SetName[64];
    char SetType[32];
    UINT32 Protocol;  /* 1 IPv4, anything else IPv6 */
    UINT32 Direction; /* 1 source, 2 destination */
    UINT32 EntryNum;
    T_ST_IPSet_Entry *EntryInfo; /* EntryNum entries, or NULL */
} T_ST_IPSetConf;

typedef struct {
    UINT32 SetNum;
    T_ST_IPSetConf *data; /* SetNum sets, or NULL */
} T_ST_IPSetsConf;

/* Limits of the traffic-control rules. */
typedef struct {
    UINT32 MaxTrafficControl;
    UINT32 MaxIPSet;
    UINT32 MaxIPSetEntry;
} T_ST_TrafficControlProfile;

typedef struct {
    char SetName[64];
    char SetType[32];
    UINT32 EntryNum;
    UINT32 MaxEntryNum;
} T_IPSetProfile;

typedef struct {
    UINT32 SetNum;
    UINT32 MaxSetNum;
    T_IPSetProfile *data; /* SetNum sets, or NULL */
} T_IPSetsProfile;

typedef struct {
    char Name[256];
    T_IPSetsProfile data; /* embedded */
} T_ST_TrafficControlProfileStatus;

typedef struct {
    UINT32 ProfileNum;
    T_ST_TrafficControlProfileStatus *data; /* ProfileNum rule states, or NULL */
} T_ST_TrafficControlProfilesStatus;

#ifdef __cplusplus
}
#endif

/* Sizes of the x86-64 layout (natural alignment, no packing). */
#if defined(__x86_64__)
SELVIX_LAYOUT_CHECK(sizeof(T_ST_IPSet_Entry) == 64, "T_ST_IPSet_Entry layout");
SELVIX_LAYOUT_CHECK(sizeof(T_ST_IPSetConf) == 120 && offsetof(T_ST_IPSetConf, EntryInfo) == 112,
                    "T_ST_IPSetConf layout");
SELVIX_LAYOUT_CHECK(sizeof(T_ST_IPSetsConf) == 16 && offsetof(T_ST_IPSetsConf, data) == 8, "T_ST_IPSetsConf layout");
SELVIX_LAYOUT_CHECK(sizeof(T_ST_TrafficControlProfile) == 12, "T_ST_TrafficControlProfile layout");
SELVIX_LAYOUT_CHECK(sizeof(T_IPSetProfile) == 104 && offsetof(T_IPSetProfile, MaxEntryNum) == 100,
                    "T_IPSetProfile layout");
SELVIX_LAYOUT_CHECK(sizeof(T_IPSetsProfile) == 16 && offsetof(T_IPSetsProfile, data) == 8, "T_IPSetsProfile layout");
SELVIX_LAYOUT_CHECK(sizeof(T_ST_TrafficControlProfileStatus) == 272 &&
                        offsetof(T_ST_TrafficControlProfileStatus, data) == 256,
                    "T_ST_TrafficControlProfileStatus layout");
SELVIX_LAYOUT_CHECK(sizeof(T_ST_TrafficControlProfilesStatus) == 16 &&
                        offsetof(T_ST_TrafficControlProfilesStatus, data) == 8,
                    "T_ST_TrafficControlProfilesStatus layout");
#endif

#endif
