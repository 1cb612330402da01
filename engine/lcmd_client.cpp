// Placeholder until the local command client lands.
#include "lcmd_client.h"

// Every call fails with -1.
extern "C" int lcmd_client(const char *, int, char **, char **, char **) { return -1; }
extern "C" int client_runmsg(const char *, const char *tmppath, int argc, char **argv, char **resultmsg,
                             char **errmsg)
{
    // Drops the first argument and forwards the rest, so the result is always lcmd_client's.
    return lcmd_client(tmppath, argc, argv, resultmsg, errmsg);
}
extern "C" int app_lcmd_client(const char *, const char *, int, char **) { return -1; }
