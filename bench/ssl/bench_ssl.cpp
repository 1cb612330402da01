// TLS bulk receive: c.ssl's receive loop from Lua beside mbed TLS's own read loop, each over a fresh
// loopback TCP connection to `openssl s_server -WWW` serving the same file, verified against the same CA.
// Rounds alternate between the two; the figure is the median throughput of each.
//
// Then the cost of a wrap that finds its CA set unchanged (one status check per file) beside a wrap of a
// fresh state, which parses the set: the system's bundle file and its certificate directory.
#include <arpa/inet.h>
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_util.h"
#include "lcmd_core.h"
#include "lcmd_linit.h"
#include "lcmd_modules.h"
#include "test_support.h"

namespace {

using vb::clk;
// This is 32 MiB (33,554,432 bytes): the size of the served file and the least each side must
// receive.
const size_t kFileBytes = 32u << 20;
const char kRequest[] = "GET /bulk.bin HTTP/1.0\r\n\r\n";

// Returns system's status; any nonzero value, including a shell that could not run, counts as
// failure in main's chain of commands.
int sh(const std::string &cmd) { return system(cmd.c_str()); }

// The whole body after the HTTP header, read by mbed TLS's own loop; returns the bytes read.
size_t bare_receive(const std::string &ca, const char *port)
{
    mbedtls_net_context fd;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context ent;
    mbedtls_x509_crt cacert;
    mbedtls_net_init(&fd);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_entropy_init(&ent);
    mbedtls_x509_crt_init(&cacert);
    // total adds up every byte that mbedtls_ssl_read returns, the HTTP header included.
    size_t total = 0;
    static unsigned char buf[4096];
    // Each setup step runs only when the previous one returned 0; any failure skips the transfer,
    // and the returned 0 shows up in main as a short transfer.
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &ent, reinterpret_cast<const unsigned char *>("bench"), 5) ==
            0 &&
        mbedtls_x509_crt_parse_file(&cacert, ca.c_str()) == 0 &&
        mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) == 0) {
        // The minimum version 3.3 is TLS 1.2, so older protocol versions are refused.
        mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        // With verification required, the handshake fails unless the chain leads to cacert and the
        // certificate matches the name set below.
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&conf, &cacert, nullptr);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        if (mbedtls_ssl_setup(&ssl, &conf) == 0 && mbedtls_ssl_set_hostname(&ssl, "localhost") == 0 &&
            mbedtls_net_connect(&fd, "127.0.0.1", port, MBEDTLS_NET_PROTO_TCP) == 0) {
            mbedtls_ssl_set_bio(&ssl, &fd, mbedtls_net_send, mbedtls_net_recv, nullptr);
            if (mbedtls_ssl_handshake(&ssl) == 0 &&
                mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char *>(kRequest), strlen(kRequest)) > 0) {
                // Reading stops on 0 or on any negative code, which includes the peer's
                // close_notify, so the loop ends when the server closes.
                for (int n; (n = mbedtls_ssl_read(&ssl, buf, sizeof buf)) > 0;)
                    total += static_cast<size_t>(n);
            }
        }
    }
    // Each context was initialised before any step ran, so freeing all of them holds on every
    // path, whether it succeeded or not.
    mbedtls_net_free(&fd);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&ent);
    mbedtls_x509_crt_free(&cacert);
    return total;
}

// The same from Lua: a socket.core connection wrapped by c.ssl, the header lines, then 64 KiB counts
// until the server's close_notify.
const char kLua[] = R"(
local ssl, socket = require("c.ssl"), require("socket.core")
return function(port)
  local tcp = assert(socket.tcp4())
  assert(tcp:connect("127.0.0.1", port))
  local c = assert(ssl.wrap(tcp:getfd()))
  tcp:setfd(-1)
  c:settimeout(10)
  c:sni("localhost")
  assert(c:dohandshake())
  local total = 0
  c:send("GET /bulk.bin HTTP/1.0\r\n\r\n")
  repeat
    local line = assert(c:receive("*l"))
    total = total + #line + 2
  until line == ""
  while true do
    local d, err, part = c:receive(65536)
    if not d then total = total + #part break end
    total = total + #d
  end
  c:close()
  return total
end
)";

using vb::median;

// luaL_requiref leaves the module on the stack, and lua_setglobal pops it into the global ssl that
// the wrap loop in wrap_us refers to.
lua_State *ssl_state()
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "c.ssl", luaopen_ssl, 0);
    lua_setglobal(L, "ssl");
    return L;
}

// Microseconds per wrap and close of a descriptor-less connection, n times in L.
double wrap_us(lua_State *L, int n)
{
    // Wrapping -1 involves no socket, so the figure covers the wrap's own setup, including its CA
    // check, and the close.
    static const char loop[] = "local n = ... for _ = 1, n do local c = assert(ssl.wrap(-1)) c:close() end";
    if (luaL_loadstring(L, loop) != LUA_OK)
        abort();
    lua_pushinteger(L, n);
    auto t0 = clk::now();
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        exit(1);
    }
    // Compiling the loop happens before t0, so only the n wraps and closes are timed.
    return vb::since<std::micro>(t0) / n;
}

