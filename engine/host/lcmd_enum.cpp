// CENUM: the named integer constants every Lua state gets as a global.
#include "lcmd_core.h"

#include <lua5.3/lua.h>

// Pairs a constant's name with its integer value; lcmd_enum_init copies each pair into CENUM.
struct ktype_string_t {
    const char *string;
    int type;
};

// Rows are read until the one whose name is null, so the closing {nullptr, -1} row must stay last
// and its -1 never reaches Lua. Values need not be unique: COMM_BUSINESS_SN and USERSPACE_ENGINE
// both give 1.
static const ktype_string_t g_table_elems[] = {
    {"APP_RETCODE_NORMAL", 128},
    {"APP_RETCODE_ERROR", 129},
    {"APP_RETCODE_UPDATE", 130},
    {"APP_RETCODE_UPDATE_LUA", 131},
    {"APP_RETCODE_UPDATE_SIG", 132},
    {"APP_RETCODE_RESTORE", 160},
    {"APP_RETCODE_MEMORY_OVERLIMIT", 180},
    {"APP_RETCODE_COMMAND_EXIT", 181},
    {"COMM_BUSINESS_SN", 1},
    {"COMM_BUSINESS_OUI", 4},
    {"COMM_BUSINESS_IPv4_MAC", 7},
    {"COMM_BUSINESS_PPPOE_ACCOUNT", 8},
    {"COMM_ACTION_UPLOAD", 2},
    {"COMM_ACTION_RESULT_OK", 256},
    {"COMM_ACTION_RESULT_FAIL", 257},
    {"COMM_ACTION_RESULT_CKEY_ERROR", 258},
    {"COMM_ACTION_CKEY_GET", 255},
    {"COMM_ACTION_COMMON_HEART", 512},
    {"COMM_ACTION_GZIP_ACTION", 65535},
    {"COMM_ACTION_DEVOPS_DPI_INIT", 61441},
    {"COMM_ACTION_DEVOPS_DPI_HEART", 61442},
    {"COMM_ACTION_DEVOPS_DPI_RESULT", 61443},
    {"COMM_ACTION_DEVOPS_DPI_DATA", 61444},
    {"COMM_ACTION_DEVOPS_DPI_REQUEST", 61445},
    {"COMM_ACTION_DEVOPS_DPI_SIGCOLLECT", 61446},
    {"COMM_ACTION_DEVOPS_DPI_ROUTE", 61447},
    {"COMM_ACTION_DEVOPS_DPI_SIGCOLLECTLIST", 61448},
    {"COMM_ACTION_DEVOPS_DPI_SIGCOLLECT_UPDATE", 61449},
    {"COMM_ACTION_UPLOAD_JSON", 15},
    {"COMM_ACTION_UPLOAD_MULTI_JSON", 31},
    {"USERSPACE_ENGINE", 1},
    {nullptr, -1},
};

// Builds a fresh table on each call and sets it as the global CENUM, replacing any earlier one;
// the stack ends as it began.
extern "C" int lcmd_enum_init(lua_State *L)
{
    lua_newtable(L);
    for (const ktype_string_t *e = g_table_elems; e->string; e++) {
        lua_pushinteger(L, e->type);
        lua_setfield(L, -2, e->string);
    }
    lua_setglobal(L, "CENUM");
    return 0;
}
