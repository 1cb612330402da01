// c.crypto from Lua beside the bare mbed TLS and zlib calls on the same data, as throughput at 1 KiB,
// 1 MiB and 16 MiB: each figure is the median of turns taken in alternation (ours, raw, ours, ...), both
// sides doing the same number of operations per turn in the thread's CPU time, and the ratio is our
// throughput as a share of the raw call's; the 16 MiB rows add the spread of the pairs' ratios. Then the
// load time of a packed bundle beside the plain bundle of the same chunk.
//
// What each side includes:
// - c.crypto: a Lua loop calling the function, its argument checks, the key schedule (AES) or stream
//   set-up (zlib) of every call, the output written into the buffer of the result, the Lua string made
//   from it (lua_pushlstring copies: Lua 5.3 cannot create a string in place), and the collection of the
//   dead results under the engine's collector pacing and heap policy.
// - raw: the bare library call producing the same bytes into an output buffer that lives across calls,
//   as a C caller that consumes its output would keep one. AES key schedules are made once, before the
//   turns (a caller with a fixed key keeps them); ECB is the library's one-block call in a loop, as it
//   has no multi-block one. zlib's set-up is paid per call, as its one-shot calls (compress2, uncompress)
//   do it; gunzip inflates into a buffer already large enough for the content.
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>
#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "bundle_packer.h"
#include "lcmd_core.h"
#include "lcmd_linit.h"
#include "lcmd_modules.h"

