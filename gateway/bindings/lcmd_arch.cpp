// c.arch: the device's identity and the engine's build in one table.
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app_dpi_build.h"
#include "app_dpi_common.h"
#include "app_util_net.h"
#include "g_selvix.h"
#include "gw_trace.h"
#include "lcmd_aux.h"
#include "lcmd_bindings.h"

// The device MAC as 6 bytes: 0, the API's status, or -1 for a text that is no MAC.
extern "C" int arch_get_mac(unsigned char *mac)
{
    char text[32];
    memset(text, 0, sizeof(text));
    int ret = gw_traced(__func__, "api_getDeviceMAC", [&] { return api_getDeviceMAC(text); });
    if (ret != 0) {
        velnor_printf(DEBUG_ERROR, "failed to get sn from api_getDeviceMAC, ret: %d", ret);
        return ret;
    }
    text[sizeof(text) - 1] = '\0';
    if (mac_strtox(text, mac) != 0) {
        velnor_printf(DEBUG_ERROR, "invalid DeviceMAC(%s) from api_getDeviceMAC", text);
        return -1;
    }
    return 0;
}

namespace {

int larch_get_pppoe(lua_State *L)
{
    ST_OUT_getPPPoEInfo info;
    memset(&info, 0, sizeof(info));
    int ret = gw_traced(__func__, "api_getPPPoEInfo", [&] { return api_getPPPoEInfo(&info); });
    if (ret != 0)
        return 0;
    lua_pushlstring(L, info.PPPoEUserName, strnlen(info.PPPoEUserName, sizeof(info.PPPoEUserName)));
    return 1;
}

int larch_init(lua_State *L)
{
    unsigned char mac[6];
    memset(mac, 0, sizeof(mac));
    if (arch_get_mac(mac) != 0)
        return 0;
    char sn[13];
    snprintf(sn, sizeof(sn), "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);

    lua_newtable(L);
    // Six raw bytes with their length: a zero byte must not cut them.
    lcmd_setfield_lstring(L, "mac", reinterpret_cast<const char *>(mac), sizeof(mac));
    lcmd_setfield_cfunction(L, "get_pppoe", larch_get_pppoe);
    lcmd_setfield_string(L, "sn", sn);
    lcmd_setfield_string(L, "oui", DPI_OUI_INFO);
    lcmd_setfield_string(L, "plugin", DPI_WATCH_APPNAME);
    lcmd_setfield_string(L, "int_ver", DPI_PLUGIN_VERSION);
    lcmd_setfield_string(L, "src_ver", DPI_SRC_VER);
    lcmd_setfield_integer(L, "pid", getpid());
    return 1;
}

const luaL_Reg lcmd_arch[] = {
    {"init", larch_init},
    {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_arch(lua_State *L)
{
    luaL_newlib(L, lcmd_arch);
    return 1;
}
