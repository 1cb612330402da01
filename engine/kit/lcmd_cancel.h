/* Cancellable runs of worker threads: the thread's body with a clean-up that runs when the body ends and
 * when the thread is cancelled inside it. */
#ifndef LCMD_CANCEL_H
#define LCMD_CANCEL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs body(arg), then cleanup(arg); a cancellation acted on inside body runs cleanup(arg) and ends the
 * thread. The clean-up is registered through the jump buffer of glibc's C cancellation protocol, never a
 * C++ destructor, so the unwinding needs nothing of the C++ runtime. */
void lcmd_run_cancellable(void (*body)(void *), void (*cleanup)(void *), void *arg);

#ifdef __cplusplus
}
#endif

#endif
