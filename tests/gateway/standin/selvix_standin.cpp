// A stand-in for libselvix in tests and benchmarks: the same 42 exports, records filled by the rule of
// standin_records.h, and a ledger of every list handed out and given back. Run-time settings (environment,
// or lines KEY=VALUE of the file named by SELVIX_STANDIN_SETTINGS, read at every call, which win):
//   SELVIX_STANDIN_MODE    "full" (default): lists of SELVIX_STANDIN_COUNT elements (default 3);
//                          "fail": every query fails with SELVIX_STANDIN_RC (default 3), list getters still
//                          hand out a one-element list; "empty": lists with count 0, a DeviceInfo without
//                          stations; "null": status 0 and no lists, like the real library
//   SELVIX_STANDIN_FAIL    names of exports (comma-separated) that fail as in "fail" mode
//   SELVIX_STANDIN_MAC     device MAC text (default "00:11:22:aa:BB:cc"); "FILL" fills the whole 32-byte
//                          buffer without a terminator
//   SELVIX_STANDIN_RELEASE_RC   status of every release (default 0)
//   SELVIX_STANDIN_LEDGER  file that gets "get <api> <pointer> <count>" and "release <api> <pointer> <count>"
// Address sets and traffic-control rules (c.mnf):
//   SELVIX_STANDIN_SETS    set names of the set lists, comma-separated (default: COUNT names by the rule)
//   SELVIX_STANDIN_RULES   rule names of the rule status list, comma-separated (default: COUNT by the rule)
//   SELVIX_STANDIN_EXIST   "1": api_checkIPSetEntry finds every entry
//   SELVIX_STANDIN_CONF_FAIL    rule name whose api_getFirewallTrafficControl fails (handing out a record)
//   SELVIX_STANDIN_NULL_DATA    "1": set and rule lists keep their count but come without their array
// Their lists are numbered in the order handed out: the ledger names them "#<n>" in place of the pointer,
// and a release of anything not handed out (or given back already) is logged as "#unknown" and not freed.
// Every block sent to the library is written member by member: "call <api>", then one line
// "<api> <member path>=<value>" per member in record order (texts quoted with \" \\ and \xHH escaped, a text
// without its terminator marked !unterminated, pointers as "+<offset from the block>" or "null"), then
// "<api> zero=yes" when every byte no member uses (padding, text tails) is zero, else "zero=no".
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "g_igd_obj.h"
#include "standin_records.h"

