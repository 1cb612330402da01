// Every gateway call of the bindings is bracketed by two lines at level warn, in the name of the function
// that makes it: "start Interface: <api>" before, "  end Interface: <api>, ret: <status>" after.
#pragma once

void gw_trace_start(const char *func, const char *api);
void gw_trace_end(const char *func, const char *api, int ret);

// Runs call() between the two lines and returns its status. call makes no Lua call, so nothing here can
// be crossed by a Lua error.
template <typename F>
int gw_traced(const char *func, const char *api, F call)
{
    gw_trace_start(func, api);
    int ret = call();
    gw_trace_end(func, api, ret);
    return ret;
}
