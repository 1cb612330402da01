// c.crypto's outputs at sizes on both sides of the string buffer's inner room and up to 1 MiB, equal to
// what the helpers write; and what happens when the memory for an output is not there, or the helper
// fails after the output was reserved.
#include <gtest/gtest.h>
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app_crypto_zlib.h"
#include "app_dpi_common.h"
#include "lcmd_core.h"
#include "lcmd_modules.h"
#include "lua_budget.h"
#include "test_support.h"

namespace {

struct CryptoState {
    vt::LuaBudget budget;
    lua_State *L;
    vt::TempDir d;
    std::string log = d / "log";
    CryptoState()
    {
        L = lua_newstate(vt::budget_alloc, &budget);
        luaL_openlibs(L);
        luaL_requiref(L, "c.crypto", luaopen_crypto, 0);
        lua_setglobal(L, "C");
        vel_printf_prio("error", log.c_str());
    }
    ~CryptoState()
    {
        vel_printf_prio("fatal", nullptr);
        lua_close(L);
    }
    void set(const char *name, const std::string &v)
    {
        lua_pushlstring(L, v.data(), v.size());
        lua_setglobal(L, name);
    }
    // Runs a chunk: its first result as a string, or "nil" / the error text.
    std::string eval(const std::string &chunk)
    {
        if (luaL_dostring(L, chunk.c_str()) != LUA_OK) {
            std::string e = std::string("error: ") + lua_tostring(L, -1);
            lua_settop(L, 0);
            return e;
        }
        size_t n = 0;
        const char *p = lua_isstring(L, 1) ? lua_tolstring(L, 1, &n) : nullptr;
        std::string r = p ? std::string(p, n) : "nil";
        lua_settop(L, 0);
        return r;
    }
};

// Bytes that deflate cannot shrink.
std::string bytes_of(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

TEST(CryptoOutputs, EqualTheHelpersAtEverySize)
{
    CryptoState st;
    const std::string key = "0123456789abcdef", iv = "20370415ACEDBDCA";
    st.set("key", key);
    for (size_t n : {0, 1, 16, 8191, 8192, 8193, 8208, 65537, 1 << 20}) {
        SCOPED_TRACE(n);
        std::string data = bytes_of(n);
        st.set("data", data);
        size_t padded = (n + 15) / 16 * 16;
        std::vector<unsigned char> want(padded + 16), back(padded + 16);
        int act = 0;
        const unsigned char *in = reinterpret_cast<const unsigned char *>(data.data()),
                            *k = reinterpret_cast<const unsigned char *>(key.data());
        ASSERT_EQ(myaes_pkt_encrypt(in, static_cast<int>(n), k, want.data(), &act), 0);
        std::string ecb(reinterpret_cast<const char *>(want.data()), static_cast<size_t>(act));
        EXPECT_TRUE(st.eval("return C.encrypt(data, key)") == ecb);
        ASSERT_EQ(myaes_cbc_pkt_encrypt(in, static_cast<int>(n), k, reinterpret_cast<const unsigned char *>(iv.data()),
                                        want.data(), &act),
                  0);
        std::string cbc(reinterpret_cast<const char *>(want.data()), static_cast<size_t>(act));
        EXPECT_TRUE(st.eval("return C.encrypt(data, key, 'cbc')") == cbc);
        std::string plain = data + std::string(padded - n, '\0');
        st.set("ecb", ecb);
        st.set("cbc", cbc);
        EXPECT_TRUE(st.eval("return C.decrypt(ecb, key)") == plain);
        EXPECT_TRUE(st.eval("return C.decrypt(cbc, key, 'cbc')") == plain);

        unsigned char tag[16];
        ASSERT_EQ(myaes_gcm_pkt_encrypt(k, 16, in, static_cast<int>(n), (const unsigned char *)"nonce", 5, nullptr, 0,
                                        tag, 16, want.data()),
                  0);
        std::string gcm(reinterpret_cast<const char *>(want.data()), n);
        EXPECT_TRUE(st.eval("return C.gcm_encrypt(data, key, 'nonce', '')") == gcm);
        EXPECT_EQ(st.eval("return select(2, C.gcm_encrypt(data, key, 'nonce', ''))"),
                  std::string(reinterpret_cast<char *>(tag), 16));
        st.set("gcm", gcm);
        EXPECT_TRUE(st.eval("return C.gcm_decrypt(gcm, key, 'nonce', '')") == data);

        std::vector<unsigned char> z(n + 1024);
        int zn = comm_pkt_deflate(in, static_cast<int>(n), z.data(), static_cast<int>(z.size()));
        ASSERT_GT(zn, 0);
        EXPECT_TRUE(st.eval("return C.zip(data, #data + 1024)") ==
                    std::string(reinterpret_cast<const char *>(z.data()), static_cast<size_t>(zn)));
        if (n > 0 && n <= 8160) {
            std::vector<unsigned char> okm(n);
            ASSERT_EQ(myhkdf("SHA256", (const unsigned char *)"s", 1, (const unsigned char *)"i", 1, nullptr, 0,
                             okm.data(), static_cast<int>(n)),
                      0);
            EXPECT_EQ(st.eval("return C.hkdf('SHA256', 's', 'i', '', " + std::to_string(n) + ")"),
                      std::string(reinterpret_cast<const char *>(okm.data()), n));
        }
    }
    EXPECT_EQ(vt::read_file(st.log), "");
}

// No memory for the output: nothing returned, "OOM" logged, no Lua error; the state goes on.
TEST(CryptoOutputs, OutputWithoutMemoryIsLoggedNotRaised)
{
    CryptoState st;
    st.set("data", bytes_of(1 << 20));
    lua_gc(st.L, LUA_GCCOLLECT, 0);
    st.budget.limit = st.budget.used + (512 << 10);
    const char *calls[][2] = {
        {"C.encrypt(data, 'k')", "[lcrypto_encrypt]: OOM"},
        {"C.decrypt(data, 'k', 'cbc')", "[lcrypto_decrypt]: OOM"},
        {"C.gcm_encrypt(data, '0123456789abcdef', 'iv', '')", "[gcm_crypt]: OOM"},
        {"C.zip(data, 1 << 20)", "[lcrypto_zip]: OOM"},
        {"C.hkdf_expand('SHA256', data, '', 1 << 20)", "[lcrypto_hkdf_expand]: OOM"},
    };
    for (auto &c : calls) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(st.eval(std::string("return ") + c[0]), "nil");
        EXPECT_NE(vt::read_file(st.log).find(c[1]), std::string::npos) << vt::read_file(st.log);
    }
    st.budget.limit = SIZE_MAX;
    EXPECT_EQ(st.eval("return #C.encrypt(data, 'k')"), std::to_string(1 << 20));
}

// A helper that fails after the output was reserved gives the memory back at once, not at a later
// collection.
TEST(CryptoOutputs, FailedCallReleasesItsOutputAtOnce)
{
    CryptoState st;
    st.set("data", bytes_of(2 << 20));
    lua_gc(st.L, LUA_GCCOLLECT, 0);
    lua_gc(st.L, LUA_GCSTOP, 0);
    size_t before = st.budget.used;
    // Bytes that hardly compress cannot fit in three quarters of their size; an unknown mode fails too.
    EXPECT_EQ(st.eval("return C.zip(data, 3 << 19)"), "nil");
    EXPECT_EQ(st.eval("return C.encrypt(data, 'k', 'CBC')"), "nil");
    EXPECT_EQ(st.eval("return C.hkdf_expand('SHA256', 'short prk', '', 8000)"), "nil");
    EXPECT_LT(st.budget.used, before + (64 << 10));
    lua_gc(st.L, LUA_GCRESTART, 0);
}

long minor_faults()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// Results of 1 MiB, made and dropped over and over under the engine's collector pacing and heap policy
// (each test runs in a process of its own): the heap reuses the blocks that the collector frees, so a
// call costs no fresh pages, and the process does not grow with the number of calls. (Under
// AddressSanitizer the heap is its own, with a quarantine: outputs only.)
TEST(CryptoOutputs, LargeResultsReuseTheirMemory)
{
    lcmd_heap_policy();
    CryptoState st;
    lcmd_gc_pacing(st.L);
    std::string data = bytes_of(1 << 20), key = "0123456789abcdef";
    st.set("data", data);
    st.set("key", key);
    ASSERT_EQ(st.eval("z = C.zip(data, #data + 1024) ecb = C.encrypt(data, key) return #z > 0 and #ecb"),
              std::to_string(1 << 20));
    const std::string round = "local n = ... for i = 1, n do "
                              "assert(#C.encrypt(data, key) == #data) assert(#C.encrypt(data, key, 'cbc') == #data) "
                              "assert(C.decrypt(ecb, key) == data) assert(C.unzip(z, #data) == data) end return 'ok'";
    st.set("round", round);
    auto run = [&](int n) { return st.eval("return load(round)(" + std::to_string(n) + ")"); };
#ifndef __SANITIZE_ADDRESS__
    const int warm = 20, calls = 4 * 200;
#else
    // Outputs only: a few rounds show them, and every 1 MiB block a call frees waits in the sanitizer's
    // quarantine, which a loaded machine running other sanitized tests beside this one pays for.
    const int warm = 1, calls = 4 * 5;
#endif
    ASSERT_EQ(run(warm), "ok");
    long rss0 = vt::rss_kb(getpid()), f0 = minor_faults();
    ASSERT_EQ(run(calls / 4), "ok");
    long rss1 = vt::rss_kb(getpid()), faults = minor_faults() - f0;
#ifndef __SANITIZE_ADDRESS__
    // A result on fresh pages costs 256 faults per MiB; glibc's starting thresholds gave about 40 per call.
    EXPECT_LT(faults, calls) << faults << " faults in " << calls << " calls";
    EXPECT_LT(rss1 - rss0, 16 << 10) << "kB grown: " << rss0 << " -> " << rss1;
#else
    static_cast<void>(rss0);
    static_cast<void>(rss1);
    static_cast<void>(faults);
#endif
    EXPECT_EQ(vt::read_file(st.log), "");
}

}  // namespace