namespace {

// A setting of the settings file, when it names one, else of the environment.
bool setting(const char *name, std::string *out)
{
    if (const char *file = getenv("SELVIX_STANDIN_SETTINGS")) {
        if (FILE *f = fopen(file, "re")) {
            char line[4096];
            size_t klen = strlen(name);
            bool found = false;
            while (fgets(line, sizeof(line), f)) {
                line[strcspn(line, "\n")] = '\0';
                if (strncmp(line, name, klen) == 0 && line[klen] == '=') {
                    *out = line + klen + 1;
                    found = true;
                }
            }
            fclose(f);
            if (found)
                return true;
        }
    }
    const char *v = getenv(name);
    if (!v)
        return false;
    *out = v;
    return true;
}

std::string env(const char *name, const char *dflt)
{
    std::string v;
    return setting(name, &v) ? v : dflt;
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    size_t from = 0;
    if (s.empty())
        return out;
    for (;;) {
        size_t comma = s.find(',', from);
        out.push_back(s.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos)
            return out;
        from = comma + 1;
    }
}

bool listed(const char *name, const std::string &list)
{
    for (const std::string &x : split(list))
        if (x == name)
            return true;
    return false;
}

std::string mode() { return env("SELVIX_STANDIN_MODE", "full"); }
bool failing() { return mode() == "fail"; }
int query_rc(const char *api)
{
    bool fails = failing() || listed(api, env("SELVIX_STANDIN_FAIL", ""));
    return fails ? atoi(env("SELVIX_STANDIN_RC", "3").c_str()) : 0;
}
int release_rc() { return atoi(env("SELVIX_STANDIN_RELEASE_RC", "0").c_str()); }

int list_count()
{
    std::string m = mode();
    if (m == "fail")
        return 1;
    if (m == "empty")
        return 0;
    return atoi(env("SELVIX_STANDIN_COUNT", "3").c_str());
}

bool ledger_on() { return getenv("SELVIX_STANDIN_LEDGER") != nullptr; }

// Appends text to the ledger in one write, so that lines of concurrent callers never interleave.
void ledger_write(const std::string &text)
{
    const char *path = getenv("SELVIX_STANDIN_LEDGER");
    if (path == nullptr)
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        perror("ledger");
    close(fd);
}

void ledger(const char *what, const char *api, const void *p, int num)
{
    if (!ledger_on())
        return;
    char line[160];
    snprintf(line, sizeof(line), "%s %s %p %d\n", what, api, p, num);
    ledger_write(line);
}

template <typename T, void (*Fill)(T &, int)>
int hand_out(const char *api, T **list, int *num)
{
    if (mode() == "null")
        return 0;
    int n = list_count();
    // One element even for count 0, so that an empty list still comes with a pointer.
    T *p = static_cast<T *>(calloc(n > 0 ? n : 1, sizeof(T)));
    for (int i = 0; i < n; i++)
        Fill(p[i], i);
    *list = p;
    *num = n;
    ledger("get", api, p, n);
    return query_rc(api);
}

int give_back(const char *api, void *list, int num)
{
    ledger("release", api, list, num);
    free(list);
    return release_rc();
}

// Hosts 0 and 2 share a MAC text: the later one must win in the map.
void fill_host(ST_OUT_getLANHostInfoByClass &h, int e)
{
    standin::fill_byclass(h, e == 2 ? 0 : e);
    if (e == 2) {
        snprintf(h.IP, sizeof(h.IP), "%s", "10.9.8.7");
        snprintf(h.DhcpName, sizeof(h.DhcpName), "%s", "later-host");
    }
}

/* ---- c.mnf: numbered lists, their contents, and the blocks the engine sends ---- */

struct numbered_t {
    int serial;
    int count;
    void (*free_fn)(void *);
};
std::mutex g_numbered_lock;
std::map<const void *, numbered_t> g_numbered;
int g_serial;

void numbered_get(const char *api, void *list, UINT32 count, void (*free_fn)(void *))
{
    int serial;
    {
        std::lock_guard<std::mutex> lock(g_numbered_lock);
        serial = ++g_serial;
        g_numbered[list] = {serial, static_cast<int>(count), free_fn};
    }
    if (ledger_on())
        ledger_write("get " + std::string(api) + " #" + std::to_string(serial) + " " + std::to_string(count) + "\n");
}

// Frees a list handed out before, once; anything else is logged and left alone.
int numbered_release(const char *api, void *list)
{
    numbered_t n = {0, 0, nullptr};
    {
        std::lock_guard<std::mutex> lock(g_numbered_lock);
        auto it = g_numbered.find(list);
        if (it != g_numbered.end()) {
            n = it->second;
            g_numbered.erase(it);
        }
    }
    if (ledger_on())
        ledger_write("release " + std::string(api) + " #" + (n.free_fn ? std::to_string(n.serial) : "unknown") + " " +
                     std::to_string(n.count) + "\n");
    if (n.free_fn)
        n.free_fn(list);
    return release_rc();
}

// Names of a list: the setting when given, else count names by the text rule (odd elements terminated,
// even ones filling their member).
std::vector<std::string> list_names(const char *setting_name, const char *key, size_t width)
{
    std::vector<std::string> names;
    std::string given;
    if (setting(setting_name, &given)) {
        names = split(given);
    } else {
        int n = atoi(env("SELVIX_STANDIN_COUNT", "3").c_str());
        for (int e = 0; e < n; e++)
            names.push_back(standin::text_value(key, e % 2 ? 1 : 2, e, width));
    }
    if (mode() == "empty")
        names.clear();
    if (mode() == "fail" && names.size() > 1)
        names.resize(1);
    return names;
}

std::vector<std::string> set_names() { return list_names("SELVIX_STANDIN_SETS", "SetName", 64); }
std::vector<std::string> rule_names() { return list_names("SELVIX_STANDIN_RULES", "Name", 256); }

// Copies at most width bytes of v into a zeroed member: a value of width or more has no terminator.
void put_bytes(char *member, size_t width, const std::string &v)
{
    memcpy(member, v.data(), v.size() < width ? v.size() : width);
}

// Set e: terminated type for odd e, protocol 1 and direction 1 for even e; with entries, e+1 of them, but
// set 2 (and every third after it) announces them without an array.
void fill_set(T_ST_IPSetConf &s, const std::string &name, int e, bool entries)
{
    put_bytes(s.SetName, sizeof(s.SetName), name);
    put_bytes(s.SetType, sizeof(s.SetType), standin::text_value("SetType", e % 2 ? 1 : 2, e, sizeof(s.SetType)));
    s.Protocol = e % 2 == 0 ? 1 : 2 + e;
    s.Direction = e % 2 == 0 ? 1 : 2;
    if (!entries)
        return;
    s.EntryNum = e + 1;
    if (e % 3 == 2)
        return;
    s.EntryInfo = static_cast<T_ST_IPSet_Entry *>(calloc(s.EntryNum, sizeof(T_ST_IPSet_Entry)));
    for (UINT32 j = 0; j < s.EntryNum; j++)
        put_bytes(
            s.EntryInfo[j].value, sizeof(s.EntryInfo[j].value),
            standin::text_value("value", j % 2 ? 1 : 2, e * 10 + static_cast<int>(j), sizeof(s.EntryInfo[j].value)));
}

void free_sets(void *p)
{
    auto *h = static_cast<T_ST_IPSetsConf *>(p);
    for (UINT32 i = 0; h->data && i < h->SetNum; i++)
        free(h->data[i].EntryInfo);
    free(h->data);
    free(h);
}

int hand_out_sets(const char *api, T_ST_IPSetsConf **out, bool with_entries)
{
    if (mode() == "null")
        return 0;
    std::vector<std::string> names = set_names();
    auto *h = static_cast<T_ST_IPSetsConf *>(calloc(1, sizeof(T_ST_IPSetsConf)));
    h->SetNum = static_cast<UINT32>(names.size());
    h->data = static_cast<T_ST_IPSetConf *>(calloc(names.size() + 1, sizeof(T_ST_IPSetConf)));
    for (size_t e = 0; e < names.size(); e++)
        fill_set(h->data[e], names[e], static_cast<int>(e), with_entries);
    if (env("SELVIX_STANDIN_NULL_DATA", "0") == "1") {
        for (size_t e = 0; e < names.size(); e++)
            free(h->data[e].EntryInfo);
        free(h->data);
        h->data = nullptr;
    }
    *out = h;
    numbered_get(api, h, h->SetNum, free_sets);
    return query_rc(api);
}

// Rule e's set profile: 1, 3 or 2 sets (by e mod 3), the last kind announced without an array.
UINT32 rule_set_num(int e) { return e % 3 == 0 ? 1 : (e % 3 == 1 ? 3 : 2); }

void fill_rule_status(T_ST_TrafficControlProfileStatus &r, const std::string &name, int e)
{
    put_bytes(r.Name, sizeof(r.Name), name);
    r.data.SetNum = rule_set_num(e);
    r.data.MaxSetNum = 10 + e;
    if (e % 3 == 2)
        return;
    r.data.data = static_cast<T_IPSetProfile *>(calloc(r.data.SetNum, sizeof(T_IPSetProfile)));
    for (UINT32 j = 0; j < r.data.SetNum; j++) {
        T_IPSetProfile &s = r.data.data[j];
        snprintf(s.SetName, sizeof(s.SetName), "r%d.set%u", e, j);
        put_bytes(s.SetType, sizeof(s.SetType),
                  standin::text_value("SetType", j % 2 ? 1 : 2, e * 10 + static_cast<int>(j), sizeof(s.SetType)));
        s.EntryNum = 100 * e + j;
        s.MaxEntryNum = 4000000000u + 10 * e + j;
    }
}

void free_rule_status(void *p)
{
    auto *st = static_cast<T_ST_TrafficControlProfilesStatus *>(p);
    for (UINT32 i = 0; st->data && i < st->ProfileNum; i++)
        free(st->data[i].data.data);
    free(st->data);
    free(st);
}

// The description of rule e (e < 0: a rule not in the list, only its name): targets 1, 0, 7, operators
// 1, 0, 2 by e mod 3; rule 1 (and every third after it) counts two sets where its status counts three.
void fill_rule_conf(ST_TrafficControlConf &c, const char *name, int e)
{
    put_bytes(c.Name, sizeof(c.Name), std::string(name, strnlen(name, sizeof(c.Name))));
    if (e < 0)
        return;
    static const BYTE targets[] = {1, 0, 7}, operates[] = {1, 0, 2};
    c.Target = targets[e % 3];
    c.Enable = static_cast<BYTE>(e + 1);
    c.Operate = operates[e % 3];
    c.Priority = static_cast<BYTE>(250 + e);
    c.IPSetsInfo.SetNum = e % 3 == 1 ? 2 : rule_set_num(e);
    c.IPSetsInfo.data = static_cast<ST_IPSetInfo *>(calloc(c.IPSetsInfo.SetNum, sizeof(ST_IPSetInfo)));
    for (UINT32 j = 0; j < c.IPSetsInfo.SetNum; j++)
        snprintf(c.IPSetsInfo.data[j].SetName, sizeof(c.IPSetsInfo.data[j].SetName), "r%d.set%u", e, j);
}

void free_rule_conf(void *p)
{
    auto *c = static_cast<ST_TrafficControlConf *>(p);
    free(c->IPSetsInfo.data);
    free(c);
}

std::string quoted(const char *p, size_t width)
{
    size_t n = strnlen(p, width);
    std::string out = "\"";
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof(b), "\\x%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += "\"";
    if (n == width)
        out += "!unterminated";
    return out;
}

// One block sent to the library, member by member, written to the ledger in one piece.
struct block_writer {
    std::string api, out;
    uintptr_t base;
    bool clean = true;
    block_writer(const char *name, const void *block) : api(name), base((uintptr_t)block)
    {
        out = "call " + api + "\n";
    }
    void line(const std::string &path, const std::string &value) { out += api + " " + path + "=" + value + "\n"; }
    void num(const std::string &path, unsigned long long v) { line(path, std::to_string(v)); }
    void text(const std::string &path, const char *m, size_t width)
    {
        line(path, quoted(m, width));
        for (size_t i = strnlen(m, width); i < width; i++)
            clean = clean && m[i] == 0;
    }
    void ptr(const std::string &path, const void *p)
    {
        uintptr_t off = (uintptr_t)p - base;
        line(path, !p ? "null" : (uintptr_t)p >= base && off < (1u << 26) ? "+" + std::to_string(off) : "elsewhere");
    }
    // Bytes [from, to) of a record that no member uses.
    void pad(const void *rec, size_t from, size_t to)
    {
        for (size_t i = from; i < to; i++)
            clean = clean && static_cast<const char *>(rec)[i] == 0;
    }
    void finish()
    {
        out += api + " zero=" + (clean ? "yes" : "no") + "\n";
        ledger_write(out);
    }
};

#define END_OF(T, m) (offsetof(T, m) + sizeof(((T *)nullptr)->m))

void write_sets_block(const char *api, const T_ST_IPSetsConf *h)
{
    block_writer w(api, h);
    w.num("SetNum", h->SetNum);
    w.pad(h, END_OF(T_ST_IPSetsConf, SetNum), offsetof(T_ST_IPSetsConf, data));
    w.ptr("data", h->data);
    for (UINT32 i = 0; h->data && i < h->SetNum; i++) {
        const T_ST_IPSetConf &s = h->data[i];
        std::string at = "data[" + std::to_string(i) + "].";
        w.text(at + "SetName", s.SetName, sizeof(s.SetName));
        w.text(at + "SetType", s.SetType, sizeof(s.SetType));
        w.num(at + "Protocol", s.Protocol);
        w.num(at + "Direction", s.Direction);
        w.num(at + "EntryNum", s.EntryNum);
        w.pad(&s, END_OF(T_ST_IPSetConf, EntryNum), offsetof(T_ST_IPSetConf, EntryInfo));
        w.ptr(at + "EntryInfo", s.EntryInfo);
        for (UINT32 j = 0; s.EntryInfo && j < s.EntryNum; j++)
            w.text(at + "EntryInfo[" + std::to_string(j) + "].value", s.EntryInfo[j].value,
                   sizeof(s.EntryInfo[j].value));
    }
    w.finish();
}

void write_names(block_writer &w, const std::string &at, const ST_IPSetsInfo &n)
{
    w.num(at + "SetNum", n.SetNum);
    w.pad(&n, END_OF(ST_IPSetsInfo, SetNum), offsetof(ST_IPSetsInfo, data));
    w.ptr(at + "data", n.data);
    for (UINT32 i = 0; n.data && i < n.SetNum; i++)
        w.text(at + "data[" + std::to_string(i) + "].SetName", n.data[i].SetName, sizeof(n.data[i].SetName));
}

void write_names_block(const char *api, const ST_IPSetsInfo *n)
{
    block_writer w(api, n);
    write_names(w, "", *n);
    w.finish();
}

void write_rule(block_writer &w, const std::string &at, const ST_TrafficControlConf &c)
{
    w.text(at + "Name", c.Name, sizeof(c.Name));
    w.num(at + "Target", c.Target);
    w.num(at + "Enable", c.Enable);
    w.num(at + "Operate", c.Operate);
    w.num(at + "Priority", c.Priority);
    w.pad(&c, END_OF(ST_TrafficControlConf, Priority), offsetof(ST_TrafficControlConf, IPSetsInfo));
    write_names(w, at + "IPSetsInfo.", c.IPSetsInfo);
}

}  // namespace

