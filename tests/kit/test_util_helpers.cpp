// Number, interface and MAC helpers of the utility library.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cfloat>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "app_util_net.h"
#include "app_util_num.h"
#include "test_support.h"

namespace {

TEST(NumberText, FormatsAndBounds)
{
    EXPECT_STREQ(int32_to_str(INT_MIN), "-2147483648");
    EXPECT_STREQ(int32_to_str(0), "0");
    EXPECT_STREQ(uint32_to_str(4294967295u), "4294967295");
    EXPECT_STREQ(uint64_to_str(18446744073709551615ull), "18446744073709551615");
    EXPECT_STREQ(double_to_str(37.5), "37.5");
    EXPECT_STREQ(double_to_str(-0.04), "-0.0");
    EXPECT_STREQ(double_to_str(0.25), "0.2");  // rounded as printf rounds
    // 1e70 has 71 digits before the point: cut to the first 63 characters.
    std::string full(256, '\0');
    full.resize(snprintf(full.data(), full.size(), "%.1f", 1e70));
    const char *cut = double_to_str(1e70);
    EXPECT_EQ(strlen(cut), 63u);
    EXPECT_EQ(std::string(cut), full.substr(0, 63));
    EXPECT_EQ(strlen(double_to_str(-DBL_MAX)), 63u);
}

TEST(NumberText, ResultsBelongToTheHelperAndTheThread)
{
    const char *a = uint32_to_str(1);
    const char *b = int32_to_str(-2);
    EXPECT_STREQ(a, "1");
    EXPECT_STREQ(b, "-2");
    const char *a2 = uint32_to_str(3);
    EXPECT_EQ(a, a2);  // same helper, same thread: overwritten
    EXPECT_STREQ(a, "3");
    EXPECT_STREQ(b, "-2");

    // Another thread's calls leave this thread's results alone.
    const char *mine = uint64_to_str(111);
    const char *mac = mac_xtostr(reinterpret_cast<const unsigned char *>("\x01\x02\x03\x04\x05\x06"));
    std::thread t([] {
        for (int i = 0; i < 1000; i++) {
            uint64_to_str(999999);
            mac_xtostr(reinterpret_cast<const unsigned char *>("\xff\xff\xff\xff\xff\xff"));
        }
    });
    t.join();
    EXPECT_STREQ(mine, "111");
    EXPECT_STREQ(mac, "01:02:03:04:05:06");
}

TEST(MacText, ToColonForm)
{
    const unsigned char bytes[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_STREQ(mac_xtostr(bytes), "00:1A:2B:3C:4D:5E");
}

TEST(MacText, ParsesTheThreeFormsAndRefusesTheRest)
{
    struct Case {
        const char *text;
        int rc;
    };
    const Case cases[] = {
        {"001a2b3c4d5e", 0},
        {"00:1A:2B:3C:4D:5E", 0},
        {"00-1a-2b-3c-4d-5e", 0},
        {"0:1a:2b:3c:4d:5e", 0},   // one-digit field ends at the separator
        {"00 1a 2b 3c 4d 5e", 0},  // blanks before fields are skipped
        {" 00: 1a: 2b: 3c: 4d: 5e", 0},
        {"001a2b3c4d5eXYZ", 0},  // what follows the sixth field is ignored
        {"00:1A:2B:3C:4D", -1},
        {"", -1},
        {"00:1A:2B:3C:4D:G5", -1},
        {"00:1a-2b:3c:4d:5e", -1},   // mixed separators
        {"+0:1a:2b:3c:4d:5e", -1},   // no sign
        {"0x:1a:2b:3c:4d:5e", -1},   // no base prefix
        {"00 :1a:2b:3c:4d:5e", -1},  // a blank before a separator is not skipped
        {"001a2b3c4d", -1},
    };
    for (const Case &c : cases) {
        unsigned char mac[6];
        memset(mac, 0xEE, sizeof(mac));
        EXPECT_EQ(mac_strtox(c.text, mac), c.rc) << c.text;
        if (c.rc == 0) {
            const unsigned char want[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
            EXPECT_EQ(memcmp(mac, want, 6), 0) << c.text;
        } else {
            for (unsigned char b : mac)
                EXPECT_EQ(b, 0xEE) << "untouched on failure: " << c.text;
        }
    }
    unsigned char one[6];
    EXPECT_EQ(mac_strtox("a:b:c:d:e:f", one), 0);
    const unsigned char want[6] = {0xa, 0xb, 0xc, 0xd, 0xe, 0xf};
    EXPECT_EQ(memcmp(one, want, 6), 0);
    EXPECT_EQ(mac_strtox(nullptr, one), -1);
}

TEST(MacText, ColonFormUpperCaseAndAton)
{
    struct Case {
        const char *in, *colon, *upper;
    };
    const Case cases[] = {
        {"001a2b3c4d5e", "00:1A:2B:3C:4D:5E", "001A2B3C4D5E"},
        {"00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e", "00:1A:2B:3C:4D:5E"},
        {"", "", ""},
        {"zz1a2b3c4d5e", "ZZ:1A:2B:3C:4D:5E", "ZZ1A2B3C4D5E"},               // no digit test
        {"00:1a:2b:3c:4d:5e:77", "00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e"},  // longer: cut, not upper-cased
        {"abc", "abc", "ABC"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(mac_strwithcolon(c.in), c.colon) << c.in;
        EXPECT_STREQ(mac_strtoupper(c.in), c.upper) << c.in;
    }
    mac_strtoupper("00:1a:2b:3c:4d:5e");
    EXPECT_STREQ(mac_strtoupper("aa:bb"), "AA:BB");

    unsigned char b[6];
    EXPECT_EQ(sys_mac_aton("001A2b3C4d5E", b), 0);
    const unsigned char want[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(memcmp(b, want, 6), 0);
    EXPECT_EQ(sys_mac_aton("0011", b), 0);  // a short text is not read past its end
    const unsigned char short_want[6] = {0x00, 0x11, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(b, short_want, 6), 0);
}

TEST(InterfaceQuery, Loopback)
{
    unsigned int ip = 0, mask = 0;
    EXPECT_EQ(sys_get_ipmask("lo", &ip, &mask), 0);
    EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(mask, htonl(0xff000000u));
    unsigned char mac[6];
    memset(mac, 0xEE, sizeof(mac));
    EXPECT_EQ(sys_get_mac_addr("lo", mac), 0);
    for (unsigned char x : mac)
        EXPECT_EQ(x, 0);
    int index = -5;
    EXPECT_EQ(sys_get_index("lo", &index), 0);
    EXPECT_EQ(index, static_cast<int>(if_nametoindex("lo")));
}

TEST(InterfaceQuery, UnknownAndOverlongNames)
{
    for (const char *name : {"nosuchif0zq", "lo_but_much_longer_than_fifteen", ""}) {
        unsigned int ip = 7, mask = 9;
        unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
        int index = 42;
        EXPECT_EQ(sys_get_ipmask(name, &ip, &mask), -1) << name;
        EXPECT_EQ(ip, 7u);
        EXPECT_EQ(mask, 9u);
        EXPECT_EQ(sys_get_mac_addr(name, mac), -1) << name;
        EXPECT_EQ(mac[0], 1);
        EXPECT_EQ(sys_get_index(name, &index), -1) << name;
        EXPECT_EQ(index, 42);
    }
}

// A program found through PATH, as a shell would find it; empty when there is none.
std::string on_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string file = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
        if (access(file.c_str(), X_OK) == 0)
            return file;
        start = end + 1;
    }
    return "";
}

// This thread in a network namespace of its own for the life of the object, then back in the machine's:
// interfaces made meanwhile go with the namespace, and the machine's own are never touched.
struct OwnNetns {
    int home = -1;
    bool entered = false;
    OwnNetns()
    {
        home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        entered = home >= 0 && unshare(CLONE_NEWNET) == 0;
    }
    // Whether an interface of that name exists in the namespace we came from (asked by a child there).
    bool at_home(const std::string &name) const
    {
        pid_t pid = fork();
        if (pid == 0)
            _exit(setns(home, CLONE_NEWNET) != 0 ? 2 : if_nametoindex(name.c_str()) != 0);
        int st = 0;
        return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 1;
    }
    ~OwnNetns()
    {
        if (entered && setns(home, CLONE_NEWNET) != 0)
            ADD_FAILURE() << "cannot return to the machine's network namespace";
        if (home >= 0)
            close(home);
    }
};

// A veth pair made for one test inside its own network namespace, removed with it.
struct VethPair {
    OwnNetns ns;
    std::string ip_path = on_path("ip");
    std::string a, b;
    bool made = false;
    VethPair()
    {
        if (!ns.entered || ip_path.empty())
            return;
        // 15 characters exactly: the longest name an interface can have.
        a = "vg0123456789abc";
        b = a.substr(0, 14) + "d";
        made = ip({"link", "add", a, "type", "veth", "peer", "name", b});
    }
    ~VethPair()
    {
        if (made)
            ip({"link", "del", a});
    }
    bool ip(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {ip_path};
        argv.insert(argv.end(), args.begin(), args.end());
        return vt::run(argv).status == 0;
    }
};

TEST(InterfaceQuery, VethPair)
{
    VethPair v;
    ASSERT_FALSE(v.ip_path.empty()) << "no ip on PATH";
    if (!v.ns.entered)
        GTEST_SKIP() << "a network namespace of our own is not permitted here";
    ASSERT_TRUE(v.made);
    EXPECT_FALSE(v.ns.at_home(v.a)) << "the pair must live only in the test's own namespace";
    ASSERT_EQ(v.a.size(), 15u);
    ASSERT_TRUE(v.ip({"addr", "add", "10.213.7.9/20", "dev", v.a}));
    ASSERT_TRUE(v.ip({"link", "set", v.a, "address", "02:1a:2b:3c:4d:5e"}));

    unsigned int ip = 0, mask = 0;
    EXPECT_EQ(sys_get_ipmask(v.a.c_str(), &ip, &mask), 0);
    EXPECT_EQ(ip, inet_addr("10.213.7.9"));
    EXPECT_EQ(mask, inet_addr("255.255.240.0"));
    unsigned char mac[6];
    EXPECT_EQ(sys_get_mac_addr(v.a.c_str(), mac), 0);
    EXPECT_STREQ(mac_xtostr(mac), "02:1A:2B:3C:4D:5E");
    int index = 0;
    EXPECT_EQ(sys_get_index(v.a.c_str(), &index), 0);
    EXPECT_EQ(index, static_cast<int>(if_nametoindex(v.a.c_str())));

    // The peer has no IPv4 address: -1, and both outputs stay as they were.
    unsigned int pip = 0, pmask = 77;
    EXPECT_EQ(sys_get_ipmask(v.b.c_str(), &pip, &pmask), -1);
    EXPECT_EQ(pip, 0u);
    EXPECT_EQ(pmask, 77u);
    EXPECT_EQ(sys_get_index(v.b.c_str(), &index), 0);

    // One character more than the real name must not be cut down to it.
    std::string longer = v.a + "x";
    int other = -3;
    EXPECT_EQ(sys_get_index(longer.c_str(), &other), -1);
    EXPECT_EQ(other, -3);
    unsigned int lip = 0, lmask = 0;
    EXPECT_EQ(sys_get_ipmask(longer.c_str(), &lip, &lmask), -1);
    EXPECT_EQ(lip, 0u);
}

}  // namespace
