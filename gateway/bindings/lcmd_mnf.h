// c.mnf inside: the sixteen traced and counted wrappers of the gateway calls, the block-size helper, and the
// native functions of the three units (wrappers and statistics, address sets, traffic-control rules) that
// lcmd_mnf.cpp puts into the module table.
//
// Ownership: a list a getter wrapper returns belongs to the caller until it is given to the matching
// release wrapper; a getter that fails gives back whatever the library handed out and returns null. The
// wrappers make no Lua call, so no Lua error can cross them.
#pragma once

#include <lua5.3/lua.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

#include <cjson/cJSON.h>

#include "g_igd_obj.h"
#include "g_selvix.h"

namespace mnf {

// Owners for the units' C++ frames, which make no Lua call while they hold anything.
struct json_free {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
using json_ptr = std::unique_ptr<cJSON, json_free>;
struct mem_free {
    void operator()(void *p) const { free(p); }
};
using block_ptr = std::unique_ptr<void, mem_free>;

// Rows of the call statistics, in table order.
enum {
    APICALL_ID_addIPSets,
    APICALL_ID_deleteIPSetsEntry,
    APICALL_ID_checkIPSetEntry,
    APICALL_ID_clearIPSets,
    APICALL_ID_deleteIPSets,
    APICALL_ID_releaseIPSetsAllConf,
    APICALL_ID_getIPSetsAllConf,
    APICALL_ID_releaseIPSetsAllInfo,
    APICALL_ID_getIPSetsAllInfo,
    APICALL_ID_addFirewallTrafficControl,
    APICALL_ID_deleteFirewallTrafficControl,
    APICALL_ID_releaseFirewallTrafficControl,
    APICALL_ID_getFirewallTrafficControl,
    APICALL_ID_releaseTrafficControlAllProfileStatus,
    APICALL_ID_getTrafficControlAllProfileStatus,
    APICALL_ID_getTrafficControlProfile,
    APICALL_ID_MAX
};

// Status codes: 0 success, else the library's code.
int __IPSet_Create_And_Add_Entry(const T_ST_IPSetsConf *pSetsConf);
int __IPSet_Del_Entry(const T_ST_IPSetsConf *pSetsConf);
// 0 when the entry is in the set, -1 when the call succeeded without finding it, else the library's code.
int __IPSet_Check_Entry(const char *setname, const char *entry_str);
int __IPSet_Flush(const ST_IPSetsInfo *pInfos);
int __IPSet_Destroy(const ST_IPSetsInfo *pInfos);
int __IPSet_Release_All_Conf(T_ST_IPSetsConf *pSetsConf);  // null: 0, nothing called
T_ST_IPSetsConf *__IPSet_Get_All_Conf();
int __IPSet_Release_All_Info(T_ST_IPSetsConf *pSetsConf);
T_ST_IPSetsConf *__IPSet_Get_All_Info();
int __TC_Add(const ST_TrafficControlConf *pConf);
int __TC_Delete(const char *name);
int __TC_Release_Conf(ST_TrafficControlConf *pConf);
ST_TrafficControlConf *__TC_Get_Conf(const char *name);
int __TC_Release_All_Profile_Status(T_ST_TrafficControlProfilesStatus *pProfiles);
T_ST_TrafficControlProfilesStatus *__TC_Get_All_Profile_Status();
// Zeroes the three limits, then lets the library fill them.
int __TC_Get_Global_Profile(T_ST_TrafficControlProfile *pOut);

// Size of a record followed by n elements, or 0 when it does not fit a size_t.
size_t block_size(size_t head, size_t elem, size_t n);

// A text member of a record the library filled: copied up to its first NUL or its width, always terminated.
// out must hold width + 1 bytes.
void copy_member(char *out, const char *member, size_t width);
// True when the member (read up to its width) begins with prefix, or equals text when exact.
bool member_matches(const char *member, size_t width, const char *text, bool exact);

// Native functions of the module, in table order.
int ipset_check(lua_State *L);
int ipset_create(lua_State *L);
int ipset_add(lua_State *L);
int ipset_del(lua_State *L);
int ipset_add_list(lua_State *L);
int ipset_del_list(lua_State *L);
int ipset_flush(lua_State *L);
int ipset_destroy(lua_State *L);
int ipset_destroy_by_prefix(lua_State *L);
int ipset_test(lua_State *L);
int ipset_list(lua_State *L);
int chain_new(lua_State *L);
int chain_flush(lua_State *L);
int chain_delete(lua_State *L);
int rule_append(lua_State *L);
int rule_insert(lua_State *L);
int rule_delete(lua_State *L);
int rule_list(lua_State *L);
int target_test(lua_State *L);
int get_profile(lua_State *L);
int get_api_call_stats(lua_State *L);
int reset_api_call_stats(lua_State *L);

}  // namespace mnf
