/* APP_ASSERT(cond): states what must hold where the code relies on it, as Lua's lua_assert does. Checked in
 * the builds that define APP_ASSERTS (CMakeLists.txt: Debug, and the sanitizer and ThreadSanitizer builds):
 * a false condition prints its file, line, function and text to stderr and aborts. Elsewhere it compiles to
 * nothing and the condition is not evaluated, so a check may cost what it needs; it must not change
 * anything. Code that exists only to be checked (a record kept for an assertion) goes under
 * #ifdef APP_ASSERTS; a static function that only checks call is [[maybe_unused]] (clang drops it). */
#ifndef APP_ASSERT_H
#define APP_ASSERT_H

#ifdef APP_ASSERTS

#include <stdio.h>
#include <stdlib.h>

__attribute__((noreturn)) static inline void app_assert_fail(const char *cond, const char *file, int line,
                                                             const char *func)
{
    fprintf(stderr, "%s:%d: %s: assertion failed: %s\n", file, line, func, cond);
    fflush(stderr);
    abort();
}

#define APP_ASSERT(cond) ((cond) ? (void)0 : app_assert_fail(#cond, __FILE__, __LINE__, __func__))

#else

/* Not evaluated (sizeof), but its names count as used, so that a variable kept for a check draws no warning. */
#define APP_ASSERT(cond) ((void)sizeof(!(cond)))

#endif

#endif
