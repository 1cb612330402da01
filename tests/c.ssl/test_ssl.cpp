// c.ssl against a real TLS server: `openssl s_server` on a loopback port chosen at run time, with a CA and
// certificates made by the `openssl` command line for this run. Each test starts a server, then runs the
// engine's unit-test role with the bundle ssl_net.lua on descriptor 3 connected to it (and LSSL_CA_PATH at
// the test CA), and checks the scenario's result line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// True once something listens on 127.0.0.1:port (a connection would use up one of s_server's accepts).
bool listening(int port)
{
    char local[32];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    std::istringstream lines(vt::read_file("/proc/net/tcp"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string sl, loc, rem, st;
        f >> sl >> loc >> rem >> st;
        if (loc == local && st == "0A")
            return true;
    }
    return false;
}

// `openssl args...` in dir; fails the test when it fails.
void openssl(const std::string &dir, std::vector<std::string> args)
{
    args.insert(args.begin(), "openssl");
    vt::RunOptions o;
    o.cwd = dir;
    vt::RunResult r = vt::run(args, o);
    ASSERT_EQ(0, r.status) << args[1] << ": " << r.err;
}

// The test PKI: a CA, a server certificate for localhost, one for another name, a self-signed one and an
// expired one, all on P-256 keys.
struct Pki {
    vt::TempDir dir;
    Pki()
    {
        const std::string ec = "ec_paramgen_curve:P-256";
        vt::write_file(dir / "localhost.ext", "subjectAltName=DNS:localhost\n");
        vt::write_file(dir / "other.ext", "subjectAltName=DNS:other.example\n");
        openssl(dir.path, {"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", "ca.key", "-out",
                           "ca.crt", "-days", "30", "-subj", "/CN=velnor test CA"});
        struct Leaf {
            const char *name, *cn, *ext, *days;
        } leaves[] = {{"good", "localhost", "localhost.ext", "30"},
                      {"other", "other.example", "other.ext", "30"},
                      {"expired", "localhost", "localhost.ext", "-1"}};
        for (const Leaf &l : leaves) {
            std::string n = l.name;
            openssl(dir.path, {"req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", n + ".key", "-out",
                               n + ".csr", "-subj", std::string("/CN=") + l.cn});
            openssl(dir.path, {"x509", "-req", "-in", n + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                               "-CAcreateserial", "-out", n + ".crt", "-days", l.days, "-extfile", l.ext});
        }
        openssl(dir.path,
                {"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", "self.key", "-out", "self.crt",
                 "-days", "30", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
    }
};

Pki *g_pki;

// `openssl s_server` on a free loopback port, its input a pipe the test writes, its output in a file.
struct Server {
    pid_t pid = -1;
    int in = -1;
    int port = 0;
    std::string out;

    Server(const std::string &cert, const std::string &input, std::vector<std::string> extra = {})
    {
        static int n;
        out = g_pki->dir / ("server" + std::to_string(++n) + ".out");
        for (int attempt = 0; attempt < 5 && pid < 0; attempt++)
            start(cert, input, extra);
    }
    ~Server()
    {
        if (in >= 0)
            close(in);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void start(const std::string &cert, const std::string &input, const std::vector<std::string> &extra)
    {
        port = vt::free_loopback_port();
        std::vector<std::string> args = {"openssl", "s_server",
                                         "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert",   g_pki->dir / (cert + ".crt"),
                                         "-key",    g_pki->dir / (cert + ".key"),
                                         "-quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        pid_t parent = getpid();
        pid_t child = fork();
        if (child == 0) {
            vt::end_with_parent(parent);
            dup2(p[0], 0);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(p[0]);
        in = p[1];
        // A port taken in between makes s_server end instead of listening.
        bool ended = false;
        vt::wait_for([&] { return listening(port) || (ended = waitpid(child, nullptr, WNOHANG) == child); },
                     std::chrono::seconds(10));
        if (!ended && listening(port)) {
            pid = child;
            if (!input.empty())
                (void)!write(in, input.data(), input.size());
            return;
        }
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        close(in);
        in = -1;
    }
};

vt::RunOptions quit_input()
{
    vt::RunOptions o;
    o.input = "Q\n";
    return o;
}

class SslTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_pki = new Pki(); }
    static void TearDownTestSuite()
    {
        delete g_pki;
        g_pki = nullptr;
    }

    vt::TempDir stage;
    void SetUp() override
    {
        vt::copy_stage(stage.path);
        vt::copy_file(std::string(VEL_TESTS_DIR) + "/c.ssl/ssl_net.lua", stage / "init.lua");
        ASSERT_EQ(0, symlink((stage / "velnor-dpi-inner").c_str(), (stage / "ut").c_str()));
    }

    // Runs `ut scenario port` with descriptor 3 connected to the port; returns the scenario's result.
    vt::Process start_scenario(const std::string &scenario, int port, const std::string &ca = "")
    {
        vt::RunOptions o;
        o.env["LSSL_CA_PATH"] = ca.empty() ? g_pki->dir / "ca.crt" : ca;
        return vt::spawn({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/$1 && exec \"$0\" \"$2\" \"$1\"", stage / "ut",
                          std::to_string(port), scenario},
                         o);
    }
    std::string result_of(vt::Process &p)
    {
        if (!p.wait(std::chrono::seconds(60)))
            return "engine did not end";
        std::string out = p.out();
        for (const char *report : {"Sanitizer", "runtime error"})
            if (p.err().find(report) != std::string::npos)
                return "sanitizer report: " + p.err();
        size_t at = out.find("RESULT|");
        if (at == std::string::npos)
            return "no result line; out: " + out + " err: " + p.err();
        return out.substr(at + 7, out.find('\n', at) - at - 7);
    }
    std::string scenario(const std::string &name, int port, const std::string &ca = "")
    {
        vt::Process p = start_scenario(name, port, ca);
        return result_of(p);
    }
};

const char kGoodInput[] = "hello\r\nwo\rrld\r\n0123456789ABCDEFGHIJpartial";

TEST_F(SslTest, VerifiedServerLinesCountsTimeoutAndSends)
{
    Server s("good", kGoodInput);
    ASSERT_GT(s.pid, 0);
    EXPECT_EQ("ok", scenario("good", s.port));
    // The 20000 bytes and the last byte arrived as plaintext.
    EXPECT_TRUE(
        vt::wait_for([&] { return vt::read_file(s.out).find(std::string(20000, 'z') + "c") != std::string::npos; },
                     std::chrono::seconds(5)));
}

TEST_F(SslTest, CaSetFromADirectory)
{
    vt::make_dirs(g_pki->dir / "cadir");
    vt::copy_file(g_pki->dir / "ca.crt", g_pki->dir / "cadir/ca.pem");
    vt::write_file(g_pki->dir / "cadir/notes.txt", "not a certificate\n");
    Server s("good", "");
    ASSERT_GT(s.pid, 0);
    EXPECT_EQ("ok", scenario("clearname", s.port, g_pki->dir / "cadir"));
}

TEST_F(SslTest, ChangedCaFileIsReadAgainWhileOlderConnectionsKeepTheirs)
{
    vt::copy_file(g_pki->dir / "ca.crt", stage / "ca.crt");
    Server s("good", "");
    ASSERT_GT(s.pid, 0);
    EXPECT_EQ("ok", scenario("reload", s.port, stage / "ca.crt"));
}

TEST_F(SslTest, CaDirectoryTrustFollowsItsFilesAndLinks)
{
    vt::make_dirs(stage / "cadir");
    vt::copy_file(g_pki->dir / "ca.crt", stage / "cadir/ca.pem");
    vt::copy_file(g_pki->dir / "ca.crt", stage / "good_ca.pem");
    vt::copy_file(g_pki->dir / "self.crt", stage / "other_ca.pem");
    Server s("good", "");
    ASSERT_GT(s.pid, 0);
    EXPECT_EQ("ok", scenario("withdraw", s.port, stage / "cadir"));
}

TEST_F(SslTest, NonBlockingDescriptorLoopsOnWantRead)
{
    // The server's data is given only once the handshake is done, so that the first reads have to wait.
    Server s("good", "");
    ASSERT_GT(s.pid, 0);
    vt::Process p = start_scenario("nonblocking", s.port);
    ASSERT_TRUE(vt::wait_for([&] { return vt::file_exists(stage / "handshaken"); }, std::chrono::seconds(10)));
    usleep(100000);
    ASSERT_EQ((ssize_t)strlen(kGoodInput), write(s.in, kGoodInput, strlen(kGoodInput)));
    EXPECT_EQ("ok", result_of(p));
}

TEST_F(SslTest, CertificateForAnotherNameFailsOnlyWithSni)
{
    Server s("other", "", {"-naccept", "2"});
    ASSERT_GT(s.pid, 0);
    EXPECT_EQ("ok", scenario("wrongname", s.port));
    Server s2("other", "");
    EXPECT_EQ("ok", scenario("clearname", s2.port));
}

TEST_F(SslTest, UntrustedOrExpiredCertificatesFail)
{
    for (const char *cert : {"self", "expired"}) {
        Server s(cert, "");
        ASSERT_GT(s.pid, 0);
        EXPECT_EQ("ok", scenario("untrusted", s.port)) << cert;
    }
    // A CA set of someone else: the good certificate does not verify either.
    Server s("good", "");
    EXPECT_EQ("ok", scenario("untrusted", s.port, g_pki->dir / "self.crt"));
}

TEST_F(SslTest, ServerOfferingOnlyTls10IsRefused)
{
    std::vector<std::string> old = {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"};
    {
        // The server does speak TLS 1.0 to a client that accepts it.
        Server s("good", "", old);
        ASSERT_GT(s.pid, 0);
        vt::RunResult r = vt::run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(s.port), "-tls1",
                                   "-cipher", "DEFAULT:@SECLEVEL=0", "-brief"},
                                  quit_input());
        ASSERT_NE(std::string::npos, (r.out + r.err).find("TLSv1\n")) << r.out << r.err;
    }
    Server s("good", "", old);
    EXPECT_EQ("ok", scenario("oldtls", s.port));
}

TEST_F(SslTest, PeerEndWithAndWithoutCloseNotify)
{
    {
        Server s("good", "ab");
        ASSERT_GT(s.pid, 0);
        vt::Process p = start_scenario("eof", s.port);
        ASSERT_TRUE(vt::wait_for([&] { return vt::file_exists(stage / "handshaken"); }, std::chrono::seconds(10)));
        kill(s.pid, SIGKILL);  // the kernel ends the TCP connection; no TLS alert
        EXPECT_EQ("ok", result_of(p));
    }
    // s_server reads its input and the connection in one loop, and after writing what it read it also
    // reads the connection if that was ready too: input given before the handshake could meet the client's
    // first message there, and leave s_server waiting for the client, which waits for the end. Given once
    // the handshake is done, the input is all that is ready: s_server sends the line, meets the end of its
    // input and closes with close_notify.
    Server s("good", "");
    ASSERT_GT(s.pid, 0);
    unlink((stage / "handshaken").c_str());  // the first scenario's
    vt::Process p = start_scenario("notify", s.port);
    ASSERT_TRUE(vt::wait_for([&] { return vt::file_exists(stage / "handshaken"); }, std::chrono::seconds(10)));
    ASSERT_EQ(4, write(s.in, "bye\n", 4));
    close(s.in);
    s.in = -1;
    EXPECT_EQ("ok", result_of(p));
}

TEST_F(SslTest, UnusableCaSetFailsWrapAndLeavesTheDescriptor)
{
    vt::write_file(g_pki->dir / "garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    vt::write_file(g_pki->dir / "empty.pem", "");
    vt::make_dirs(g_pki->dir / "nocerts");
    for (const std::string &ca :
         {g_pki->dir / "missing.pem", g_pki->dir / "garbage.pem", g_pki->dir / "empty.pem", g_pki->dir / "nocerts"}) {
        Server s("good", "");
        ASSERT_GT(s.pid, 0);
        EXPECT_EQ("ok", scenario("noca", s.port, ca)) << ca;
    }
}

}  // namespace
