/* Openers of the native modules, registered in every Lua state in the order of lcmd_core's table. */
#ifndef LCMD_MODULES_H
#define LCMD_MODULES_H

#include <lua5.3/lua.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each opener registers its module(s) with require semantics, no global, and leaves the tables on the stack. */

#ifdef __cplusplus
}
#endif

#endif
