// The example bundle served by the real engine, reached by the real CLI_client and by the client.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "app_cjson.h"
#include "lcmd_client.h"
#include "lcmd_frame.h"
#include "test_support.h"

using vt::TempDir;

namespace {

struct Json {
    cJSON *j;
    explicit Json(const std::string &s) : j(cJSON_Parse(s.c_str())) {}
    ~Json() { cJSON_Delete(j); }
    cJSON *at(const char *a, const char *b = nullptr) const
    {
        cJSON *x = cJSON_GetObjectItemCaseSensitive(j, a);
        return b ? cJSON_GetObjectItemCaseSensitive(x, b) : x;
    }
};

// A stage copy running the example bundle; engine is the program to run (stage or short-timer build).
struct BundleStage : vt::Stage {
    std::optional<vt::Process> engine;
    std::string sock = d / "tmp/.__scli";
    explicit BundleStage(const std::string &program = "") : vt::Stage(program)
    {
        bundle(vt::read_file(std::string(VEL_SOURCE_DIR) + "/examples/init.lua"));
    }
    void start(std::vector<std::string> opts = {}) { engine.emplace(vt::Stage::start(std::move(opts))); }
    bool serving()
    {
        return vt::wait_for(
            [&] {
                return cli({"sys", "collect_memory"}).out.find("\"ret\"") != std::string::npos;
            },
            std::chrono::seconds(10));
    }
    vt::RunResult cli(const std::vector<std::string> &words) { return run_as("CLI_client", words); }
};

// A socket file left by an earlier run, with nobody behind it.
void stale_socket(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(s, (struct sockaddr *)&addr, sizeof(addr)), 0);
    close(s);
}

TEST(ExampleBundle, ServesTheSocketOwnerOnly)
{
    BundleStage st;
    st.start();
    ASSERT_TRUE(st.serving()) << st.engine->out() << st.engine->err();

    vt::RunResult r = st.cli({"sys", "collect_memory"});
    EXPECT_EQ(r.status, 0);
    Json mem(r.out);
    EXPECT_EQ(cJSON_GetNumberValue(mem.at("ret")), 0);
    EXPECT_TRUE(cJSON_IsNumber(mem.at("data", "memory_kb"))) << r.out;

    Json help(st.cli({"help"}).out);
    EXPECT_TRUE(cJSON_IsArray(help.at("data", "sys")));
    Json one(st.cli({"help", "sys", "get_info"}).out);
    EXPECT_TRUE(cJSON_IsString(one.at("data", "help")));

    // Start-up's load message is the engine's own; over the socket it is refused.
    Json load(st.cli({R"j({"subtype":"sys","action":"load","string":"os.exit(3)"})j"}).out);
    EXPECT_EQ(cJSON_GetNumberValue(load.at("ret")), -1);
    Json bad(st.cli({"{not json"}).out);
    EXPECT_EQ(cJSON_GetNumberValue(bad.at("ret")), -1);

    // Requests that the loop must survive: nesting deeper than the decoder takes, an announced length it refuses.
    std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    Json nested(st.cli({deep}).out);
    EXPECT_EQ(cJSON_GetNumberValue(nested.at("ret")), -1);
    {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, st.sock.c_str());
        ASSERT_EQ(connect(s, (struct sockaddr *)&addr, sizeof(addr)), 0);
        uint32_t word = 0x7fffffff;
        ASSERT_EQ(lcmd_send_all(s, &word, sizeof(word), nullptr, nullptr), LCMD_IO_DONE);
        std::string reply;
        ASSERT_EQ(lcmd_frame_recv(s, reply, nullptr, nullptr), LCMD_IO_DONE);
        close(s);
        Json refused(reply);
        EXPECT_EQ(cJSON_GetNumberValue(refused.at("ret")), -1) << reply;
    }

    std::string tmp = st.d / "tmp";
    char w[] = "{\"subtype\":\"sys\",\"action\":\"get_info\"}";
    char *argv[] = {w, nullptr};
    char *res = nullptr, *err = nullptr;
    ASSERT_EQ(lcmd_client(tmp.c_str(), 1, argv, &res, &err), 0) << (err ? err : "");
    Json info(res);
    free(res);
    EXPECT_STREQ(cJSON_GetStringValue(info.at("data", "tmp_dir")), tmp.c_str());

    struct stat sb;
    ASSERT_EQ(lstat(st.sock.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISSOCK(sb.st_mode));
    // Only the owner may connect: a Unix socket is reached by those who may write it.
    EXPECT_EQ(sb.st_mode & 0600, 0600u);
    EXPECT_EQ(sb.st_mode & 0022, 0u);
    EXPECT_FALSE(vt::file_exists(st.d / "tmp/.__scli.d"));
    EXPECT_FALSE(st.engine->wait(std::chrono::milliseconds(0)));
}

TEST(ExampleBundle, ReplacesAStaleSocket)
{
    BundleStage st;
    // What an engine killed while binding leaves: the socket, and the private directory with its staging socket.
    stale_socket(st.sock);
    ASSERT_EQ(mkdir((st.d / "tmp/.__scli.d").c_str(), 0700), 0);
    stale_socket(st.d / "tmp/.__scli.d/s");
    st.start();
    EXPECT_TRUE(st.serving()) << st.engine->out() << st.engine->err();
}

TEST(ExampleBundle, UnitTestRole)
{
    BundleStage st;
    vt::RunResult r = st.run_as("ut", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("all passed"), std::string::npos) << r.out << r.err;
}

// The short-timer engine probes every second: the example bundle must keep answering.
TEST(ExampleBundle, KeepsTheHealthCheckHappy)
{
    BundleStage st(vt::test_bin("short/velnor-dpi-inner"));
    st.start({"-d", "-A", "alive"});
    ASSERT_TRUE(st.serving()) << st.engine->out();
    EXPECT_FALSE(st.engine->wait(std::chrono::seconds(6)));
    EXPECT_TRUE(vt::file_exists(st.d / "alive"));
    EXPECT_EQ(st.engine->out().find("lua engine block"), std::string::npos) << st.engine->out();
}

}  // namespace