namespace {

using vb::clk;

// Nanoseconds per operation of fn(n), which does n operations: n grows until a run lasts 5 ms, then the
// best of five runs sized for budget_s each (the machine is shared; the best run is the least disturbed).
double per_op(
    const std::function<void(long)> &fn, double budget_s = 0.015, const std::function<void()> &prepare = [] {})
{
    long n = 1;
    double s;
    for (;; n *= 4) {
        prepare();
        auto t0 = clk::now();
        fn(n);
        s = vb::since(t0);
        if (s >= 0.005 || n >= (1L << 26))
            break;
    }
    long m = std::max(1L, static_cast<long>(static_cast<double>(n) * budget_s / s));
    double best = 1e30;
    for (int run = 0; run < 5; run++) {
        prepare();
        auto t0 = clk::now();
        fn(m);
        best = std::min(best, vb::since(t0) * 1e9 / static_cast<double>(m));
    }
    return best;
}

// Operations per turn of fn(n) so that a turn of the raw call lasts about 20 ms (at least one).
long calibrate(const std::function<void(long)> &fn)
{
    long n = 1;
    for (;; n *= 2) {
        auto t0 = clk::now();
        fn(n);
        double s = vb::since(t0);
        if (s >= 0.02 || n >= (1L << 24))
            return std::max(1L, static_cast<long>(static_cast<double>(n) * 0.02 / std::max(s, 1e-9)));
    }
}

using vb::median;

// Only the rows whose name contains this text run (the first argument; all rows without one).
const char *g_only = "";

// CPU time of the calling thread: a turn that another process preempts on a shared machine is not
// charged for the wait, while the faults and zero-fills of fresh pages (the kernel's work for us) are.
double thread_cpu()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long minor_faults()
{
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

// ours and raw each do n operations; they run in alternating turns and the medians are compared.
void compare(const char *what, size_t size, const std::function<void(long)> &ours, const std::function<void(long)> &raw)
{
    if (!strstr(what, g_only))
        return;
    // Both sides are timed in their steady state. The calibration has warmed the raw side. Ours reaches
    // it once the collector recycles dead results: until then each result lands on pages the heap has
    // just grown by, and the collector starts only after about half the live heap of garbage (here a
    // handful of results), and the heap grows to the peak of live data and garbage in steps. Untimed
    // turns get it there: at least 8 calls, then more (160 at most) until 16 turns in a row take fewer
    // fresh pages than a quarter of a result's per call. A heap that keeps handing out fresh pages in
    // its steady state still shows in the timed turns.
    long n = calibrate(raw), page_quarter = static_cast<long>(size >> 14);
    for (long warm = 0, quiet = 0; warm < 160 && (warm < 8 || quiet < 16);) {
        long f0 = minor_faults();
        ours(n);
        warm += n;
        quiet = minor_faults() - f0 <= n * page_quarter ? quiet + 1 : 0;
    }
    std::vector<double> a, b, pair;
    long fresh = 0;
    for (int t = 0; t < 9; t++) {
        long f0 = minor_faults();
        double t0 = thread_cpu();
        ours(n);
        double t1 = thread_cpu();
        fresh = std::max(fresh, (minor_faults() - f0) / n);
        raw(n);
        double t2 = thread_cpu();
        a.push_back((t1 - t0) / static_cast<double>(n));
        b.push_back((t2 - t1) / static_cast<double>(n));
        pair.push_back(b.back() / a.back());
    }
    double ma = median(a), mb = median(b);
    printf("%-12s %9zu B   c.crypto %9.1f MB/s   raw %9.1f MB/s   throughput ratio %5.2f", what, size,
           static_cast<double>(size) / ma / 1e6, static_cast<double>(size) / mb / 1e6, mb / ma);
    // Where a result can land on fresh pages now and then, each pair's ratio and the worst turn's page
    // faults per call show it.
    if (size >= (8u << 20))
        printf("   pairs min %4.2f median %4.2f max %4.2f   faults/call max %ld",
               *std::min_element(pair.begin(), pair.end()), median(pair), *std::max_element(pair.begin(), pair.end()),
               fresh);
    printf("\n");
    fflush(stdout);
}

// The part of every c.crypto call that no library work is in: a result of n bytes reserved in a Lua
// buffer and made a string (Lua 5.3 copies it into the new string), with nothing written.
int result_string(lua_State *L)
{
    size_t n = static_cast<size_t>(luaL_checkinteger(L, 1));
    luaL_Buffer b;
    luaL_buffinitsize(L, &b, n);
    luaL_pushresultsize(&b, n);
    return 1;
}

struct LuaBench {
    lua_State *L;
    LuaBench()
    {
        // Paced as every state the engine runs scripts in: the stock pause lets large results pile up
        // and each new one lands on fresh pages.
        L = luaL_newstate();
        lcmd_gc_pacing(L);
        luaL_openlibs(L);
        luaL_requiref(L, "c.crypto", luaopen_crypto, 0);
        lua_setglobal(L, "C");
        lua_register(L, "result_string", result_string);
    }
    ~LuaBench() { lua_close(L); }
    void set(const char *name, const std::string &v)
    {
        lua_pushlstring(L, v.data(), v.size());
        lua_setglobal(L, name);
    }
    // body is a Lua expression run n times in one call; it must yield a value.
    std::function<void(long)> op(const std::string &body)
    {
        std::string code = "return function(n) local r for i = 1, n do r = " + body + " end return r end";
        if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
            fprintf(stderr, "%s\n", lua_tostring(L, -1));
            exit(1);
        }
        int ref = luaL_ref(L, LUA_REGISTRYINDEX);
        return [this, ref, body](long n) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
            lua_pushinteger(L, n);
            if (lua_pcall(L, 1, 1, 0) != LUA_OK || lua_isnil(L, -1)) {
                fprintf(stderr, "%s failed: %s\n", body.c_str(), lua_tostring(L, -1));
                exit(1);
            }
            lua_pop(L, 1);
        };
    }
};