extern "C" {

void api_sysLogOpen(const char *ident) { ledger("open", ident, nullptr, 0); }
void api_sysLogClose(void) { ledger("close", "log", nullptr, 0); }

int api_getDeviceMAC(char *mac)
{
    std::string m = env("SELVIX_STANDIN_MAC", "00:11:22:aa:BB:cc");
    if (m == "FILL")
        memset(mac, 'b', 32);
    else
        snprintf(mac, 32, "%s", m.c_str());
    return query_rc("api_getDeviceMAC");
}

int api_getDevInfo(ST_OUT_getDevInfo *info)
{
    standin::fill_devinfo(*info, 0);
    return query_rc("api_getDevInfo");
}

int api_getPPPoEInfo(ST_OUT_getPPPoEInfo *info)
{
    standin::fill_pppoe(*info, 0);
    return query_rc("api_getPPPoEInfo");
}

int api_getLANHostIP(char *ip, char *mask)
{
    memset(ip, '1', 32);  // whole buffers, no terminator: the caller ends them
    memset(mask, '2', 32);
    return query_rc("api_getLANHostIP");
}

int api_getBridgeIfName(char *ifname)
{
    memset(ifname, 'x', 33);
    return query_rc("api_getBridgeIfName");
}

int api_getLANHostInfoByClass(const char *, ST_OUT_getLANHostInfoByClass **list, int *num)
{
    return hand_out<ST_OUT_getLANHostInfoByClass, fill_host>("api_getLANHostInfoByClass", list, num);
}

int api_releaseLANHostInfoByClass(ST_OUT_getLANHostInfoByClass *list, int num)
{
    return give_back("api_releaseLANHostInfoByClass", list, num);
}

int api_getLANHostInfo(int, ST_OUT_getLANHostInfo **list, int *num)
{
    return hand_out<ST_OUT_getLANHostInfo, standin::fill_lanhost>("api_getLANHostInfo", list, num);
}

int api_releaseLANHostInfo(ST_OUT_getLANHostInfo *list, int num)
{
    return give_back("api_releaseLANHostInfo", list, num);
}

int api_getWANInfo(ST_OUT_getWANInfo **list, int *num)
{
    return hand_out<ST_OUT_getWANInfo, standin::fill_wan>("api_getWANInfo", list, num);
}

int api_releaseWANInfo(ST_OUT_getWANInfo *list, int num) { return give_back("api_releaseWANInfo", list, num); }

// "full": one DeviceInfo with SELVIX_STANDIN_COUNT stations. "empty": calls alternate between deviceNum 3
// without a station array and deviceNum 0 with one station.
int api_InformGetData(DeviceInfo **info, int *num)
{
    static int calls;
    if (mode() == "null")
        return 0;
    DeviceInfo *d = static_cast<DeviceInfo *>(calloc(1, sizeof(DeviceInfo)));
    standin::fill_inform(*d, 0);
    for (int i = 0; i < 4; i++)
        snprintf(d->szLANMac[i], sizeof(d->szLANMac[i]), "%s", standin::lan_mac_value(i).c_str());
    if (mode() == "empty") {
        memset(d->szLANMac, 0, sizeof(d->szLANMac));
        if (calls++ % 2 == 0) {
            d->deviceNum = 3;
        } else {
            d->deviceNum = 0;
            d->pStaInfos = static_cast<StaInfo *>(calloc(1, sizeof(StaInfo)));
        }
    } else {
        int n = list_count();
        d->deviceNum = n;
        d->pStaInfos = static_cast<StaInfo *>(calloc(n > 0 ? n : 1, sizeof(StaInfo)));
        for (int i = 0; i < n; i++)
            standin::fill_sta(d->pStaInfos[i], i);
    }
    *info = d;
    *num = 7;  // not the number of stations: only handed back to the release
    ledger("get", "api_InformGetData", d, *num);
    return query_rc("api_InformGetData");
}

int api_InformReleaseData(DeviceInfo *info, int num)
{
    ledger("release", "api_InformReleaseData", info, num);
    free(info->pStaInfos);
    free(info);
    return release_rc();
}

int api_getKVRInfo(ST_OUT_getKVRInfo *info)
{
    standin::fill_kvr(*info, 0);
    return query_rc("api_getKVRInfo");
}

/* ---- address sets and traffic-control rules ---- */

int api_getTrafficControlProfile(T_ST_TrafficControlProfile *p)
{
    if (mode() == "null")
        return 0;
    p->MaxTrafficControl = 4000000001u;
    p->MaxIPSet = 7;
    p->MaxIPSetEntry = 65536;
    return query_rc("api_getTrafficControlProfile");
}

int api_getTrafficControlAllProfileStatus(T_ST_TrafficControlProfilesStatus **out)
{
    if (mode() == "null")
        return 0;
    std::vector<std::string> names = rule_names();
    auto *st = static_cast<T_ST_TrafficControlProfilesStatus *>(calloc(1, sizeof(T_ST_TrafficControlProfilesStatus)));
    st->ProfileNum = (UINT32)names.size();
    st->data = static_cast<T_ST_TrafficControlProfileStatus *>(calloc(names.size() + 1, sizeof(*st->data)));
    for (size_t e = 0; e < names.size(); e++)
        fill_rule_status(st->data[e], names[e], static_cast<int>(e));
    if (env("SELVIX_STANDIN_NULL_DATA", "0") == "1") {
        free_rule_status(st);
        st = static_cast<T_ST_TrafficControlProfilesStatus *>(calloc(1, sizeof(T_ST_TrafficControlProfilesStatus)));
        st->ProfileNum = (UINT32)names.size();
    }
    *out = st;
    numbered_get("api_getTrafficControlAllProfileStatus", st, st->ProfileNum, free_rule_status);
    return query_rc("api_getTrafficControlAllProfileStatus");
}

int api_releaseTrafficControlAllProfileStatus(T_ST_TrafficControlProfilesStatus *st)
{
    return numbered_release("api_releaseTrafficControlAllProfileStatus", st);
}

int api_addFirewallTrafficControl(const ST_TrafficControlConf *conf)
{
    if (ledger_on()) {
        block_writer w("api_addFirewallTrafficControl", conf);
        write_rule(w, "", *conf);
        w.finish();
    }
    return query_rc("api_addFirewallTrafficControl");
}

int api_deleteFirewallTrafficControl(const char *name)
{
    if (ledger_on())
        ledger_write(std::string("api_deleteFirewallTrafficControl name=") + quoted(name, strlen(name) + 1) + "\n");
    return query_rc("api_deleteFirewallTrafficControl");
}

int api_getFirewallTrafficControl(const char *name, ST_TrafficControlConf **out)
{
    if (ledger_on())
        ledger_write(std::string("api_getFirewallTrafficControl name=") + quoted(name, strlen(name) + 1) + "\n");
    if (mode() == "null")
        return 0;
    std::vector<std::string> names = rule_names();
    // The engine asks by the name it read from the status list, which holds at most the member's width.
    int e = -1;
    for (size_t i = 0; i < names.size(); i++)
        if (names[i].substr(0, sizeof(ST_TrafficControlConf::Name)) == name)
            e = static_cast<int>(i);
    auto *conf = static_cast<ST_TrafficControlConf *>(calloc(1, sizeof(ST_TrafficControlConf)));
    fill_rule_conf(*conf, name, e);
    *out = conf;
    numbered_get("api_getFirewallTrafficControl", conf, 1, free_rule_conf);
    if (env("SELVIX_STANDIN_CONF_FAIL", "\x01") == name)
        return atoi(env("SELVIX_STANDIN_RC", "3").c_str());
    return query_rc("api_getFirewallTrafficControl");
}

int api_releaseFirewallTrafficControl(ST_TrafficControlConf *conf)
{
    return numbered_release("api_releaseFirewallTrafficControl", conf);
}

int api_addIPSets(const T_ST_IPSetsConf *sets)
{
    if (ledger_on())
        write_sets_block("api_addIPSets", sets);
    return query_rc("api_addIPSets");
}

int api_deleteIPSets(const ST_IPSetsInfo *names)
{
    if (ledger_on())
        write_names_block("api_deleteIPSets", names);
    return query_rc("api_deleteIPSets");
}

int api_clearIPSets(const ST_IPSetsInfo *names)
{
    if (ledger_on())
        write_names_block("api_clearIPSets", names);
    return query_rc("api_clearIPSets");
}

int api_deleteIPSetsEntry(const T_ST_IPSetsConf *sets)
{
    if (ledger_on())
        write_sets_block("api_deleteIPSetsEntry", sets);
    return query_rc("api_deleteIPSetsEntry");
}

int api_getIPSetsAllConf(T_ST_IPSetsConf **out) { return hand_out_sets("api_getIPSetsAllConf", out, false); }
int api_releaseIPSetsAllConf(T_ST_IPSetsConf *sets) { return numbered_release("api_releaseIPSetsAllConf", sets); }
int api_getIPSetsAllInfo(T_ST_IPSetsConf **out) { return hand_out_sets("api_getIPSetsAllInfo", out, true); }
int api_releaseIPSetsAllInfo(T_ST_IPSetsConf *sets) { return numbered_release("api_releaseIPSetsAllInfo", sets); }

int api_checkIPSetEntry(const char *setname, const char *entry, int *exist)
{
    if (ledger_on())
        ledger_write(std::string("api_checkIPSetEntry setname=") + quoted(setname, strlen(setname) + 1) +
                     " entry=" + quoted(entry, strlen(entry) + 1) + "\n");
    if (env("SELVIX_STANDIN_EXIST", "0") == "1")
        *exist = 1;
    return query_rc("api_checkIPSetEntry");
}

// The rest answer as the real library does; nothing of the engine calls them.
int api_getFirewallL2TPVPNProfile(T_ST_L2TPVPNProfile *) { return 0; }
int api_getFirewallL2TPVPNAllProfileStatus(T_ST_TrafficControlProfilesStatus **) { return 0; }
int api_releaseFirewallL2TPVPNAllProfileStatus(T_ST_TrafficControlProfilesStatus *) { return 0; }
int api_addFirewallL2TPVPN(const ST_L2TPVPNConf *) { return 0; }
int api_deleteFirewallL2TPVPN(const char *) { return 0; }
int api_getFirewallL2TPVPN(const char *, ST_L2TPVPNConf **) { return 0; }
int api_releaseFirewallL2TPVPN(ST_L2TPVPNConf *) { return 0; }
int api_getFirewallL2TPVPNStatus(const char *, int *) { return 0; }
int api_getWorkMode(void) { return 2; }
int api_getDevType(void) { return 1; }

}  // extern "C"
