/* The engine's auxiliary library for native modules, beside Lua's lauxlib: argument checks that never
 * raise, the "log at error and return nothing" failure path, C buffers pushed into Lua without a leak,
 * field setters, and userdata classes with a metatable and __gc of their own.
 *
 * Lua errors are longjmps. A C++ object with a destructor must never be alive in a frame that a Lua error
 * can cross: the jump skips the destructor, so its memory, descriptor or lock is lost. Two patterns keep
 * to that rule:
 *   1. The native function's frame holds plain C storage only. A resource it takes (a malloc'd buffer, a
 *      list of the gateway library) goes to Lua through lcmd_push_owned or lcmd_pcall_release, which
 *      convert inside a protected call, release the resource, and only then raise the error again.
 *   2. The C++ work (RAII owners, std::string) happens in a function that calls no Lua API and returns
 *      plain results; the native function pushes them after that function has returned.
 * No exception may leave a lua_CFunction either: code that can throw runs under pattern 2, in a try. */
#ifndef LCMD_AUX_H
#define LCMD_AUX_H

#include <stddef.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- argument checks: a result or 0/NULL, never an error ---- */

/* A string argument (a number is converted in place, as lua_tolstring does), else NULL. */
const char *lcmd_checklstring(lua_State *L, int idx, size_t *len);
/* A string argument whose length fits an int count (for C helpers that take int lengths), else NULL. */
const char *lcmd_checkbytes(lua_State *L, int idx, int *len);
/* The same, and it must hold no NUL byte (it is handed to C as a text), else NULL. len may be NULL. */
const char *lcmd_checktext(lua_State *L, int idx, size_t *len);
/* An integer argument (integer subtype, no float or numeric string) within the 32-bit signed range. */
int lcmd_checkint32(lua_State *L, int idx, int *v);
/* Optional forms: an absent or nil argument gives def and succeeds. */
const char *lcmd_opttext(lua_State *L, int idx, const char *def, size_t *len);
int lcmd_optint32(lua_State *L, int idx, int def, int *v);

/* ---- the failure path ---- */

/* Logs the formatted text at level error in func's name and returns 0, the count of results:
 * `return lcmd_fail(__func__, "wrong format");`. The text is never a script's text: pass that as "%s". */
int lcmd_fail(const char *func, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* ---- owned C resources ---- */

/* Calls convert(L) with arg as light userdata at index 1 inside a protected call, asking nresults
 * results; then release(arg) runs whatever happened; then an error of the conversion is raised again.
 * Returns nresults. release may be NULL (arg then points at the caller's stack). */
int lcmd_pcall_release(lua_State *L, lua_CFunction convert, void *arg, int nresults, void (*release)(void *));
/* Pushes len bytes of a malloc'd buffer as a string and frees the buffer, also when the push runs out of
 * memory (the error is raised once the buffer is gone). */
void lcmd_push_owned(lua_State *L, void *buf, size_t len);

/* ---- results of a size known before the call ---- */

/* Reserves the n bytes of a result in b (a luaL_Buffer in the caller's frame) without raising: the bytes
 * to write, or NULL, with nothing left on the stack, when the memory is not there. Above LUAL_BUFFERSIZE
 * bytes the buffer's box sits at the top of the stack until lcmd_buffer_push or lcmd_buffer_drop; nothing
 * else may be pushed meanwhile. */
char *lcmd_buffer_reserve(lua_State *L, luaL_Buffer *b, size_t n);
/* The first n bytes written become the result string; the box is released at once. */
void lcmd_buffer_push(luaL_Buffer *b, size_t n);
/* A failed call gives its reserved memory back now, not at the next collection; nothing stays pushed. */
void lcmd_buffer_drop(lua_State *L, luaL_Buffer *b);

/* ---- fields of the table at the top of the stack ---- */

void lcmd_setfield_string(lua_State *L, const char *key, const char *value);
void lcmd_setfield_lstring(lua_State *L, const char *key, const char *value, size_t len);
void lcmd_setfield_integer(lua_State *L, const char *key, lua_Integer value);
void lcmd_setfield_boolean(lua_State *L, const char *key, int value);
void lcmd_setfield_cfunction(lua_State *L, const char *key, lua_CFunction fn);

/* ---- userdata classes ---- */

/* Creates the class tname once per state: a metatable in the registry whose __index holds methods and
 * whose __gc is gc (either may be NULL). Returns nothing on the stack. */
void lcmd_class_define(lua_State *L, const char *tname, const luaL_Reg *methods, lua_CFunction gc);
/* Pushes a new zeroed userdata of size bytes with the metatable of class tname (defined before). */
void *lcmd_class_new(lua_State *L, const char *tname, size_t size);
/* The userdata at idx when it is of class tname, else NULL; never raises. */
void *lcmd_class_test(lua_State *L, int idx, const char *tname);

/* ---- methods of another library's classes, per state ---- */

/* Replaces method `method` of class tname (the __index table of the metatable that the library keeps in
 * the registry under tname) with the C closure fn, whose upvalue 1 is the original method. Only this state
 * sees the change. A class or method that the state lacks is left as it is. */
void lcmd_wrap_method(lua_State *L, const char *tname, const char *method, lua_CFunction fn);
/* The same for function name of the module that the state has loaded as module (package.loaded). */
void lcmd_wrap_function(lua_State *L, const char *module, const char *name, lua_CFunction fn);
/* Inside such a closure, with the stack as the closure received it: runs the original on those arguments
 * and returns its count of results (the top of the stack). An original without upvalues runs in the
 * closure's own frame, so its argument errors name the method as a direct call does. */
int lcmd_call_original(lua_State *L);
/* Calls the method name of the object at idx, as its class has it (the __index table of its metatable,
 * never a field a script set), with the object alone, protected: 1 with nres results pushed, or 0 with
 * nothing pushed when the object has no such class or method or the call fails. */
int lcmd_call_method(lua_State *L, int idx, const char *name, int nres);

/* ---- cancellation of worker threads ---- */

/* A worker thread runs with cancellation disabled: a cancel acts only between Lua instructions and in
 * raw waits, so a native function may hold descriptors and buffers across any call. A raw wait is a
 * blocking call that holds nothing in C (no descriptor, heap buffer or lock of its own, no result that
 * hands out a resource: poll, nanosleep, not accept); bracketed by these two, a cancel acts while it
 * blocks: `int cs = lcmd_rawwait_begin(); poll(...); lcmd_rawwait_end(cs);`. Any thread may call them;
 * they change nothing but on a worker thread whose state is ready (lcmd_rawwait_allow, by the worker). */
int lcmd_rawwait_begin(void);
void lcmd_rawwait_end(int old_state);
void lcmd_rawwait_allow(int allowed);

#ifdef __cplusplus
}
#endif

#endif