void bench_size(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = static_cast<char>((i * 131 + i / 7) % 251);
    const std::string key = "0123456789abcdef", iv12 = "iv-of-12-byt", ivc = "20370415ACEDBDCA";
    std::string padded = data + std::string((16 - size % 16) % 16, '\0');
    std::vector<unsigned char> out(padded.size() + 64), tag(16);
    const unsigned char *in = reinterpret_cast<const unsigned char *>(data.data()),
                        *k = reinterpret_cast<const unsigned char *>(key.data());

    LuaBench lb;
    lb.set("data", data);
    lb.set("key", key);
    lb.set("iv", iv12);
    luaL_dostring(lb.L, "ecb = C.encrypt(data, key) cbc = C.encrypt(data, key, 'cbc') "
                        "gcm = C.gcm_encrypt(data, key, iv, '') z = C.zip(data, #data + 1024)");

    // The raw calls write into a buffer that lives across calls (see the top of the file).
    mbedtls_aes_context enc, dec;
    mbedtls_aes_init(&enc);
    mbedtls_aes_init(&dec);
    mbedtls_aes_setkey_enc(&enc, k, 128);
    mbedtls_aes_setkey_dec(&dec, k, 128);
    auto raw_ecb = [&](int mode, mbedtls_aes_context *ctx) {
        return [&, mode, ctx](long n) {
            for (long j = 0; j < n; j++)
                for (size_t off = 0; off < padded.size(); off += 16)
                    mbedtls_aes_crypt_ecb(ctx, mode, reinterpret_cast<const unsigned char *>(padded.data()) + off,
                                          out.data() + off);
        };
    };
    auto raw_cbc = [&](int mode, mbedtls_aes_context *ctx) {
        return [&, mode, ctx](long n) {
            for (long j = 0; j < n; j++) {
                unsigned char v[16];
                memcpy(v, ivc.data(), 16);
                mbedtls_aes_crypt_cbc(ctx, mode, padded.size(), v,
                                      reinterpret_cast<const unsigned char *>(padded.data()), out.data());
            }
        };
    };
    auto raw_gcm = [&](int mode) {
        return [&, mode](long n) {
            for (long j = 0; j < n; j++) {
                mbedtls_gcm_context g;
                mbedtls_gcm_init(&g);
                mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, k, 128);
                mbedtls_gcm_crypt_and_tag(&g, mode, size, reinterpret_cast<const unsigned char *>(iv12.data()), 12,
                                          nullptr, 0, in, out.data(), 16, tag.data());
                mbedtls_gcm_free(&g);
            }
        };
    };
    compare("ecb encrypt", size, lb.op("C.encrypt(data, key)"), raw_ecb(MBEDTLS_AES_ENCRYPT, &enc));
    compare("ecb decrypt", size, lb.op("C.decrypt(ecb, key)"), raw_ecb(MBEDTLS_AES_DECRYPT, &dec));
    compare("cbc encrypt", size, lb.op("C.encrypt(data, key, 'cbc')"), raw_cbc(MBEDTLS_AES_ENCRYPT, &enc));
    compare("cbc decrypt", size, lb.op("C.decrypt(cbc, key, 'cbc')"), raw_cbc(MBEDTLS_AES_DECRYPT, &dec));
    compare("gcm encrypt", size, lb.op("C.gcm_encrypt(data, key, iv, '')"), raw_gcm(MBEDTLS_GCM_ENCRYPT));
    compare("gcm decrypt", size, lb.op("C.gcm_decrypt(gcm, key, iv, '')"), raw_gcm(MBEDTLS_GCM_DECRYPT));
    // The floor of our side: making the result string, beside copying the same bytes into a buffer that
    // lives across calls. Its time per byte is what every row above pays on top of the library.
    compare("result str", size, lb.op("result_string(#data)"), [&](long n) {
        for (long j = 0; j < n; j++) {
            memcpy(out.data(), in, size);
            asm volatile("" : : "r"(out.data()) : "memory");
        }
    });
    mbedtls_aes_free(&enc);
    mbedtls_aes_free(&dec);

    std::vector<unsigned char> z(compressBound(size) + 64), back(size + 1);
    uLongf zlen = z.size();
    compress2(z.data(), &zlen, in, size, 9);
    compare("zip", size, lb.op("C.zip(data, #data + 1024)"), [&](long n) {
        for (long j = 0; j < n; j++) {
            uLongf l = z.size();
            compress2(z.data(), &l, in, size, 9);
        }
    });
    compare("unzip", size, lb.op("C.unzip(z, #data)"), [&](long n) {
        for (long j = 0; j < n; j++) {
            uLongf l = back.size();
            uncompress(back.data(), &l, z.data(), zlen);
        }
    });
    // gzip of the same data; gunzip without a size grows its own buffer, the raw call inflates into one
    // that is already large enough.
    std::string gz(compressBound(size) + 64, '\0');
    {
        z_stream zs = {};
        deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        zs.next_in = const_cast<Bytef *>(in);
        zs.avail_in = static_cast<uInt>(size);
        zs.next_out = reinterpret_cast<Bytef *>(gz.data());
        zs.avail_out = static_cast<uInt>(gz.size());
        deflate(&zs, Z_FINISH);
        gz.resize(zs.total_out);
        deflateEnd(&zs);
    }
    lb.set("gz", gz);
    compare("gunzip", size, lb.op("C.gunzip(gz)"), [&](long n) {
        for (long j = 0; j < n; j++) {
            z_stream zs = {};
            inflateInit2(&zs, 31);
            zs.next_in = reinterpret_cast<Bytef *>(gz.data());
            zs.avail_in = static_cast<uInt>(gz.size());
            zs.next_out = back.data();
            zs.avail_out = static_cast<uInt>(back.size());
            inflate(&zs, Z_FINISH);
            inflateEnd(&zs);
        }
    });

    unsigned char md[64];
    const mbedtls_md_info_t *sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    compare("md5", size, lb.op("C.md5(data)"), [&](long n) {
        for (long j = 0; j < n; j++)
            mbedtls_md5_ret(in, size, md);
    });
    compare("sha1", size, lb.op("C.sha1(data)"), [&](long n) {
        for (long j = 0; j < n; j++)
            mbedtls_sha1_ret(in, size, md);
    });
    compare("hmac sha256", size, lb.op("C.hmac('SHA256', data, key)"), [&](long n) {
        for (long j = 0; j < n; j++)
            mbedtls_md_hmac(sha256, k, key.size(), in, size, md);
    });
}

