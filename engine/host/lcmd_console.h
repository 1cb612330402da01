/* The interactive console: a read-evaluate-print loop on a Lua state, with the line handling of Lua's
 * stand-alone interpreter, reading standard input until it ends. */
#ifndef LCMD_CONSOLE_H
#define LCMD_CONSOLE_H

#include <lua5.3/lua.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the console on L until end of input, on the thread that owns L. Everything the typed lines change
 * stays in L. Errors are reported on standard error and never end the loop; SIGINT interrupts the running
 * line, and a second one (or one while a line is being read) ends the process. */
void lcmd_iractive(lua_State *L);

#ifdef __cplusplus
}
#endif

#endif
