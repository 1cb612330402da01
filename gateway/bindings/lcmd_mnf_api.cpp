// c.mnf: the sixteen wrappers through which the module reaches the gateway library, and the process-wide
// call statistics they keep. Each wrapper traces its call, counts it on its own row, logs a failure, and a
// getter gives back a list that came with a failure before it reports the failure.
#include <lua5.3/lua.h>

#include <atomic>
#include <cstring>

#include "app_dpi_common.h"
#include "app_util_num.h"
#include "gw_trace.h"
#include "lcmd_aux.h"
#include "lcmd_mnf.h"

namespace mnf {

namespace {

// Counts are shared by every Lua state and thread of the process; they wrap at 2^32 like the type.
typedef struct apiCallStatsRecord {
    const char *apiname;
    std::atomic<UINT32> okcnt;
    std::atomic<UINT32> errcnt;
} apiCallStatsRecord_t;

apiCallStatsRecord_t g_acsr[APICALL_ID_MAX] = {
    {"api_addIPSets", {0}, {0}},
    {"api_deleteIPSetsEntry", {0}, {0}},
    {"api_checkIPSetEntry", {0}, {0}},
    {"api_clearIPSets", {0}, {0}},
    {"api_deleteIPSets", {0}, {0}},
    {"api_releaseIPSetsAllConf", {0}, {0}},
    {"api_getIPSetsAllConf", {0}, {0}},
    {"api_releaseIPSetsAllInfo", {0}, {0}},
    {"api_getIPSetsAllInfo", {0}, {0}},
    {"api_addFirewallTrafficControl", {0}, {0}},
    {"api_deleteFirewallTrafficControl", {0}, {0}},
    {"api_releaseFirewallTrafficControl", {0}, {0}},
    {"api_getFirewallTrafficControl", {0}, {0}},
    {"api_releaseTrafficControlAllProfileStatus", {0}, {0}},
    {"api_getTrafficControlAllProfileStatus", {0}, {0}},
    {"api_getTrafficControlProfile", {0}, {0}},
};

// One call of row id between its trace lines, counted; a failure is logged with the texts that name what
// the call was about (arg1, then arg2, each in parentheses; none when arg1 is null). The texts are always
// the caller's own storage: a record the call may have freed is never read here.
template <typename F>
int counted(const char *func, int id, F call, const char *arg1 = nullptr, const char *arg2 = nullptr)
{
    apiCallStatsRecord_t &row = g_acsr[id];
    int ret = gw_traced(func, row.apiname, call);
    if (ret == 0) {
        row.okcnt.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    row.errcnt.fetch_add(1, std::memory_order_relaxed);
    if (arg2)
        vel_printf_format(DEBUG_ERROR, func, "%s(%s)(%s) failed, ret: %d", row.apiname, arg1, arg2, ret);
    else if (arg1)
        vel_printf_format(DEBUG_ERROR, func, "%s(%s) failed, ret: %d", row.apiname, arg1, ret);
    else
        vel_printf_format(DEBUG_ERROR, func, "%s failed, ret: %d", row.apiname, ret);
    return ret;
}

// A getter's list is the caller's on success (null when none came); after a failure whatever came back
// goes to its release wrapper and the caller gets null.
template <typename T, typename G>
T *counted_get(const char *func, int id, G get, int (*release)(T *), const char *arg = nullptr)
{
    T *list = nullptr;
    if (counted(
            func, id, [&] { return get(&list); }, arg) == 0)
        return list;
    release(list);
    return nullptr;
}

// First set name of an input block, or "" when it has none: the block is the caller's, the copy bounded.
void first_set_name(char out[sizeof(T_ST_IPSetConf::SetName) + 1], const T_ST_IPSetsConf *p)
{
    out[0] = '\0';
    if (p && p->SetNum > 0 && p->data)
        copy_member(out, p->data[0].SetName, sizeof(p->data[0].SetName));
}

void first_info_name(char out[sizeof(ST_IPSetInfo::SetName) + 1], const ST_IPSetsInfo *p)
{
    out[0] = '\0';
    if (p && p->SetNum > 0 && p->data)
        copy_member(out, p->data[0].SetName, sizeof(p->data[0].SetName));
}

}  // namespace

size_t block_size(size_t head, size_t elem, size_t n)
{
    if (elem != 0 && n > (SIZE_MAX - head) / elem)
        return 0;
    return head + elem * n;
}

void copy_member(char *out, const char *member, size_t width)
{
    size_t n = strnlen(member, width);
    memcpy(out, member, n);
    out[n] = '\0';
}

bool member_matches(const char *member, size_t width, const char *text, bool exact)
{
    size_t have = strnlen(member, width);
    size_t want = strlen(text);
    if (exact ? have != want : have < want)
        return false;
    return memcmp(member, text, want) == 0;
}

/* ---- the wrappers ---- */

int __IPSet_Create_And_Add_Entry(const T_ST_IPSetsConf *pSetsConf)
{
    char name[sizeof(T_ST_IPSetConf::SetName) + 1];
    first_set_name(name, pSetsConf);
    return counted(
        __func__, APICALL_ID_addIPSets, [&] { return api_addIPSets(pSetsConf); }, name);
}

int __IPSet_Del_Entry(const T_ST_IPSetsConf *pSetsConf)
{
    char name[sizeof(T_ST_IPSetConf::SetName) + 1];
    first_set_name(name, pSetsConf);
    return counted(
        __func__, APICALL_ID_deleteIPSetsEntry, [&] { return api_deleteIPSetsEntry(pSetsConf); }, name);
}

int __IPSet_Check_Entry(const char *setname, const char *entry_str)
{
    int exist = 0;
    int ret = counted(
        __func__, APICALL_ID_checkIPSetEntry, [&] { return api_checkIPSetEntry(setname, entry_str, &exist); }, setname,
        entry_str);
    if (ret != 0)
        return ret;
    return exist ? 0 : -1;
}

int __IPSet_Flush(const ST_IPSetsInfo *pInfos)
{
    char name[sizeof(ST_IPSetInfo::SetName) + 1];
    first_info_name(name, pInfos);
    return counted(
        __func__, APICALL_ID_clearIPSets, [&] { return api_clearIPSets(pInfos); }, name);
}

int __IPSet_Destroy(const ST_IPSetsInfo *pInfos)
{
    char name[sizeof(ST_IPSetInfo::SetName) + 1];
    first_info_name(name, pInfos);
    return counted(
        __func__, APICALL_ID_deleteIPSets, [&] { return api_deleteIPSets(pInfos); }, name);
}

int __IPSet_Release_All_Conf(T_ST_IPSetsConf *pSetsConf)
{
    if (!pSetsConf)
        return 0;
    return counted(__func__, APICALL_ID_releaseIPSetsAllConf, [&] { return api_releaseIPSetsAllConf(pSetsConf); });
}

T_ST_IPSetsConf *__IPSet_Get_All_Conf()
{
    return counted_get<T_ST_IPSetsConf>(
        __func__, APICALL_ID_getIPSetsAllConf, [](T_ST_IPSetsConf **p) { return api_getIPSetsAllConf(p); },
        __IPSet_Release_All_Conf);
}

int __IPSet_Release_All_Info(T_ST_IPSetsConf *pSetsConf)
{
    if (!pSetsConf)
        return 0;
    return counted(__func__, APICALL_ID_releaseIPSetsAllInfo, [&] { return api_releaseIPSetsAllInfo(pSetsConf); });
}

T_ST_IPSetsConf *__IPSet_Get_All_Info()
{
    return counted_get<T_ST_IPSetsConf>(
        __func__, APICALL_ID_getIPSetsAllInfo, [](T_ST_IPSetsConf **p) { return api_getIPSetsAllInfo(p); },
        __IPSet_Release_All_Info);
}

int __TC_Add(const ST_TrafficControlConf *pConf)
{
    char name[sizeof(pConf->Name) + 1];
    copy_member(name, pConf->Name, sizeof(pConf->Name));
    return counted(
        __func__, APICALL_ID_addFirewallTrafficControl, [&] { return api_addFirewallTrafficControl(pConf); }, name);
}

int __TC_Delete(const char *name)
{
    return counted(
        __func__, APICALL_ID_deleteFirewallTrafficControl, [&] { return api_deleteFirewallTrafficControl(name); },
        name);
}

// The rule's name is copied before the call: after it the record belongs to the library again.
int __TC_Release_Conf(ST_TrafficControlConf *pConf)
{
    if (!pConf)
        return 0;
    char name[sizeof(pConf->Name) + 1];
    copy_member(name, pConf->Name, sizeof(pConf->Name));
    return counted(
        __func__, APICALL_ID_releaseFirewallTrafficControl, [&] { return api_releaseFirewallTrafficControl(pConf); },
        name);
}

ST_TrafficControlConf *__TC_Get_Conf(const char *name)
{
    return counted_get<ST_TrafficControlConf>(
        __func__, APICALL_ID_getFirewallTrafficControl,
        [&](ST_TrafficControlConf **p) { return api_getFirewallTrafficControl(name, p); }, __TC_Release_Conf, name);
}

int __TC_Release_All_Profile_Status(T_ST_TrafficControlProfilesStatus *pProfiles)
{
    if (!pProfiles)
        return 0;
    return counted(__func__, APICALL_ID_releaseTrafficControlAllProfileStatus,
                   [&] { return api_releaseTrafficControlAllProfileStatus(pProfiles); });
}

T_ST_TrafficControlProfilesStatus *__TC_Get_All_Profile_Status()
{
    return counted_get<T_ST_TrafficControlProfilesStatus>(
        __func__, APICALL_ID_getTrafficControlAllProfileStatus,
        [](T_ST_TrafficControlProfilesStatus **p) { return api_getTrafficControlAllProfileStatus(p); },
        __TC_Release_All_Profile_Status);
}

int __TC_Get_Global_Profile(T_ST_TrafficControlProfile *pOut)
{
    pOut->MaxTrafficControl = 0;
    pOut->MaxIPSet = 0;
    pOut->MaxIPSetEntry = 0;
    return counted(__func__, APICALL_ID_getTrafficControlProfile, [&] { return api_getTrafficControlProfile(pOut); });
}

/* ---- the statistics for the scripts ---- */

// 16 rows {apiname, okcnt, errcnt}, counts as decimal texts; arguments are ignored.
int get_api_call_stats(lua_State *L)
{
    lua_createtable(L, APICALL_ID_MAX, 0);
    for (int id = 0; id < APICALL_ID_MAX; id++) {
        const apiCallStatsRecord_t &row = g_acsr[id];
        lua_createtable(L, 0, 3);
        lcmd_setfield_string(L, "apiname", row.apiname);
        lcmd_setfield_string(L, "okcnt", uint32_to_str(row.okcnt.load(std::memory_order_relaxed)));
        lcmd_setfield_string(L, "errcnt", uint32_to_str(row.errcnt.load(std::memory_order_relaxed)));
        lua_rawseti(L, -2, id + 1);
    }
    return 1;
}

int reset_api_call_stats(lua_State *L)
{
    for (apiCallStatsRecord_t &row : g_acsr) {
        row.okcnt.store(0, std::memory_order_relaxed);
        row.errcnt.store(0, std::memory_order_relaxed);
    }
    lua_pushboolean(L, 1);
    return 1;
}

}  // namespace mnf
