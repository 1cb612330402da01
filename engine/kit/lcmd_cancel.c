/* The cancellation clean-up of worker threads, in C: compiled without exceptions, the documented
 * pthread_cleanup_push and pthread_cleanup_pop are the jump-buffer form, which a cancellation reaches
 * through glibc's own unwinder. */
#define _GNU_SOURCE
#include "lcmd_cancel.h"

#include <pthread.h>

#ifdef __EXCEPTIONS
#error "lcmd_cancel.c must be compiled without exceptions, so that the clean-up takes the jump-buffer form"
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

typedef struct {
    void (*cleanup)(void *);
    void *arg;
} lcmd_cancellable_t;

static void run_cleanup(void *p)
{
#if defined(__SANITIZE_ADDRESS__)
    /* A cancellation jumps back over the frames it ends without their epilogues, so their stack redzones
     * stay poisoned below this frame, where the clean-up and the sanitizer's own code now run. */
    pthread_attr_t attr;
    void *stack;
    size_t size;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        if (pthread_attr_getstack(&attr, &stack, &size) == 0) {
            char *here = (char *)__builtin_frame_address(0);
            ASAN_UNPOISON_MEMORY_REGION(stack, (size_t)(here - (char *)stack));
        }
        pthread_attr_destroy(&attr);
    }
#endif
    const lcmd_cancellable_t *c = (const lcmd_cancellable_t *)p;
    c->cleanup(c->arg);
}

void lcmd_run_cancellable(void (*body)(void *), void (*cleanup)(void *), void *arg)
{
    lcmd_cancellable_t c = {cleanup, arg};
    pthread_cleanup_push(run_cleanup, &c);
    body(arg);
    pthread_cleanup_pop(1);
}
