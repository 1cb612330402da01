/* The byte helpers of pb (hex texts and byte ranges); lcmd_pb.cpp lists them in the module's table. */
#ifndef PB_PACK_H
#define PB_PACK_H

#include <lua5.3/lua.h>

int pb_lua_tohex(lua_State *L);
int pb_lua_fromhex(lua_State *L);
int pb_lua_result(lua_State *L);

#endif
