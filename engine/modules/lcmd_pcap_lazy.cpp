// The capture library, loaded when the pcap module first opens a device instead of at program start.
// libpcap brings D-Bus and systemd with half a dozen libraries behind them; every CLI_client process,
// which never captures, would map and relocate them all. The engine defines the capture calls it makes
// itself, so the linker (with --as-needed) leaves libpcap off the program's list of needed libraries,
// and each call finds the library's own function on its first use.
//
// A capture call that the engine starts to use must get a line here too; otherwise the linker puts libpcap
// back on the load path of every process (bench_client shows the process cost; tests/pcap/test_pcap_lazy.cpp
// goes red).
#include <dlfcn.h>
#include <pcap/pcap.h>
#include <stdio.h>

namespace {

const char k_pcap_soname[] = "libpcap.so.0.8";

// The library, opened once for the process (thread-safe static initialisation); NULL when it is missing.
void *pcap_library()
{
    static void *handle = dlopen(k_pcap_soname, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

void *pcap_symbol(const char *name)
{
    void *lib = pcap_library();
    return lib ? dlsym(lib, name) : nullptr;
}

// The library's function of the same name, looked up once per call site.
#define PCAP_REAL(name) static const auto real = reinterpret_cast<decltype(&::name)>(pcap_symbol(#name))

}  // namespace

extern "C" pcap_t *pcap_open_live(const char *device, int snaplen, int promisc, int to_ms, char *errbuf)
{
    PCAP_REAL(pcap_open_live);
    if (!real) {
        if (errbuf)
            snprintf(errbuf, PCAP_ERRBUF_SIZE, "cannot load %s", k_pcap_soname);
        return nullptr;
    }
    return real(device, snaplen, promisc, to_ms, errbuf);
}

// Without the library no pcap_t exists, so the calls below are reached only once it is loaded; they
// still fail cleanly rather than jump through a null pointer.
extern "C" void pcap_close(pcap_t *p)
{
    PCAP_REAL(pcap_close);
    if (real)
        real(p);
}

extern "C" int pcap_compile(pcap_t *p, struct bpf_program *fp, const char *str, int optimize, bpf_u_int32 netmask)
{
    PCAP_REAL(pcap_compile);
    return real ? real(p, fp, str, optimize, netmask) : PCAP_ERROR;
}

extern "C" int pcap_setfilter(pcap_t *p, struct bpf_program *fp)
{
    PCAP_REAL(pcap_setfilter);
    return real ? real(p, fp) : PCAP_ERROR;
}

extern "C" void pcap_freecode(struct bpf_program *fp)
{
    PCAP_REAL(pcap_freecode);
    if (real)
        real(fp);
}

extern "C" int pcap_get_selectable_fd(pcap_t *p)
{
    PCAP_REAL(pcap_get_selectable_fd);
    return real ? real(p) : PCAP_ERROR;
}

extern "C" int pcap_next_ex(pcap_t *p, struct pcap_pkthdr **hdr, const u_char **data)
{
    PCAP_REAL(pcap_next_ex);
    return real ? real(p, hdr, data) : PCAP_ERROR;
}
