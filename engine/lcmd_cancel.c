/* The cancellation clean-up of worker threads, in C: compiled without exceptions, the documented
 * pthread_cleanup_push and pthread_cleanup_pop are the jump-buffer form, which a cancellation reaches
 * through glibc's own unwinder. */
#include "lcmd_cancel.h"

#include <pthread.h>

#ifdef __EXCEPTIONS
#error "lcmd_cancel.c must be compiled without exceptions, so that the clean-up takes the jump-buffer form"
#endif

void lcmd_run_cancellable(void (*body)(void *), void (*cleanup)(void *), void *arg)
{
    pthread_cleanup_push(cleanup, arg);
    body(arg);
    pthread_cleanup_pop(1);
}
