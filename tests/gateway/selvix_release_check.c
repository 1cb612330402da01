/* Every getter of the gateway library that hands out memory, against its release, through the real
 * libselvix.so: what a getter hands out, the release gives back, block for block, call after call, and a
 * getter whose allocation fails gives back what it had taken. The engine makes these calls for as long as
 * it runs, so one block kept per call is a process that grows without end.
 *
 * The normal build counts blocks with its own malloc, calloc, realloc and free, which the library's calls
 * reach first. A sanitizer build keeps the sanitizer's allocator: there LeakSanitizer checks the same calls,
 * after proving that it is on. Prints one line per failed check and exits 1 when any failed. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "g_selvix.h"

/* g++ and clang each say in their own way that AddressSanitizer (and with it LeakSanitizer) is in. */
#if defined(__SANITIZE_ADDRESS__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED 1
#endif
#endif

#ifdef SANITIZED
#include <sanitizer/lsan_interface.h>
#define COUNTING 0
#else
#define COUNTING 1
#endif

enum { ROUNDS = 1000, MAX_FAIL_AT = 32 };

static int failures;

#define CHECK(cond, ...)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            printf("%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond);                                            \
            printf(__VA_ARGS__);                                                                                       \
            printf("\n");                                                                                              \
            fflush(stdout);                                                                                            \
            failures++;                                                                                                \
        }                                                                                                              \
    } while (0)

/* One getter and its release: returns the getter's result; *held is set to the blocks the process held
 * between the two calls, beyond those it held before. */
typedef int (*pair_fn)(long *held);

#if COUNTING
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);

static long live;    /* blocks handed out and not given back */
static long allocs;  /* allocations asked for since the last reset */
static long fail_at; /* the allocation that fails (1 the first), 0 for none */

static int refused(void)
{
    allocs++;
    return fail_at != 0 && allocs == fail_at;
}

void *malloc(size_t size)
{
    void *p = refused() ? NULL : __libc_malloc(size);
    if (p != NULL)
        live++;
    return p;
}

void *calloc(size_t n, size_t size)
{
    void *p = refused() ? NULL : __libc_calloc(n, size);
    if (p != NULL)
        live++;
    return p;
}

void *realloc(void *old, size_t size)
{
    if (old == NULL)
        return malloc(size);
    void *p = __libc_realloc(old, size);
    if (p == NULL && size == 0)
        live--;
    return p;
}

void free(void *p)
{
    if (p != NULL)
        live--;
    __libc_free(p);
}

static long held_now(void) { return live; }
#else
static long held_now(void) { return 0; }
#endif

/* Releases run only on what was handed out, as the engine calls them. */
#define LIST_PAIR(fn, get, release, ...)                                                                               \
    static int fn(long *held)                                                                                          \
    {                                                                                                                  \
        long base = held_now();                                                                                        \
        int num = 0;                                                                                                   \
        void *list = NULL;                                                                                             \
        int ret = get(__VA_ARGS__(void *) & list, &num);                                                               \
        *held = held_now() - base;                                                                                     \
        if (ret == 0 && list != NULL)                                                                                  \
            release(list, num);                                                                                        \
        return ret;                                                                                                    \
    }
#define ONE_PAIR(fn, get, release, ...)                                                                                \
    static int fn(long *held)                                                                                          \
    {                                                                                                                  \
        long base = held_now();                                                                                        \
        void *rec = NULL;                                                                                              \
        int ret = get(__VA_ARGS__(void *) & rec);                                                                      \
        *held = held_now() - base;                                                                                     \
        if (ret == 0 && rec != NULL)                                                                                   \
            release(rec);                                                                                              \
        return ret;                                                                                                    \
    }

LIST_PAIR(lan_by_class, api_getLANHostInfoByClass, api_releaseLANHostInfoByClass, "ONLINE", )
LIST_PAIR(lan_hosts, api_getLANHostInfo, api_releaseLANHostInfo, 1, )
LIST_PAIR(wan, api_getWANInfo, api_releaseWANInfo, )
LIST_PAIR(inform, api_InformGetData, api_InformReleaseData, )
ONE_PAIR(tc_status, api_getTrafficControlAllProfileStatus, api_releaseTrafficControlAllProfileStatus, )
ONE_PAIR(tc_rule, api_getFirewallTrafficControl, api_releaseFirewallTrafficControl, "filter-fwd-r1", )
ONE_PAIR(ipsets_conf, api_getIPSetsAllConf, api_releaseIPSetsAllConf, )
ONE_PAIR(ipsets_info, api_getIPSetsAllInfo, api_releaseIPSetsAllInfo, )
ONE_PAIR(l2tp_status, api_getFirewallL2TPVPNAllProfileStatus, api_releaseFirewallL2TPVPNAllProfileStatus, )
ONE_PAIR(l2tp_conf, api_getFirewallL2TPVPN, api_releaseFirewallL2TPVPN, "office", )