void bench_ca_check(const char *path)
{
    // The path is set before any state is made; it is either the bundle file or the certificate
    // directory.
    setenv("LSSL_CA_PATH", path, 1);
    lua_State *cached = ssl_state();
    // One wrap beforehand loads the CA set into cached, so each wrap timed afterwards finds it
    // unchanged.
    wrap_us(cached, 1);
    std::vector<double> hit, parse;
    for (int round = 0; round < 7; round++) {
        hit.push_back(wrap_us(cached, 200));
        // A new state per round gets a single wrap, so every parse figure is a first wrap that
        // reads the set.
        lua_State *fresh = ssl_state();
        parse.push_back(wrap_us(fresh, 1));
        lua_close(fresh);
    }
    lua_close(cached);
    printf("  %-36s unchanged %8.1f us/wrap, parsed %8.1f us/wrap\n", path, median(hit), median(parse));
}

}  // namespace

int main()
{
    lcmd_register_modules();
    printf("wrap with the CA set unchanged beside a wrap that parses it, median of 7 interleaved rounds\n");
    bench_ca_check("/etc/ssl/certs/ca-certificates.crt");
    bench_ca_check("/etc/ssl/certs");
    fflush(stdout);

    vt::TempDir tmp;  // removed on every way out
    const std::string &dir = tmp.path;
    std::string pki = "cd " + dir + " && openssl ";
    const char *ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    // Any step that fails stops the chain: a self-signed CA, a server key and request, a server
    // certificate signed by the CA with subjectAltName localhost (both clients check that name),
    // then the random file.
    if (sh(pki + "req -x509" + ec + "-keyout ca.key -out ca.crt -days 2 -subj /CN=bench-ca 2>/dev/null") ||
        sh(pki + "req" + ec + "-keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null") ||
        sh("cd " + dir +
           " && printf 'subjectAltName=DNS:localhost\\n' > san.ext && openssl x509 -req -in srv.csr "
           "-CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 -extfile san.ext 2>/dev/null") ||
        sh("head -c " + std::to_string(kFileBytes) + " /dev/urandom > " + dir + "/bulk.bin")) {
        fprintf(stderr, "cannot make the certificates (openssl in PATH?)\n");
        return 1;
    }
    // The port is picked before the fork, so the server and both clients use the same port.
    std::string port_text = std::to_string(vt::free_loopback_port());
    const char *port = port_text.c_str();
    pid_t srv = fork();
    if (srv == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execlp("openssl", "openssl", "s_server", "-accept", (std::string("127.0.0.1:") + port).c_str(), "-cert",
               "srv.crt", "-key", "srv.key", "-WWW", "-quiet", static_cast<char *>(nullptr));
        // Reached only if execlp fails; _exit leaves without running destructors, so the child
        // never removes the parent's temporary directory.
        _exit(127);
    }
    // The client side starts after half a second, the time allowed for the server to start
    // listening.
    usleep(500000);
    std::string ca = dir + "/ca.crt";
    // The Lua side finds the test CA through this variable, while bare_receive is given the same
    // file directly.
    setenv("LSSL_CA_PATH", ca.c_str(), 1);

    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    lcmd_luaclib_builtin(L);
    luaL_requiref(L, "c.ssl", luaopen_ssl, 0);
    // luaL_requiref leaves the module on the stack, and it is popped here; kLua loads c.ssl
    // through require.
    lua_pop(L, 1);
    if (luaL_dostring(L, kLua) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        return 1;
    }
    // luaL_dostring leaves the returned function on the stack, and luaL_ref pops it into the
    // registry.
    int fn = luaL_ref(L, LUA_REGISTRYINDEX);

    std::vector<double> lua_mbs, bare_mbs;
    for (int round = 0; round < 7; round++) {
        auto t0 = clk::now();
        size_t bare = bare_receive(ca, port);
        double s = vb::since(t0);
        // Throughput is bytes over seconds over 1e6: for example, 33,554,432 bytes in 0.2 s give
        // about 167.8 MB/s.
        bare_mbs.push_back(static_cast<double>(bare) / s / 1e6);

        lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
        lua_pushstring(L, port);
        t0 = clk::now();
        if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
            fprintf(stderr, "%s\n", lua_tostring(L, -1));
            return 1;
        }
        s = vb::since(t0);
        size_t got = static_cast<size_t>(lua_tointeger(L, -1));
        lua_pop(L, 1);
        lua_mbs.push_back(static_cast<double>(got) / s / 1e6);
        // The check runs after both sides have been timed; a transfer shorter than the file on
        // either side ends the program without figures.
        if (bare < kFileBytes || got < kFileBytes) {
            fprintf(stderr, "short transfer: bare %zu, lua %zu\n", bare, got);
            return 1;
        }
    }
    printf("TLS bulk receive of %zu MiB over loopback, median of 7 interleaved rounds\n", kFileBytes >> 20);
    printf("  c.ssl receive(65536) from Lua  %8.1f MB/s\n", median(lua_mbs));
    printf("  mbedtls_ssl_read loop in C     %8.1f MB/s\n", median(bare_mbs));
    lua_close(L);
    // s_server keeps running until it is killed, and waitpid reaps it.
    kill(srv, SIGKILL);
    waitpid(srv, nullptr, 0);
    return 0;
}
