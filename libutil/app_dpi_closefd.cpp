// Closing inherited descriptors, before start-up and in every started child.
#include "app_dpi_process.h"

#include <unistd.h>

extern "C" void process_closefd_from(int start)
{
    if (start < 1)
        start = 3;
    int limit = static_cast<int>(sysconf(_SC_OPEN_MAX));
    for (int fd = start; fd < limit; fd++)
        close(fd);
}
