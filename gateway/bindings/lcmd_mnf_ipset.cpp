// c.mnf: the gateway's address sets. Blocks sent to the library are one zeroed allocation with every array
// right behind its record; lists it hands out go back through their release wrapper on every path.
//
// The bodies that parse JSON and build blocks make no Lua call, so they may own their memory through C++
// owners; the native functions read their arguments first and push their one result last. The set list of
// ipset_list is converted inside a protected call and released before any Lua error is raised again.
#include <lua5.3/lua.h>

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app_cjson.h"
#include "app_dpi_common.h"
#include "lcmd_aux.h"
#include "lcmd_mnf.h"

namespace mnf {

namespace {

// How the entries of an add or delete are given.
enum entries_kind { ENTRIES_NONE, ENTRIES_ONE, ENTRIES_JSON };

int push_bool(lua_State *L, bool v)
{
    lua_pushboolean(L, v);
    return 1;
}

// The text arguments 1..n when there are exactly n and each is a string or a number, else false.
bool texts_exactly(lua_State *L, int n, const char **out)
{
    if (lua_gettop(L) != n)
        return false;
    for (int i = 0; i < n; i++)
        if (!(out[i] = lcmd_checklstring(L, i + 1, nullptr)))
            return false;
    return true;
}

// Copies at most width-1 characters into a zeroed member; the rest stays zero.
void put_text(char *member, size_t width, const char *text) { memcpy(member, text, strnlen(text, width - 1)); }

// Items of a parsed JSON value: the elements of an array or the member values of an object.
int item_count(const cJSON *v)
{
    int n = 0;
    for (const cJSON *c = v ? v->child : nullptr; c; c = c->next)
        n++;
    return n;
}

block_ptr alloc_block(const char *func, size_t head, size_t elem, size_t n)
{
    size_t size = block_size(head, elem, n);
    block_ptr block(size ? calloc(1, size) : nullptr);
    if (!block)
        vel_printf_format(DEBUG_ERROR, func, "malloc %zu failed", size ? size : SIZE_MAX);
    return block;
}

// Builds the set block of a description and its entries and sends it to the add (is_add) or delete
// wrapper: the wrapper's code, or -1 for a failure of its own.
int _ipset_create_add_del(const char *conf_str, const char *entries, entries_kind kind, int is_add)
{
    json_ptr conf(cJSON_Parse(conf_str));
    if (!conf) {
        velnor_printf(DEBUG_ERROR, "parse json(%s) failed", conf_str);
        return -1;
    }
    const char *name = nullptr, *type = nullptr, *dir = nullptr;
    if (cJSON_IsObject(conf.get())) {
        name = cJSON_GetItemString(conf.get(), "setname");
        type = cJSON_GetItemString(conf.get(), "settype");
        dir = cJSON_GetItemString(conf.get(), "direction");
    }
    if (!name || !type || !dir) {
        velnor_printf(DEBUG_ERROR, "lack of elements");
        return -1;
    }
    json_ptr list;
    int count = 0;
    if (kind == ENTRIES_JSON) {
        list.reset(cJSON_Parse(entries));
        if (!list) {
            velnor_printf(DEBUG_ERROR, "parse json(%s) failed", entries);
            return -1;
        }
        count = item_count(list.get());
    } else if (kind == ENTRIES_ONE) {
        count = 1;
    }

    block_ptr block = alloc_block(__func__, sizeof(T_ST_IPSetsConf) + sizeof(T_ST_IPSetConf), sizeof(T_ST_IPSet_Entry),
                                  static_cast<size_t>(count));
    if (!block)
        return -1;
    auto *head = static_cast<T_ST_IPSetsConf *>(block.get());
    auto *set = reinterpret_cast<T_ST_IPSetConf *>(head + 1);
    auto *entry = reinterpret_cast<T_ST_IPSet_Entry *>(set + 1);
    head->SetNum = 1;
    head->data = set;
    put_text(set->SetName, sizeof(set->SetName), name);
    put_text(set->SetType, sizeof(set->SetType), type);
    set->Protocol = 1;
    set->Direction = strcasecmp(dir, "dst") == 0 ? 2 : 1;
    set->EntryNum = static_cast<UINT32>(count);
    set->EntryInfo = kind == ENTRIES_NONE ? nullptr : entry;
    if (kind == ENTRIES_ONE) {
        put_text(entry[0].value, sizeof(entry[0].value), entries);
    } else if (kind == ENTRIES_JSON) {
        int i = 0;
        for (const cJSON *c = list->child; c; c = c->next, i++)
            if (cJSON_IsString(c))
                put_text(entry[i].value, sizeof(entry[i].value), c->valuestring);
    }

    // A single entry is shown in the form of a one-element JSON array, nothing escaped.
    const char *open = kind == ENTRIES_ONE ? "[\"" : "";
    const char *close = kind == ENTRIES_ONE ? "\"]" : "";
    if (is_add) {
        if (kind == ENTRIES_NONE)
            velnor_printf(DEBUG_INFO, "ipset create %s(%s, %s)", name, type, dir);
        else
            velnor_printf(DEBUG_INFO, "ipset add %s(%s, %s) %d entries(%s%s%s)", name, type, dir, count, open, entries,
                          close);
        return __IPSet_Create_And_Add_Entry(head);
    }
    if (count == 0)
        return -1;
    velnor_printf(DEBUG_INFO, "ipset del %s(%s, %s) %d entries(%s%s%s)", name, type, dir, count, open, entries, close);
    return __IPSet_Del_Entry(head);
}

// Builds the name block of one set and empties (is_flush) or removes it.
int _ipset_flush_destroy(const char *setname, int is_flush)
{
    block_ptr block = alloc_block(__func__, sizeof(ST_IPSetsInfo), sizeof(ST_IPSetInfo), 1);
    if (!block)
        return -1;
    auto *head = static_cast<ST_IPSetsInfo *>(block.get());
    auto *info = reinterpret_cast<ST_IPSetInfo *>(head + 1);
    head->SetNum = 1;
    head->data = info;
    put_text(info->SetName, sizeof(info->SetName), setname);
    if (is_flush) {
        velnor_printf(DEBUG_INFO, "ipset flush %s", setname);
        return __IPSet_Flush(head);
    }
    velnor_printf(DEBUG_INFO, "ipset destroy %s", setname);
    return __IPSet_Destroy(head);
}

int _ipset_add_del(lua_State *L, int is_add)
{
    const char *a[2];
    if (!texts_exactly(L, 2, a))
        return push_bool(L, false);
    return push_bool(L, _ipset_create_add_del(a[0], a[1], ENTRIES_ONE, is_add) == 0);
}

int _ipset_add_del_list(lua_State *L, int is_add)
{
    const char *a[2];
    if (!texts_exactly(L, 2, a))
        return push_bool(L, false);
    return push_bool(L, _ipset_create_add_del(a[0], a[1], ENTRIES_JSON, is_add) == 0);
}

int flush_destroy(lua_State *L, int is_flush)
{
    const char *name;
    if (!texts_exactly(L, 1, &name))
        return push_bool(L, false);
    return push_bool(L, _ipset_flush_destroy(name, is_flush) == 0);
}

// Removes every set of one snapshot whose name begins with one of the prefixes, once per prefix.
bool destroy_by_prefix(const char *prefixes_text)
{
    json_ptr prefixes(cJSON_Parse(prefixes_text));
    if (!prefixes) {
        vel_printf_format(DEBUG_ERROR, "ipset_destroy_by_prefix", "parse json(%s) failed", prefixes_text);
        return false;
    }
    T_ST_IPSetsConf *sets = __IPSet_Get_All_Conf();
    if (!sets)
        return false;
    for (const cJSON *p = prefixes->child; p; p = p->next) {
        if (!cJSON_IsString(p))
            continue;
        vel_printf_format(DEBUG_INFO, "ipset_destroy_by_prefix", "will destroy ipset with prefix %s", p->valuestring);
        for (UINT32 i = 0; sets->data && i < sets->SetNum; i++) {
            const char *member = sets->data[i].SetName;
            if (!member_matches(member, sizeof(sets->data[i].SetName), p->valuestring, false))
                continue;
            char name[sizeof(sets->data[i].SetName) + 1];
            copy_member(name, member, sizeof(sets->data[i].SetName));
            _ipset_flush_destroy(name, 0);  // a failed destroy is the wrapper's to log and count
        }
    }
    __IPSet_Release_All_Conf(sets);
    return true;
}

struct set_list_arg_t {
    const T_ST_IPSetsConf *list;
    const char *filter;  // exact set name, or null
};

void push_member(lua_State *L, const char *key, const char *member, size_t width)
{
    lua_pushlstring(L, member, strnlen(member, width));
    lua_setfield(L, -2, key);
}

// The sets of the list as rows, numbered without gaps; runs in a protected call.
int convert_sets(lua_State *L)
{
    const auto *a = static_cast<const set_list_arg_t *>(lua_touserdata(L, 1));
    lua_newtable(L);
    lua_Integer row = 0;
    for (UINT32 i = 0; a->list->data && i < a->list->SetNum; i++) {
        const T_ST_IPSetConf &s = a->list->data[i];
        if (a->filter && !member_matches(s.SetName, sizeof(s.SetName), a->filter, true))
            continue;
        lua_createtable(L, 0, 6);
        push_member(L, "SetName", s.SetName, sizeof(s.SetName));
        push_member(L, "SetType", s.SetType, sizeof(s.SetType));
        lcmd_setfield_string(L, "Protocol", s.Protocol == 1 ? "IPv4" : "IPv6");
        lcmd_setfield_string(L, "Direction", s.Direction == 1 ? "Source" : "Destination");
        lcmd_setfield_integer(L, "EntryNum", s.EntryNum);
        UINT32 n = s.EntryInfo ? s.EntryNum : 0;
        lua_createtable(L, n < 4096 ? static_cast<int>(n) : 0, 0);
        for (UINT32 j = 0; j < n; j++) {
            lua_pushlstring(L, s.EntryInfo[j].value, strnlen(s.EntryInfo[j].value, sizeof(s.EntryInfo[j].value)));
            lua_rawseti(L, -2, static_cast<lua_Integer>(j) + 1);
        }
        lua_setfield(L, -2, "Entries");
        lua_rawseti(L, -2, ++row);
    }
    return 1;
}

void release_set_list(void *arg)
{
    __IPSet_Release_All_Info(const_cast<T_ST_IPSetsConf *>(static_cast<set_list_arg_t *>(arg)->list));
}

}  // namespace

int ipset_check(lua_State *L)
{
    const char *name;
    if (!texts_exactly(L, 1, &name))
        return push_bool(L, false);
    T_ST_IPSetsConf *sets = __IPSet_Get_All_Conf();
    if (!sets)
        return push_bool(L, false);
    bool found = false;
    for (UINT32 i = 0; !found && sets->data && i < sets->SetNum; i++)
        found = member_matches(sets->data[i].SetName, sizeof(sets->data[i].SetName), name, true);
    __IPSet_Release_All_Conf(sets);
    return push_bool(L, found);
}

int ipset_create(lua_State *L)
{
    const char *conf;
    if (!texts_exactly(L, 1, &conf))
        return push_bool(L, false);
    return push_bool(L, _ipset_create_add_del(conf, nullptr, ENTRIES_NONE, 1) == 0);
}

int ipset_add(lua_State *L) { return _ipset_add_del(L, 1); }
int ipset_del(lua_State *L) { return _ipset_add_del(L, 0); }
int ipset_add_list(lua_State *L) { return _ipset_add_del_list(L, 1); }
int ipset_del_list(lua_State *L) { return _ipset_add_del_list(L, 0); }
int ipset_flush(lua_State *L) { return flush_destroy(L, 1); }
int ipset_destroy(lua_State *L) { return flush_destroy(L, 0); }

int ipset_destroy_by_prefix(lua_State *L)
{
    const char *prefixes;
    if (!texts_exactly(L, 1, &prefixes))
        return push_bool(L, false);
    return push_bool(L, destroy_by_prefix(prefixes));
}

int ipset_test(lua_State *L)
{
    const char *a[2];
    if (!texts_exactly(L, 2, a))
        return push_bool(L, false);
    return push_bool(L, __IPSet_Check_Entry(a[0], a[1]) == 0);
}

int ipset_list(lua_State *L)
{
    set_list_arg_t arg = {nullptr, nullptr};
    if (lua_gettop(L) >= 1) {
        const char *filter = lcmd_checklstring(L, 1, nullptr);
        if (filter && filter[0])
            arg.filter = filter;
    }
    arg.list = __IPSet_Get_All_Info();
    if (!arg.list) {
        lua_pushnil(L);
        return 1;
    }
    return lcmd_pcall_release(L, convert_sets, &arg, 1, release_set_list);
}

}  // namespace mnf
