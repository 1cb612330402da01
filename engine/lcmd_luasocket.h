/* Our changes to LuaSocket, per Lua state: "bindtodevice" for TCP and UDP objects, close-on-exec accepted
 * sockets. */
#ifndef LCMD_LUASOCKET_H
#define LCMD_LUASOCKET_H

#include <lua5.3/lua.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Applies both to the classes of socket.core and socket.unix that the state has (open them first). */
void lcmd_luasocket_adapt(lua_State *L);

#ifdef __cplusplus
}
#endif

#endif
