/* Local command client: one framed JSON request and one framed reply over tmp/.__scli. */
#ifndef LCMD_CLIENT_H
#define LCMD_CLIENT_H

#ifdef __cplusplus
extern "C" {
#endif

int lcmd_client(const char *tmppath, int argc, char **argv, char **resultmsg, char **errmsg);
int client_runmsg(const char *dirname, const char *tmppath, int argc, char **argv, char **resultmsg, char **errmsg);
int app_lcmd_client(const char *dirname, const char *tmppath, int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