static const struct {
    const char *name;
    pair_fn run;
    long hands_out; /* blocks this build's getter hands out on success */
} pairs[] = {
    {"LANHostInfoByClass", lan_by_class, 0},
    {"LANHostInfo", lan_hosts, 0},
    {"WANInfo", wan, 0},
    {"InformData", inform, 0},
    {"TrafficControlAllProfileStatus", tc_status, 0},
    {"FirewallTrafficControl", tc_rule, 0},
    {"IPSetsAllConf", ipsets_conf, 0},
    {"IPSetsAllInfo", ipsets_info, 0},
    /* The list, its profile array and one set array per profile. */
    {"FirewallL2TPVPNAllProfileStatus", l2tp_status, 4},
    {"FirewallL2TPVPN", l2tp_conf, 1},
};
enum { NPAIRS = sizeof(pairs) / sizeof(pairs[0]) };

static void run_rounds(void)
{
    for (int i = 0; i < NPAIRS; i++) {
        long before = held_now();
        for (int r = 0; r < ROUNDS; r++) {
            long held = 0;
            int ret = pairs[i].run(&held);
            if (ret != 0 || (COUNTING && held != pairs[i].hands_out)) {
                CHECK(ret == 0, "%s returned %d", pairs[i].name, ret);
                CHECK(!COUNTING || held == pairs[i].hands_out, "%s handed out %ld blocks, not %ld", pairs[i].name, held,
                      pairs[i].hands_out);
                break;
            }
        }
        long kept = held_now() - before;
        CHECK(kept == 0, "%s: %ld blocks kept after %d calls", pairs[i].name, kept, ROUNDS);
    }
}

#if COUNTING
/* Fails each allocation of each getter in turn: a failed getter keeps nothing, and what a getter still hands
 * out after a failure inside it, its release gives back. */
static void fail_each_allocation(void)
{
    for (int i = 0; i < NPAIRS; i++) {
        for (long k = 1; k <= MAX_FAIL_AT; k++) {
            long before = live, held = 0;
            allocs = 0;
            fail_at = k;
            int ret = pairs[i].run(&held);
            long asked = allocs;
            fail_at = 0;
            long kept = live - before;
            CHECK(kept == 0, "%s with allocation %ld failing (returned %d): %ld blocks kept", pairs[i].name, k, ret,
                  kept);
            if (asked < k)
                break; /* the getter asks for fewer: every one has failed once */
        }
    }
}
#else
/* A few blocks whose pointers exist only scrambled, and a stack scrubbed of their traces: a leak that
 * LeakSanitizer must see, or it is not looking. */
enum { CANARIES = 8 };
static uintptr_t canary[CANARIES];
static const uintptr_t SCRAMBLE = (uintptr_t)0x5a5a5a5a5a5a5a5aull;

__attribute__((noinline)) static void hide_canaries(void)
{
    for (int i = 0; i < CANARIES; i++)
        canary[i] = (uintptr_t)malloc(64) ^ SCRAMBLE;
}

__attribute__((noinline)) static void scrub_stack(void)
{
    volatile char junk[16384];
    memset((char *)junk, 0, sizeof(junk));
}

static int leak_check_sees_canaries(void)
{
    hide_canaries();
    scrub_stack();
    printf("a leak report of %d blocks of 64 bytes follows: it is the planted one\n", CANARIES);
    fflush(stdout);
    int seen = __lsan_do_recoverable_leak_check();
    for (int i = 0; i < CANARIES; i++)
        free((void *)(canary[i] ^ SCRAMBLE));
    return seen;
}
#endif

int main(void)
{
#if COUNTING
    run_rounds();
    fail_each_allocation();
#else
    /* If ASAN_OPTIONS turns leak detection off, this check cannot be made: say so and fail. */
    CHECK(leak_check_sees_canaries(), "LeakSanitizer is off (ASAN_OPTIONS detect_leaks=0?)");
    run_rounds();
    CHECK(__lsan_do_recoverable_leak_check() == 0, "LeakSanitizer found blocks the releases kept (above)");
#endif
    if (failures == 0)
        printf("every release gave back what its getter handed out\n");
    return failures == 0 ? 0 : 1;
}
