/* The program's tables of the modules of every Lua state (lcmd_linit.cpp). */
#ifndef LCMD_LINIT_H
#define LCMD_LINIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Hands the script host the tables of pre-loaded library modules and native modules, and LuaSocket's waits
 * for worker states (lcmd_set_worker_waits). Called once at start, before the first state is built, by the
 * program and by every test or benchmark that builds states through the host. */
void lcmd_register_modules(void);

#ifdef __cplusplus
}
#endif

#endif
