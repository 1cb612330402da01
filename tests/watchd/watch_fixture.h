// A watch daemon (short-timer build) in a temporary directory, supervising copies of
// wd_prog under names that no other test or program uses.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace wt {

inline std::string unique_name()
{
    static std::random_device rd;
    char buf[16];
    snprintf(buf, sizeof(buf), "wd%07x", (unsigned)(rd() & 0xfffffff));
    return buf;
}

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

struct Watch {
    vt::TempDir d;
    std::vector<std::string> names;
    std::optional<vt::Process> daemon;

    // daemon_bin: a short-timer build of the daemon under the test-bin directory.
    explicit Watch(int programs = 1, const std::string &daemon_bin = "watchd/ostreld")
    {
        vt::copy_file(vt::test_bin(daemon_bin), d / "ostreld");
        vt::make_dirs(d / "tmp");
        vt::make_dirs(d / "data");
        // Programs run from data/ only when nobody else may write it, whatever our umask.
        chmod((d / "data").c_str(), 0755);
        for (int i = 0; i < programs; i++) {
            names.push_back(unique_name());
            vt::copy_file(vt::test_bin("watchd/wd_prog"), d / names.back());
        }
    }
    ~Watch()
    {
        if (daemon) {
            daemon->kill_now(SIGKILL);
            daemon->wait(std::chrono::seconds(5));
        }
        for (auto &n : names)
            vt::run({"killall", "-9", "--", n});
    }
    const std::string &name(int i = 0) const { return names[i]; }
    void plan(int i, const std::string &text) { vt::write_file(d / (names[i] + ".plan"), text); }
    void config(const std::string &json) { vt::write_file(d / "config", json); }
    // One entry per program; alive checks for those listed in excheck.
    void config_all(const std::vector<bool> &excheck = {})
    {
        std::string json = R"({"__watch":{"processes":[)";
        for (size_t i = 0; i < names.size(); i++) {
            json += (i ? "," : "") + std::string(R"({"base":")") + names[i] + "\"";
            if (i < excheck.size() && excheck[i])
                json += R"(,"excheck":true)";
            json += "}";
        }
        config(json + "]}}");
    }
    void start(const std::vector<std::string> &args = {}, const std::map<std::string, std::string> &env = {})
    {
        std::vector<std::string> argv{d / "ostreld"};
        argv.insert(argv.end(), args.begin(), args.end());
        vt::RunOptions opt;
        opt.cwd = "/";
        opt.env = env;
        daemon.emplace(vt::spawn(argv, opt));
    }
    // SIGKILLs the daemon (its programs get their parent-death signal) and waits for its end.
    void kill_daemon()
    {
        daemon->kill_now(SIGKILL);
        daemon->wait(std::chrono::seconds(5));
        for (auto &n : names)
            vt::run({"killall", "-9", "--", n});
    }
    std::vector<std::string> starts(int i = 0) const { return lines_of(vt::read_file(d / (names[i] + ".log"))); }
    bool wait_starts(size_t n, int i = 0, int seconds = 15) const
    {
        return vt::wait_for([&] { return starts(i).size() >= n; }, std::chrono::seconds(seconds));
    }
    pid_t pid_of(int i = 0) const { return (pid_t)atoi(vt::read_file(d / (names[i] + ".pid")).c_str()); }
    std::string runfile() const { return vt::read_file(d / "tmp/ostreld.run"); }
    std::string bootchk() const { return vt::read_file(d / "data/.bootchk"); }
    bool wait_out(const std::string &text, int seconds = 15) const
    {
        return vt::wait_for([&] { return daemon->out().find(text) != std::string::npos; },
                            std::chrono::seconds(seconds));
    }
};

}  // namespace wt
