// c.mnf: traffic-control rules. The scripts speak of tables, chains and rule names; the gateway keeps a flat
// list of rules named "table-chain-rule", so a chain is every rule whose name begins with "table-chain-".
//
// As in the address-set unit: bodies that parse and build make no Lua call; rule_list converts the rule
// list inside a protected call, and each rule's own description inside a nested one, so both go back to
// the library before a Lua error is raised again.
#include <lua5.3/lua.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app_cjson.h"
#include "app_dpi_common.h"
#include "lcmd_aux.h"
#include "lcmd_mnf.h"

namespace mnf {

namespace {

constexpr size_t TC_PREFIX_SIZE = 128;
constexpr size_t TC_NAME_SIZE = 256;

int push_bool(lua_State *L, bool v)
{
    lua_pushboolean(L, v);
    return 1;
}

int _tc_get_name_prefix(const char *table_name, const char *chain_name, char *buf, size_t buflen)
{
    snprintf(buf, buflen, "%s-%s-", table_name, chain_name);
    return 0;
}

int _tc_get_name(const char *table_name, const char *chain_name, const char *rule_name, char *buf, size_t buflen)
{
    char prefix[TC_PREFIX_SIZE];
    _tc_get_name_prefix(table_name, chain_name, prefix, sizeof(prefix));
    snprintf(buf, buflen, "%s%s", prefix, rule_name);
    return 0;
}

// Appends text to a terminated buffer of size bytes, cutting what does not fit.
void append_cut(char *buf, size_t size, const char *text)
{
    size_t used = strlen(buf);
    size_t n = strnlen(text, size - 1 - used);
    memcpy(buf + used, text, n);
    buf[used + n] = '\0';
}

// The "setname" of an item of "ipsets", or null when it has no string member of that name.
const char *item_setname(const cJSON *item)
{
    return cJSON_IsObject(item) ? cJSON_GetItemString(item, "setname") : nullptr;
}

// Adds (is_add) or deletes the rule of a description: the wrapper's code, 0 for an add without sets, or -1.
int rule_handle(const char *text, int is_add)
{
    json_ptr rule(cJSON_Parse(text));
    if (!rule) {
        vel_printf_format(DEBUG_ERROR, "_rule_handle", "parse json(%s) failed", text);
        return -1;
    }
    const char *rule_name = nullptr, *table_name = nullptr, *chain_name = nullptr, *target = nullptr;
    if (cJSON_IsObject(rule.get())) {
        rule_name = cJSON_GetItemString(rule.get(), "rule_name");
        table_name = cJSON_GetItemString(rule.get(), "table_name");
        chain_name = cJSON_GetItemString(rule.get(), "chain_name");
        target = cJSON_GetItemString(rule.get(), "target");
    }
    if (!rule_name || !table_name || !chain_name || !target) {
        vel_printf_format(DEBUG_ERROR, "_rule_handle", "lack of elements");
        return -1;
    }
    // Saturated integer of the JSON number: a huge priority never wraps before its low byte is taken.
    int priority = cJSON_GetItemNumber(rule.get(), "priority");
    if (priority < 0)
        priority = 0;
    bool drop = strcmp(target, "DROP") == 0;
    if (!drop && strcmp(target, "ACCEPT") != 0)
        return -1;

    char name[TC_NAME_SIZE];
    _tc_get_name(table_name, chain_name, rule_name, name, sizeof(name));
    if (!is_add) {
        vel_printf_format(DEBUG_INFO, "_rule_handle", "TrafficControl delete rule %s", name);
        return __TC_Delete(name);
    }

    const cJSON *ipsets = cJSON_GetObjectItem(rule.get(), "ipsets");
    size_t count = 0;
    for (const cJSON *c = ipsets ? ipsets->child : nullptr; c; c = c->next)
        count++;
    if (count == 0)
        return 0;
    size_t size = block_size(sizeof(ST_TrafficControlConf), sizeof(ST_IPSetInfo), count);
    block_ptr block(size && count <= UINT32_MAX ? calloc(1, size) : nullptr);
    if (!block)
        return -1;

    auto *conf = static_cast<ST_TrafficControlConf *>(block.get());
    auto *names = reinterpret_cast<ST_IPSetInfo *>(conf + 1);
    memcpy(conf->Name, name, strnlen(name, sizeof(conf->Name) - 1));
    conf->Target = drop ? 1 : 0;
    conf->Enable = 1;
    conf->Operate = 1;
    conf->Priority = static_cast<BYTE>(priority & 0xff);
    conf->IPSetsInfo.SetNum = static_cast<UINT32>(count);
    conf->IPSetsInfo.data = names;
    char sets[TC_NAME_SIZE] = "";
    size_t i = 0;
    for (const cJSON *c = ipsets->child; c; c = c->next, i++) {
        const char *setname = item_setname(c);
        if (!setname)
            continue;
        memcpy(names[i].SetName, setname, strnlen(setname, sizeof(names[i].SetName) - 1));
        if (sets[0])
            append_cut(sets, sizeof(sets), ",");
        append_cut(sets, sizeof(sets), setname);
    }
    vel_printf_format(DEBUG_INFO, "_rule_handle", "TrafficControl add rule %s, Target(%s) SetNum(%d) Sets(%s)", name,
                      target, static_cast<int>(count), sets);
    return __TC_Add(conf);
}

int _rule_handle(lua_State *L, int is_add)
{
    const char *text;
    if (lua_gettop(L) != 1 || !(text = lcmd_checklstring(L, 1, nullptr)))
        return push_bool(L, false);
    return push_bool(L, rule_handle(text, is_add) == 0);
}

// Deletes every rule of the list whose name begins with prefix; false when the list could not be read.
bool flush_prefix(const char *prefix)
{
    vel_printf_format(DEBUG_INFO, "chain_flush", "will delete TrafficControl rule with prefix %s", prefix);
    T_ST_TrafficControlProfilesStatus *rules = __TC_Get_All_Profile_Status();
    if (!rules)
        return false;
    for (UINT32 i = 0; rules->data && i < rules->ProfileNum; i++) {
        const T_ST_TrafficControlProfileStatus &r = rules->data[i];
        if (!member_matches(r.Name, sizeof(r.Name), prefix, false))
            continue;
        char name[sizeof(r.Name) + 1];
        copy_member(name, r.Name, sizeof(r.Name));
        vel_printf_format(DEBUG_INFO, "chain_flush", "TrafficControl delete rule %s", name);
        __TC_Delete(name);  // a failed delete is the wrapper's to log and count
    }
    __TC_Release_All_Profile_Status(rules);
    return true;
}

struct rule_list_arg_t {
    const T_ST_TrafficControlProfilesStatus *rules;
    const T_ST_TrafficControlProfile *cap;
    const char *prefix;  // null: every rule
};

struct rule_row_arg_t {
    ST_TrafficControlConf *conf;
    const T_IPSetsProfile *profile;
};

void push_member(lua_State *L, const char *key, const char *member, size_t width)
{
    lua_pushlstring(L, member, strnlen(member, width));
    lua_setfield(L, -2, key);
}

// One rule's row from its description and its status entry's set profile; runs in a protected call.
int convert_rule(lua_State *L)
{
    const auto *a = static_cast<const rule_row_arg_t *>(lua_touserdata(L, 1));
    const ST_TrafficControlConf &c = *a->conf;
    const T_IPSetsProfile &p = *a->profile;
    lua_createtable(L, 0, 6);
    push_member(L, "Name", c.Name, sizeof(c.Name));
    lcmd_setfield_string(L, "Target", c.Target == 1 ? "DROP" : "ACCEPT");
    lcmd_setfield_integer(L, "Enable", c.Enable);
    lcmd_setfield_string(L, "Operate", c.Operate == 1 ? "AND" : "OR");
    lcmd_setfield_integer(L, "Priority", c.Priority);
    lua_createtable(L, 0, 3);
    lcmd_setfield_integer(L, "SetNum", p.SetNum);
    lcmd_setfield_integer(L, "MaxSetNum", p.MaxSetNum);
    UINT32 n = p.data ? p.SetNum : 0;
    lua_createtable(L, n < 4096 ? static_cast<int>(n) : 0, 0);
    for (UINT32 j = 0; j < n; j++) {
        const T_IPSetProfile &s = p.data[j];
        lua_createtable(L, 0, 4);
        push_member(L, "SetName", s.SetName, sizeof(s.SetName));
        push_member(L, "SetType", s.SetType, sizeof(s.SetType));
        lcmd_setfield_integer(L, "EntryNum", s.EntryNum);
        lcmd_setfield_integer(L, "MaxEntryNum", s.MaxEntryNum);
        lua_rawseti(L, -2, static_cast<lua_Integer>(j) + 1);
    }
    lua_setfield(L, -2, "sets");
    lua_setfield(L, -2, "IPSetsProfile");
    return 1;
}

void release_rule(void *arg) { __TC_Release_Conf(static_cast<rule_row_arg_t *>(arg)->conf); }

// The limits and the rows of the rules (of the prefix), numbered without gaps; runs in a protected call.
int convert_rules(lua_State *L)
{
    const auto *a = static_cast<const rule_list_arg_t *>(lua_touserdata(L, 1));
    lua_createtable(L, 0, 2);
    lua_createtable(L, 0, 3);
    lcmd_setfield_integer(L, "MaxTrafficControl", a->cap->MaxTrafficControl);
    lcmd_setfield_integer(L, "MaxIPSet", a->cap->MaxIPSet);
    lcmd_setfield_integer(L, "MaxIPSetEntry", a->cap->MaxIPSetEntry);
    lua_setfield(L, -2, "global");
    lua_newtable(L);
    lua_Integer row = 0;
    for (UINT32 i = 0; a->rules->data && i < a->rules->ProfileNum; i++) {
        const T_ST_TrafficControlProfileStatus &r = a->rules->data[i];
        if (a->prefix && !member_matches(r.Name, sizeof(r.Name), a->prefix, false))
            continue;
        char name[sizeof(r.Name) + 1];
        copy_member(name, r.Name, sizeof(r.Name));
        rule_row_arg_t rr = {__TC_Get_Conf(name), &r.data};
        if (!rr.conf)
            continue;
        if (rr.conf->IPSetsInfo.SetNum != r.data.SetNum)
            vel_printf_format(DEBUG_ERROR, "rule_list",
                              "ST_IPSetsInfo.SetNum(%u) is different with IPSetsProfile.SetNum(%u)",
                              rr.conf->IPSetsInfo.SetNum, r.data.SetNum);
        lcmd_pcall_release(L, convert_rule, &rr, 1, release_rule);
        lua_rawseti(L, -2, ++row);
    }
    lua_setfield(L, -2, "profiles");
    return 1;
}

void release_rules(void *arg)
{
    auto *a = static_cast<rule_list_arg_t *>(arg);
    __TC_Release_All_Profile_Status(const_cast<T_ST_TrafficControlProfilesStatus *>(a->rules));
}

}  // namespace

int chain_new(lua_State *L) { return push_bool(L, true); }
int chain_delete(lua_State *L) { return push_bool(L, true); }
int target_test(lua_State *L) { return push_bool(L, true); }

int chain_flush(lua_State *L)
{
    const char *table_name, *chain_name;
    if (lua_gettop(L) != 2 || !(table_name = lcmd_checklstring(L, 1, nullptr)) ||
        !(chain_name = lcmd_checklstring(L, 2, nullptr)))
        return push_bool(L, false);
    char prefix[TC_PREFIX_SIZE];
    _tc_get_name_prefix(table_name, chain_name, prefix, sizeof(prefix));
    return push_bool(L, flush_prefix(prefix));
}

int rule_append(lua_State *L) { return _rule_handle(L, 1); }
int rule_insert(lua_State *L) { return _rule_handle(L, 1); }
int rule_delete(lua_State *L) { return _rule_handle(L, 0); }

int rule_list(lua_State *L)
{
    char prefix[TC_PREFIX_SIZE];
    rule_list_arg_t arg = {nullptr, nullptr, nullptr};
    if (lua_gettop(L) >= 2 && lua_isstring(L, 1) && lua_isstring(L, 2)) {
        _tc_get_name_prefix(lua_tostring(L, 1), lua_tostring(L, 2), prefix, sizeof(prefix));
        arg.prefix = prefix;
    }
    T_ST_TrafficControlProfile cap;
    if (__TC_Get_Global_Profile(&cap) != 0) {
        lua_pushnil(L);
        return 1;
    }
    arg.cap = &cap;
    arg.rules = __TC_Get_All_Profile_Status();
    if (!arg.rules) {
        lua_pushnil(L);
        return 1;
    }
    return lcmd_pcall_release(L, convert_rules, &arg, 1, release_rules);
}

int get_profile(lua_State *L)
{
    T_ST_TrafficControlProfile cap;
    if (__TC_Get_Global_Profile(&cap) != 0) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 3);
    lcmd_setfield_integer(L, "MaxRules", cap.MaxTrafficControl);
    lcmd_setfield_integer(L, "MaxIpsetsPerRule", cap.MaxIPSet);
    lcmd_setfield_integer(L, "MaxElementsPerIpset", cap.MaxIPSetEntry);
    return 1;
}

}  // namespace mnf
