// Commits the fault its argument names, then exits 0: whatever failure the process ends with is the
// sanitizers' doing. "none" commits nothing.
#include <climits>
#include <cstdlib>
#include <cstring>

static void *volatile g_sink;

// Several blocks whose addresses are overwritten at once: none stays reachable from a stale register.
__attribute__((noinline)) static void leak_blocks()
{
    for (int i = 0; i < 8; i++)
        g_sink = malloc(64);
    g_sink = nullptr;
}

int main(int argc, char **argv)
{
    const char *fault = argc > 1 ? argv[1] : "";
    if (strcmp(fault, "leak") == 0) {
        leak_blocks();
    } else if (strcmp(fault, "overflow") == 0) {
        volatile int big = INT_MAX;
        volatile int sum = big + argc;
        (void)sum;
    } else if (strcmp(fault, "float-cast") == 0) {
        volatile double huge = 1e300;
        volatile long long cut = static_cast<long long>(huge);
        (void)cut;
    } else if (strcmp(fault, "use-after-free") == 0) {
        g_sink = malloc(16);
        free(g_sink);
        return static_cast<volatile char *>(g_sink)[0];
    } else if (strcmp(fault, "none") != 0) {
        return 2;
    }
    return 0;
}