// A chunk of about 200 KiB of Lua source that defines the entry functions.
std::string big_chunk()
{
    std::string s = "function lcmd_init() end\nfunction lcmd_runmsg() end\nlocal t = {}\n";
    for (int i = 0; i < 4000; i++)
        s += "t[" + std::to_string(i) + "] = function(a, b) return a * " + std::to_string(i) + " + b, 'text " +
             std::to_string(i) + "' end\n";
    return s;
}

double load_time(const std::string &dir)
{
    return per_op(
        [&](long n) {
            for (long j = 0; j < n; j++) {
                lua_State *L = lcmd_start_L(dir.c_str(), 1);
                if (!L) {
                    fprintf(stderr, "load from %s failed\n", dir.c_str());
                    exit(1);
                }
                lua_close(L);
            }
        },
        0.1);
}

void bench_bundle()
{
    namespace fs = std::filesystem;
    std::string base = fs::temp_directory_path() / ("bench_crypto." + std::to_string(getpid()));
    std::string plain = base + "/plain", packed = base + "/packed";
    fs::create_directories(plain);
    fs::create_directories(packed);
    std::string chunk = big_chunk();
    FILE *f = fopen((plain + "/init.lua").c_str(), "wb");
    fwrite(chunk.data(), 1, chunk.size(), f);
    fclose(f);
    std::string bundle = vt::pack_bundle(chunk);
    f = fopen((packed + "/init.bin").c_str(), "wb");
    fwrite(bundle.data(), 1, bundle.size(), f);
    fclose(f);
    double p = load_time(plain), b = load_time(packed);
    printf("bundle load    %8zu B  packed %10.0f ns  plain %10.0f ns  ratio %5.2f  (%zu B packed)\n", chunk.size(), b,
           p, b / p, bundle.size());
    fflush(stdout);
    fs::remove_all(base);
}

}  // namespace

// bench_crypto [row [size]]: only the rows whose name contains row, at one size in bytes when given
// (and then no bundle load).
int main(int argc, char **argv)
{
    lcmd_register_modules();
    lcmd_heap_policy();  // as the engine's roles that run scripts set it
    if (argc > 1)
        g_only = argv[1];
    if (argc > 2) {
        bench_size(strtoul(argv[2], nullptr, 10));
        return 0;
    }
    for (size_t size : {static_cast<size_t>(1) << 10, static_cast<size_t>(1) << 20, static_cast<size_t>(16) << 20})
        bench_size(size);
    if (argc == 1)
        bench_bundle();
    return 0;
}
