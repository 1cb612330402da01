// Worker threads in the running engine: a test bundle's main loop starts workers, exchanges queue
// messages with them, serves their configuration fetch over tmp/.__scli and records its checks in
// rec.txt; each scenario is one engine run.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct Outcome {
    std::map<std::string, std::string> rec;  // check -> "ok" or "FAIL|detail"
    vt::RunResult run;
};

// wrap: a command the engine runs under (a network namespace of its own).
Outcome run_scenario(const std::string &name, const std::vector<std::string> &wrap = {},
                     const std::map<std::string, std::string> &env = {})
{
    Outcome o;
    // The engine inherits our signal mask (ctest may start us with SIGINT blocked): it starts unblocked, so
    // the test sees which threads block it themselves.
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &sigint, nullptr);
    vt::Stage st;
    vt::copy_file(std::string(VEL_TESTS_DIR) + "/c.thread/worker_bundle.lua", st / "init.lua");
    vt::copy_support_lua(st.d.path);
    vt::copy_file(WORKER_PB_FILE, st / "shop.pb");
    vt::RunOptions opt;
    opt.env = env;
    opt.env["WORKER_CASE"] = name;
    opt.env["LSSL_CA_PATH"] = st / "ca.crt";
    opt.timeout = std::chrono::milliseconds(150000);
    std::vector<std::string> argv = wrap;
    argv.push_back(st.exe());
    argv.push_back("-d");
    o.run = vt::run(argv, opt);
    o.rec = vt::read_records(st.d.path);
    return o;
}

// Every recorded check holds, the scenario finished, and the named checks were made.
void expect_checks(const Outcome &o, const std::vector<std::string> &names)
{
    ASSERT_FALSE(o.run.timed_out) << o.run.out;
    EXPECT_EQ(0, o.run.status) << o.run.out << o.run.err;
    EXPECT_EQ(1u, o.rec.count("done")) << "the scenario did not finish:\n" << o.run.out << o.run.err;
    for (const auto &[check, outcome] : o.rec)
        EXPECT_EQ("ok", outcome) << check;
    for (const std::string &n : names)
        EXPECT_EQ(1u, o.rec.count(n)) << "not checked: " << n;
}

TEST(Workers, ReceiveLogSettingsAndMasterConfiguration)
{
    Outcome o = run_scenario("exchange");
    expect_checks(o, {"with_file_setlog", "with_file_conf", "stdout_setlog", "stdout_conf", "with_file_self_is_run_id",
                      "stdout_alive_outside", "stdout_not_alive_after", "stdout_sees_loop_thread_alive",
                      "stdout_blocks_sigint", "loop_thread_blocks_sigint", "main_thread_takes_sigint",
                      "failing_worker_ends", "bad_conf_message_ran", "quoted_setlog_failure_logged",
                      "quoted_worker_went_on", "queue_left_empty"});
    EXPECT_NE(std::string::npos, o.run.out.find("][fatal][run_thread]: pcall lcmd_runmsg failed :")) << o.run.out;
    EXPECT_NE(std::string::npos, o.run.out.find("job failed on purpose"));
    EXPECT_NE(std::string::npos, o.run.out.find("][fatal][thread_sync_conf]: pcall lcmd_runmsg failed :")) << o.run.out;
    EXPECT_EQ(std::string::npos, o.run.out.find("failed load lua thread"));
}

TEST(Workers, StartedBeforeTheMainLoopRunWithoutConfiguration)
{
    Outcome o = run_scenario("early");
    expect_checks(o, {"early_worker_reports", "early_worker_has_no_conf", "early_worker_setlog",
                      "early_worker_sees_main_thread_alive"});
    // a refused fetch adds no line of its own
    EXPECT_EQ(std::string::npos, o.run.out.find("pcall runmsg failed")) << o.run.out;
}

TEST(Workers, CancelledWorkersCloseTheirStateAndLogNothing)
{
    Outcome o = run_scenario("cancel");
    expect_checks(o, {"busy_started", "busy_alive", "busy_alive_id_last", "busy_not_cancelled_as_first",
                      "busy_cancelled", "busy_state_closed", "loop_thread_alive", "early_cancels_end",
                      "slow_chunk_cancelled", "slow_chunk_state_closed", "finaliser_started",
                      "finaliser_worker_cancelled", "finaliser_ran_to_its_end"});
    EXPECT_EQ(std::string::npos, o.run.out.find("pcall")) << o.run.out;
    EXPECT_EQ(std::string::npos, o.run.out.find("failed load lua thread")) << o.run.out;
}

TEST(Workers, HundredsOfWorkersLoseNoMessage)
{
    Outcome o = run_scenario("load");
    expect_checks(o, {"round1_all_echoed_in_order", "round2_all_echoed_in_order", "round2_conf_fetched",
                      "round2_workers_ended", "round2_queue_empty", "descriptors_flat"});
}

TEST(Workers, RawWaitsKeepTheObjectsTimeouts)
{
    Outcome o = run_scenario("timed");
    expect_checks(o, {"timed_accept", "timed_udp", "timed_unix"});
}

const std::string kInNetns = std::string(VEL_TESTS_DIR) + "/support/in_netns.sh";

TEST(Workers, CancelTakesEffectWithinATenthOfASecondInEveryWait)
{
    std::map<std::string, std::string> env;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Closing an instrumented state alone takes tens of milliseconds.
    env["PROMPT_LIMIT"] = "0.3";
#endif
    Outcome o = run_scenario("prompt", {kInNetns}, env);
    expect_checks(o,
                  {"prompt_busy", "prompt_coroutine", "prompt_chunk_coroutine", "prompt_poll", "prompt_sleep",
                   "prompt_select", "prompt_accept", "prompt_receive", "prompt_udp_receive", "prompt_udp_receivefrom",
                   "prompt_unix_receivefrom", "prompt_unix_accept", "prompt_ssl_handshake", "prompt_pcap_next"});
}

// One malloc arena: the figure then shows what the workers lost, not how many arenas their threads spread over.
// The sanitizer's allocator gives freed memory back only after a quarantine of its own: none here.
TEST(Workers, CancelledAtRandomMomentsTheyLeaveNothingBehind)
{
    std::map<std::string, std::string> env = {{"GLIBC_TUNABLES", "glibc.malloc.arena_max=1"}};
#if defined(__SANITIZE_ADDRESS__)
    const char *asan = getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    // Its per-thread caches still vary by some 10 %; LeakSanitizer's report at exit (a failed status) shows
    // what is lost.
    env["STRESS_RSS_LIMIT"] = "1.25";
#elif defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's allocator keeps per-thread caches as well (and finds no leaks: the other build does).
    env["STRESS_RSS_LIMIT"] = "1.25";
#endif
    Outcome o = run_scenario("stress", {kInNetns}, env);
    expect_checks(o, {"stress_workers_ended", "stress_descriptors", "stress_threads", "stress_rss"});
    size_t figures = o.run.out.find("stress:");
    if (figures != std::string::npos)
        std::cout << o.run.out.substr(figures, o.run.out.find('\n', figures) - figures + 1);
}

}  // namespace
