// The bindings call the gateway library's exports by their plain names; here each name forwards to the
// export of the same name in libselvix.so, bound once for the process. The definitions repeat the
// library header's declarations, so the compiler holds them to the same signatures.
#include "gw_api.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "app_dpi_process.h"
#include "g_selvix.h"

// Each entry gives the return type, the name, the parenthesised parameter list and the matching
// argument list. The list is expanded three times, into indices, names and forwarders, so one
// entry keeps all three in step.
#define GW_API_LIST(F)                                                                                                 \
    F(int, api_InformGetData, (DeviceInfo * *info, int *num), (info, num))                                             \
    F(int, api_InformReleaseData, (DeviceInfo * info, int num), (info, num))                                           \
    F(int, api_addFirewallTrafficControl, (const ST_TrafficControlConf *conf), (conf))                                 \
    F(int, api_addIPSets, (const T_ST_IPSetsConf *sets), (sets))                                                       \
    F(int, api_checkIPSetEntry, (const char *setname, const char *entry, int *exist), (setname, entry, exist))         \
    F(int, api_clearIPSets, (const ST_IPSetsInfo *names), (names))                                                     \
    F(int, api_deleteFirewallTrafficControl, (const char *name), (name))                                               \
    F(int, api_deleteIPSets, (const ST_IPSetsInfo *names), (names))                                                    \
    F(int, api_deleteIPSetsEntry, (const T_ST_IPSetsConf *sets), (sets))                                               \
    F(int, api_getBridgeIfName, (char *ifname), (ifname))                                                              \
    F(int, api_getDevInfo, (ST_OUT_getDevInfo * info), (info))                                                         \
    F(int, api_getDeviceMAC, (char *mac), (mac))                                                                       \
    F(int, api_getFirewallTrafficControl, (const char *name, ST_TrafficControlConf **conf), (name, conf))              \
    F(int, api_getIPSetsAllConf, (T_ST_IPSetsConf * *sets), (sets))                                                    \
    F(int, api_getIPSetsAllInfo, (T_ST_IPSetsConf * *sets), (sets))                                                    \
    F(int, api_getKVRInfo, (ST_OUT_getKVRInfo * info), (info))                                                         \
    F(int, api_getLANHostIP, (char *ip, char *mask), (ip, mask))                                                       \
    F(int, api_getLANHostInfo, (int selector, ST_OUT_getLANHostInfo **list, int *num), (selector, list, num))          \
    F(int, api_getLANHostInfoByClass, (const char *hostclass, ST_OUT_getLANHostInfoByClass **list, int *num),          \
      (hostclass, list, num))                                                                                          \
    F(int, api_getPPPoEInfo, (ST_OUT_getPPPoEInfo * info), (info))                                                     \
    F(int, api_getTrafficControlAllProfileStatus, (T_ST_TrafficControlProfilesStatus * *status), (status))             \
    F(int, api_getTrafficControlProfile, (T_ST_TrafficControlProfile * profile), (profile))                            \
    F(int, api_getWANInfo, (ST_OUT_getWANInfo * *list, int *num), (list, num))                                         \
    F(int, api_releaseFirewallTrafficControl, (ST_TrafficControlConf * conf), (conf))                                  \
    F(int, api_releaseIPSetsAllConf, (T_ST_IPSetsConf * sets), (sets))                                                 \
    F(int, api_releaseIPSetsAllInfo, (T_ST_IPSetsConf * sets), (sets))                                                 \
    F(int, api_releaseLANHostInfo, (ST_OUT_getLANHostInfo * list, int num), (list, num))                               \
    F(int, api_releaseLANHostInfoByClass, (ST_OUT_getLANHostInfoByClass * list, int num), (list, num))                 \
    F(int, api_releaseTrafficControlAllProfileStatus, (T_ST_TrafficControlProfilesStatus * status), (status))          \
    F(int, api_releaseWANInfo, (ST_OUT_getWANInfo * list, int num), (list, num))                                       \
    F(void, api_sysLogClose, (void), ())                                                                               \
    F(void, api_sysLogOpen, (const char *ident), (ident))

namespace {

enum gw_export {
// Every index is its entry's position in the list, and gw_export_count ends up as the number of
// entries.
#define GW_INDEX(ret, name, params, args) gw_##name,
    GW_API_LIST(GW_INDEX)
#undef GW_INDEX
        gw_export_count
};

// Same order as the enum, so g_export_names[gw_X] is the text of X.
const char *const g_export_names[gw_export_count] = {
#define GW_NAME(ret, name, params, args) #name,
    GW_API_LIST(GW_NAME)
#undef GW_NAME
};

// Filled by bind_all in list order and only read after gw_api_bind has returned success.
void *g_exports[gw_export_count];

// -1 and the message when the library or one of its exports is missing, as the loader would have ended
// a program linked against it.
int bind_all()
{
    // RTLD_NOW resolves the library's own references at load, so a failure shows here instead of
    // at a first call. RTLD_LOCAL keeps its symbols out of the global scope, so only the dlsym
    // lookups below reach them.
    void *lib = app_dlopen_shipped("libselvix.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *why = dlerror();
        // dlerror can return NULL, so the library name stands in as the message.
        fprintf(stderr, "%s: error while loading shared libraries: %s\n", program_invocation_name,
                why ? why : "libselvix.so");
        return -1;
    }
    // Stops at the first name not found; the slots after it stay NULL, but the cached -1 keeps
    // them from being read.
    for (int i = 0; i < gw_export_count; i++) {
        g_exports[i] = dlsym(lib, g_export_names[i]);
        if (!g_exports[i]) {
            const char *why = dlerror();
            fprintf(stderr, "%s: symbol lookup error: %s\n", program_invocation_name, why ? why : g_export_names[i]);
            return -1;
        }
    }
    // 0 only when every listed name was found.
    return 0;
}

// The bound exports; a program that reaches a gateway call without having bound them ends as it would
// have at start.
void *const *bound()
{
    // _exit ends at once, without atexit handlers or stdio flushing. 127 is the status with which
    // the dynamic loader ends a program it cannot start.
    if (gw_api_bind() != 0)
        _exit(127);
    return g_exports;
}

}  // namespace

// Callable before any gateway call, so a program can learn of a failure as a status instead of
// being ended by bound().
extern "C" int gw_api_bind(void)
{
    // A function-local static is initialised once and thread-safely, so concurrent first callers
    // wait and bind_all runs a single time. Its result, success or failure, is kept for the
    // process and never retried.
    static const int rc = bind_all();
    return rc;
}

// extern "C" gives each forwarder the library's unmangled name and the signature declared in
// g_selvix.h. The slot is cast to a pointer of that exact type, and return of a void call is valid
// C++ for the void entries.
#define GW_FORWARD(ret, name, params, args)                                                                            \
    extern "C" ret name params { return reinterpret_cast<ret(*) params>(bound()[gw_##name]) args; }
// Expands to one forwarder per list entry.
GW_API_LIST(GW_FORWARD)
#undef GW_FORWARD
