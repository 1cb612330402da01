// c.crypto through the engine: a test bundle runs its cases in the unit-test role and records each
// outcome; every case's log lines are checked against what it must log, and nothing else may be logged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Cases that log, with the line's function field and text; every other case must log nothing.
const std::map<std::string, std::string> kLogged = {
    {"md5_two_args", "[lcrypto_md5]: wrong format"},
    {"md5_table", "[lcrypto_md5]: wrong format"},
    {"md5sum_no_arg", "[lcrypto_md5sum]: wrong format"},
    {"sha1_nil", "[lcrypto_sha1]: wrong format"},
    {"hmac_two_args", "[lcrypto_hmac]: wrong format"},
    {"hkdf_extract_four_args", "[lcrypto_hkdf_extract]: wrong format"},
    {"hkdf_expand_zero", "[lcrypto_hkdf_expand]: wrong value"},
    {"hkdf_negative", "[lcrypto_hkdf]: wrong value"},
    {"hkdf_float_len", "[lcrypto_hkdf_expand]: wrong format"},
    {"hkdf_string_len", "[lcrypto_hkdf]: wrong format"},
    {"hkdf_wide_len", "[lcrypto_hkdf_expand]: wrong format"},
    {"decrypt_wrong_len", "[lcrypto_decrypt]: wrong len(20) for decrypt"},
    {"encrypt_mode_upper", "[lcrypto_encrypt]: failed to encrypt"},
    {"encrypt_mode_number", "[lcrypto_encrypt]: failed to encrypt"},
    {"decrypt_mode_bad", "[lcrypto_decrypt]: failed to decrypt"},
    {"encrypt_one_arg", "[lcrypto_encrypt]: wrong format"},
    {"decrypt_table_key", "[lcrypto_decrypt]: wrong format"},
    {"gcm_three_args", "[gcm_crypt]: wrong format"},
    {"gcm_decrypt_nil", "[gcm_crypt]: wrong format"},
    {"zip_negative", "[lcrypto_zip]: OOM"},
    {"zip_float", "[lcrypto_zip]: wrong format"},
    {"unzip_over_bound", "[lcrypto_unzip]: failed to unzip"},
    {"unzip_empty_content", "[lcrypto_unzip]: failed to unzip"},
    {"unzip_trailing", "[lcrypto_unzip]: failed to unzip"},
    {"unzip_wide_len", "[lcrypto_unzip]: wrong format"},
    {"gunzip_over_bound", "[lcrypto_gunzip]: failed to unzip"},
    {"gunzip_bad_len", "[lcrypto_gunzip]: wrong format"},
    {"gunzip_not_gzip", "[lcrypto_gunzip]: failed to unzip"},
};

// Splits text on newlines with getline, so a trailing newline adds no empty last element, while
// "a\n\nb" yields three lines with an empty one in the middle.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A line counts as a log line only when it carries the bracketed fatal, error or warn tag, so the
// info lines that -d turns on and plain printed text are not counted; e.g. "x][warn][f]: y"
// counts.
bool is_log_line(const std::string &line)
{
    for (const char *level : {"][fatal][", "][error][", "][warn]["})
        if (line.find(level) != std::string::npos)
            return true;
    return false;
}

// Holds one engine run split per case: outcome and order come from the record file, and output
// comes from stdout grouped under the "== " markers.
struct CaseRun {
    std::map<std::string, std::string> outcome;              // case -> "ok" or the failure
    std::map<std::string, std::vector<std::string>> output;  // case -> its stdout lines
    // Case names in record-file order; the test walks this list, so a case that wrote no record
    // line is only caught through the kLogged check further down.
    std::vector<std::string> order;
    std::vector<std::string> markers;                        // cases as the bundle announced them
    vt::RunResult run;
};

// Stages a fresh directory with the crypto case bundle as init.lua, runs it through a symlink
// named ut, then parses rec.txt and stdout into a CaseRun.
CaseRun run_cases()
{
    CaseRun r;
    vt::TempDir d;
    vt::copy_stage(d.path);
    vt::copy_file(std::string(VEL_TESTS_DIR) + "/crypto/bundles/crypto_cases.lua", d / "init.lua");
    // EXPECT rather than ASSERT lets the run go ahead, so a failed link shows up in the later
    // checks as well.
    EXPECT_EQ(0, symlink((d / "velnor-dpi-inner").c_str(), (d / "ut").c_str()));
    r.run = vt::run({d / "ut", "-d"});  // -d raises the log level to info
    for (const std::string &line : lines_of(vt::read_file(d / "rec.txt"))) {
        size_t bar = line.find('|');
        std::string name = line.substr(0, bar);
        r.order.push_back(name);
        // A record line with no bar keeps the whole line as the name and gets "?", which never
        // equals "ok"; e.g. "md5_table|ok" gives md5_table -> ok.
        r.outcome[name] = bar == std::string::npos ? "?" : line.substr(bar + 1);
    }
    std::string current;
    for (const std::string &line : lines_of(r.run.out)) {
        // A line starting with "== " opens a case, and each later line belongs to it until the
        // next marker; lines before the first marker are dropped because current is still empty.
        if (line.rfind("== ", 0) == 0) {
            current = line.substr(3);
            r.markers.push_back(current);
        }
        else if (!current.empty())
            r.output[current].push_back(line);
    }
    return r;
}

TEST(CryptoModule, EveryCaseHoldsAndLogsOnlyItsText)
{
    CaseRun r = run_cases();
    ASSERT_EQ(0, r.run.status) << r.run.out << r.run.err;
    // More than 40 records guards against a bundle that stopped early but still exited with 0.
    ASSERT_GT(r.order.size(), 40u) << r.run.out;
    ASSERT_FALSE(r.markers.empty());
    // The bundle's last marker must be "end", which shows the run got through every case.
    EXPECT_EQ("end", r.markers.back()) << "the case run did not finish:\n" << r.run.out;
    for (const std::string &name : r.order) {
        SCOPED_TRACE(name);
        EXPECT_EQ("ok", r.outcome[name]);
        auto want = kLogged.find(name);
        int logged = 0;
        // operator[] yields an empty vector for a case that printed nothing, so a silent case
        // passes this loop.
        for (const std::string &line : r.output[name]) {
            if (!is_log_line(line))
                continue;
            logged++;
            // ASSERT ends the whole test at the first log line from a case that is not in kLogged.
            ASSERT_NE(want, kLogged.end()) << "unexpected log line: " << line;
            // The expected text must come right after the error tag, so the same text at fatal or
            // warn level does not match; e.g. "][error][lcrypto_md5]: wrong format".
            EXPECT_NE(std::string::npos, line.find("][error]" + want->second)) << line;
        }
        if (want != kLogged.end()) {
            // Each listed case must log at least once; several lines are allowed as long as each
            // one matches.
            EXPECT_GT(logged, 0) << "expected " << want->second;
        }
    }
    // Catches kLogged entries whose case never wrote a record line, which the loop over order
    // would skip without a word.
    for (const auto &[name, text] : kLogged)
        EXPECT_EQ(1u, r.outcome.count(name)) << "no such case: " << name;

    // The deflate failures print zlib's code on standard output, outside the log.
    std::string zip;
    // Joins the lines with no separator so each code string is found however the output was split.
    for (const std::string &line : r.output["zip_too_small"])
        zip += line;
    // Neither string carries a level tag, so is_log_line ignores them and they are checked here
    // instead.
    EXPECT_NE(std::string::npos, zip.find("deflate error(0)")) << zip;
    EXPECT_NE(std::string::npos, zip.find("deflate error(-5)")) << zip;
}

}  // namespace
