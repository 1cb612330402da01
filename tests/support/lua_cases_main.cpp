// The C++ side of the module case runner: asks a case file for its cases through the engine's unit-test
// role, registers one GoogleTest test per case, and runs each case alone in a fresh copy of the stage,
// checking its outcome, the log lines it must write and that it writes no other warn/error/fatal line.
//
// Options, one a line in the file named like the program with ".conf" added (written by vel_lua_cases, since
// test discovery passes no arguments), or on the command line: --lua-bundle=FILE, --lua-file=FILE (copied
// beside the bundle), --lua-env=K=V, --lua-arg=ARG (engine option before "run <name>"), --lua-wrap=WORD
// (command prefix).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct suite_t {
    std::string bundle;
    std::vector<std::string> files, args, wrap;
    std::map<std::string, std::string> env;
};

suite_t g_suite;

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool starts_with(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

bool is_log_line(const std::string &line)
{
    for (const char *level : {"][fatal][", "][error][", "][warn]["})
        if (line.find(level) != std::string::npos)
            return true;
    return false;
}

// Runs the bundle's unit-test entry with words in a fresh stage copy.
vt::RunResult run_bundle(const std::vector<std::string> &words)
{
    vt::Stage st;
    vt::copy_support_lua(st.d.path);
    vt::copy_file(g_suite.bundle, st / "init.lua");
    for (const std::string &f : g_suite.files)
        vt::copy_file(f, st / std::filesystem::path(f).filename().string());
    std::vector<std::string> argv = g_suite.wrap;
    argv.push_back(st.role("ut"));
    argv.insert(argv.end(), g_suite.args.begin(), g_suite.args.end());
    argv.insert(argv.end(), words.begin(), words.end());
    vt::RunOptions opt;
    opt.cwd = st.d.path;
    opt.env = g_suite.env;
    opt.timeout = std::chrono::milliseconds(60000);
    return vt::run(argv, opt);
}

class LuaCase : public testing::Test {
public:
    explicit LuaCase(std::string name) : name_(std::move(name)) {}
    void TestBody() override;

private:
    std::string name_;
};

void LuaCase::TestBody()
{
    vt::RunResult r = run_bundle({"run", name_});
    ASSERT_FALSE(r.timed_out) << r.out;
    ASSERT_EQ(0, r.signal) << r.out << r.err;
    std::vector<std::string> logs, outs, logged, output;
    bool anylog = false, begun = false;
    std::string result;
    for (const std::string &line : lines_of(r.out)) {
        if (starts_with(line, "@@log "))
            logs.push_back(line.substr(6));
        else if (starts_with(line, "@@out "))
            outs.push_back(line.substr(6));
        else if (line == "@@anylog")
            anylog = true;
        else if (line == "@@begin")
            begun = true;
        else if (starts_with(line, "@@result "))
            result = line.substr(9);
        else if (begun && result.empty()) {
            output.push_back(line);
            if (is_log_line(line))
                logged.push_back(line);
        }
    }
    ASSERT_TRUE(begun) << "the case did not start:\n" << r.out << r.err;
    EXPECT_EQ("ok", result) << r.out << r.err;
    // A sanitizer's report at exit (a leak, say) shows only in the status and on standard error.
    EXPECT_EQ(0, r.status) << r.err;
    for (const std::string &want : logs) {
        bool found = false;
        for (const std::string &line : output)
            found = found || line.find(want) != std::string::npos;
        EXPECT_TRUE(found) << "expected a log line with: " << want << "\n" << r.out;
    }
    for (const std::string &want : outs) {
        bool found = false;
        for (const std::string &line : output)
            found = found || line.find(want) != std::string::npos;
        EXPECT_TRUE(found) << "expected output: " << want << "\n" << r.out;
    }
    if (anylog)
        return;
    for (const std::string &line : logged) {
        bool allowed = false;
        for (const std::string &want : logs)
            allowed = allowed || line.find(want) != std::string::npos;
        EXPECT_TRUE(allowed) << "unexpected log line: " << line;
    }
}

bool take(const std::string &arg, const char *opt, std::string &value)
{
    std::string prefix = std::string(opt) + "=";
    if (!starts_with(arg, prefix))
        return false;
    value = arg.substr(prefix.size());
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::vector<std::string> opts;
    std::error_code ec;
    std::string conf = std::filesystem::read_symlink("/proc/self/exe", ec).string() + ".conf";
    if (vt::file_exists(conf))
        opts = lines_of(vt::read_file(conf));
    opts.insert(opts.end(), argv + 1, argv + argc);
    for (const std::string &a : opts) {
        std::string v;
        if (a.empty())
            continue;
        if (take(a, "--lua-bundle", v))
            g_suite.bundle = v;
        else if (take(a, "--lua-file", v))
            g_suite.files.push_back(v);
        else if (take(a, "--lua-arg", v))
            g_suite.args.push_back(v);
        else if (take(a, "--lua-wrap", v))
            g_suite.wrap.push_back(v);
        else if (take(a, "--lua-env", v) && v.find('=') != std::string::npos)
            g_suite.env[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
        else {
            fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (g_suite.bundle.empty()) {
        fprintf(stderr, "--lua-bundle=FILE is required\n");
        return 2;
    }
    std::string suite = std::filesystem::path(g_suite.bundle).stem().string();
    vt::RunResult listed = run_bundle({"list"});
    int cases = 0;
    for (const std::string &line : lines_of(listed.out)) {
        if (!starts_with(line, "@@case "))
            continue;
        std::string name = line.substr(7);
        testing::RegisterTest(suite.c_str(), name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                              [name]() -> testing::Test * { return new LuaCase(name); });
        cases++;
    }
    if (cases == 0) {
        fprintf(stderr, "%s lists no case:\n%s%s\n", g_suite.bundle.c_str(), listed.out.c_str(), listed.err.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
