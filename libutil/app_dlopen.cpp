// Libraries that ship beside the program are loaded when a role needs them, not by the loader at start:
// a run path on the program would have every library it needs at start searched there first, which costs
// each short-lived CLI_client process more than the work it does.
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <string>

#include "app_dpi_process.h"

namespace {

// Loads dir/name when that file exists; *tried tells whether it did (a file that exists but fails to load
// ends the search, as it would for the loader).
void *open_in(const std::string &dir, const char *name, int flags, bool *tried)
{
    std::string path = (dir.empty() ? std::string(".") : dir) + "/" + name;
    *tried = access(path.c_str(), F_OK) == 0;
    return *tried ? dlopen(path.c_str(), flags) : nullptr;
}

std::string program_dir()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    if (!slash)
        return {};
    return std::string(exe, static_cast<size_t>(slash - exe));
}

// The path of a loaded object whose file is called name (a program linked against it), else empty. Asking
// the loader with RTLD_NOLOAD would have it search every system directory first.
std::string loaded_path(const char *name)
{
    struct match {
        const char *name;
        std::string path;
    } m{name, {}};
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) {
            auto *m = static_cast<match *>(data);
            const char *slash = info->dlpi_name ? strrchr(info->dlpi_name, '/') : nullptr;
            if (!slash || strcmp(slash + 1, m->name) != 0)
                return 0;
            m->path = info->dlpi_name;
            return 1;
        },
        &m);
    return m.path;
}

}  // namespace

extern "C" void *app_dlopen_shipped(const char *name, int flags)
{
    std::string linked = loaded_path(name);
    if (!linked.empty())
        if (void *h = dlopen(linked.c_str(), flags | RTLD_NOLOAD))
            return h;
    bool tried = false;
    void *h = nullptr;
    const char *env = getauxval(AT_SECURE) ? nullptr : getenv("LD_LIBRARY_PATH");
    // The loader's own reading: an empty variable is none; ':' or ';' split it, an empty element being
    // the current directory.
    for (const char *p = env && *env ? env : nullptr; p && !tried;) {
        size_t len = strcspn(p, ":;");
        h = open_in(std::string(p, len), name, flags, &tried);
        p = p[len] ? p + len + 1 : nullptr;
    }
    std::string dir = program_dir();
    if (!tried && !dir.empty())
        h = open_in(dir, name, flags, &tried);
    if (!tried && !dir.empty())
        h = open_in(dir + "/..", name, flags, &tried);
    return tried ? h : dlopen(name, flags);
}
