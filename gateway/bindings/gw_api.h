// The gateway library is bound when a role that serves scripts starts, not by the loader: a CLI_client
// never maps it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Loads libselvix.so (LD_LIBRARY_PATH, beside the program, one folder up, the system's places) and binds
 * the exports the bindings call, once per process. 0 on success; -1 after writing the loader's kind of
 * message to standard error. */
int gw_api_bind(void);

#ifdef __cplusplus
}
#endif
