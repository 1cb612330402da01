// c.mnf: the gateway's address sets and traffic-control rules for the scripts, and the statistics of the
// gateway calls made for them. The functions live in lcmd_mnf_ipset.cpp, lcmd_mnf_tc.cpp and
// lcmd_mnf_api.cpp; this unit is their table and the module's opener.
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#include "lcmd_aux.h"
#include "lcmd_bindings.h"
#include "lcmd_mnf.h"

namespace {

const luaL_Reg funcs[] = {
    {"ipset_check", mnf::ipset_check},
    {"ipset_create", mnf::ipset_create},
    {"ipset_add", mnf::ipset_add},
    {"ipset_del", mnf::ipset_del},
    {"ipset_add_list", mnf::ipset_add_list},
    {"ipset_del_list", mnf::ipset_del_list},
    {"ipset_flush", mnf::ipset_flush},
    {"ipset_destroy", mnf::ipset_destroy},
    {"ipset_destroy_by_prefix", mnf::ipset_destroy_by_prefix},
    {"ipset_test", mnf::ipset_test},
    {"ipset_list", mnf::ipset_list},
    {"chain_new", mnf::chain_new},
    {"chain_flush", mnf::chain_flush},
    {"chain_delete", mnf::chain_delete},
    {"rule_append", mnf::rule_append},
    {"rule_insert", mnf::rule_insert},
    {"rule_delete", mnf::rule_delete},
    {"rule_list", mnf::rule_list},
    {"target_test", mnf::target_test},
    {"get_profile", mnf::get_profile},
    {"get_api_call_stats", mnf::get_api_call_stats},
    {"reset_api_call_stats", mnf::reset_api_call_stats},
    {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_mnf(lua_State *L)
{
    luaL_newlib(L, funcs);
    return 1;
}
