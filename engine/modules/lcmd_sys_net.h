/* The network functions of c.sys (rows 13 to 20 of its table), in lcmd_sys_net.cpp. */
#ifndef LCMD_SYS_NET_H
#define LCMD_SYS_NET_H

#include <lua5.3/lua.h>

int lsys_getroute(lua_State *L);
int lsys_getifaddrs(lua_State *L);
int lsys_getipmask(lua_State *L);
int lsys_getmac(lua_State *L);
int lsys_getifindex(lua_State *L);
int lsys_shortenipv6(lua_State *L);
int lsys_hexaddr2str(lua_State *L);
int lsys_getlanbrifname(lua_State *L);

#endif
