/* Timers of the watch daemon. Macros so that a test build can shorten them with -D. */
#ifndef WATCH_TIMERS_H
#define WATCH_TIMERS_H

/* Seconds before a program that ended is started again (deaths by SIGSEGV aside). */
#ifndef PROGRAM_REBOOT_TIMEOUT
#define PROGRAM_REBOOT_TIMEOUT 10
#endif
/* Restart delays after the first, second and third death by SIGSEGV: FIRST + STEP * (n - 1). */
#ifndef PROGRAM_SEGV_FIRST
#define PROGRAM_SEGV_FIRST 60
#endif
#ifndef PROGRAM_SEGV_STEP
#define PROGRAM_SEGV_STEP 600
#endif
/* Restart delay from the fourth death by SIGSEGV on. */
#ifndef PROGRAM_SEGV_TIMEOUT
#define PROGRAM_SEGV_TIMEOUT 7200
#endif
/* Seconds between two alive checks. */
#ifndef PROGRAM_ALIVE_PERIOD
#define PROGRAM_ALIVE_PERIOD 120
#endif
/* Longest wait, in milliseconds, for killed programs to be gone before new ones start. */
#ifndef PROGRAM_KILL_WAIT_MS
#define PROGRAM_KILL_WAIT_MS 5000
#endif

#endif
