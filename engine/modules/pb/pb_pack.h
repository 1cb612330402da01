/* The byte-level functions of pb: pack and unpack with the format letters of lua-protobuf's slices and
 * buffers, and the hex and range helpers; lcmd_pb.cpp lists them in the module's table. */
#ifndef PB_PACK_H
#define PB_PACK_H

#include <lua5.3/lua.h>

int pb_lua_pack(lua_State *L);
int pb_lua_unpack(lua_State *L);
int pb_lua_tohex(lua_State *L);
int pb_lua_fromhex(lua_State *L);
int pb_lua_result(lua_State *L);

#endif
