#include "gw_trace.h"

#include "app_dpi_common.h"

void gw_trace_start(const char *func, const char *api)
{
    vel_printf_format(DEBUG_WARN, func, "start Interface: %s", api);
}

void gw_trace_end(const char *func, const char *api, int ret)
{
    vel_printf_format(DEBUG_WARN, func, "  end Interface: %s, ret: %d", api, ret);
}
