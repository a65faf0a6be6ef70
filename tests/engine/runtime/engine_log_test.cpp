/*
 * Drives the log through its free functions and then reads the file back from disk to check what
 * was written. The log is one process-wide state behind log_open, log_close and the context stack,
 * so no handle is passed around. Each test opens its own path in a fresh TempDir and calls
 * log_close before comparing lines. The helper bodies cuts off the time stamp, whose value changes
 * from run to run, and leaves text that can be compared exactly.
 */
#include <gtest/gtest.h>

#include "test_support.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/runtime/engine_log.h"
#include "engine/runtime/error_list.h"

namespace fs = std::filesystem;

using lutest::TempDir;

namespace {

std::string slurp(const std::string& p)
{
    return lutest::read_file(p);
}

// What follows the time stamp on each line that has one.
std::vector<std::string> bodies(const std::string& p)
{
    // Matches a stamp such as ":07:41. 93: "; the last field is three characters wide and may be
    // padded with spaces.
    static const std::regex stamp(R"(^:\d\d:\d\d\.[0-9 ]{3}: )");
    std::vector<std::string> out;
    std::istringstream in(slurp(p));
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        // A line without a stamp is dropped silently, so a test that cares must also check how
        // many lines it got.
        if (std::regex_search(l, m, stamp))
            out.push_back(m.suffix().str());
    }
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST(EngineLog, WritesLevelsContextsAndIds)
{
    TempDir t;
    const std::string path = t / "ScanEngineLog.txt";
    log_info("before open");  // no log: nothing happens
    log_push_context("ignored");
    log_pop_context();

    ASSERT_TRUE(log_open(path.c_str()));
    log_info("info %d", 1);
    log_warning("warn %s", "two");
    log_error("error %u", 3u);
    // log_text takes a finished string: the "%s" must come out unchanged, because no argument is
    // there to format.
    log_text(4, "Start Scan on %s");
    log_push_context("Scan");
    // A null context still occupies a level and needs its own pop. It prints as an empty name,
    // hence the two spaces in "Scan  inside" below.
    log_push_context(nullptr);
    log_info("inside");
    log_pop_context();
    log_pop_context();
    log_info("outside");
    log_close();
    log_error("after close");

    auto lines = bodies(path);
    // Guards the indexing below: opening the log alone writes three stamped lines, namely banner,
    // level and ids.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("**** ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "[U] log level changed");
    char ids[128];
    snprintf(ids, sizeof ids, "[I] uid=%d, gid=%d, euid=%d, egid=%d", (int)getuid(), (int)getgid(), (int)geteuid(),
             (int)getegid());
    EXPECT_EQ(lines[2], ids);
    const std::vector<std::string> want = {"[I] info 1",    "[W] warn two",      "[E] error 3",
                                           "[U] Start Scan on %s", "[I] Scan  inside", "[I] outside"};
    // Comparing the whole remainder also proves that neither the "ignored" context nor the line
    // logged after the close got in.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), want);
    EXPECT_EQ(slurp(path).find("before open"), std::string::npos);
}

TEST(EngineLog, ReopeningRotatesAndNamesGenerations)
{
    TempDir t;
    const std::string path = t / "ScanEngineLog.txt";
    ASSERT_TRUE(log_open(path.c_str()));
    log_info("first run");
    ASSERT_TRUE(log_open(path.c_str()));  // closes the first handle
    log_info("second run");

    const std::string other = t / "moved/ScanEngineLog.txt";
    fs::create_directory(t / "moved");
    ASSERT_TRUE(log_open(other.c_str()));
    log_info("third run");
    std::string p0, p1, p2;
    // Generation 0 is the open file itself, while generation n carries the suffix n-1. The names
    // follow the path opened last, so all three lie in "moved".
    log_file_path(p0, 0);
    log_file_path(p1, 1);
    log_file_path(p2, 2);
    log_close();

    EXPECT_EQ(p0, other);
    EXPECT_EQ(p1, t / "moved/ScanEngineLog0.txt");
    EXPECT_EQ(p2, t / "moved/ScanEngineLog1.txt");
    EXPECT_TRUE(has(bodies(t / "ScanEngineLog0.txt"), "[I] first run"));
    auto second = bodies(path);
    EXPECT_TRUE(has(second, "[I] second run"));
    EXPECT_FALSE(has(second, "[I] third run"));
    EXPECT_FALSE(has(second, "[I] first run"));
    EXPECT_TRUE(has(bodies(other), "[I] third run"));

    EXPECT_FALSE(log_open((t / "missing/ScanEngineLog.txt").c_str()));
    log_info("nowhere");  // still a no-op
}

TEST(EngineLog, LinesOfManyThreadsNeverInterleave)
{
    TempDir t;
    const std::string path = t / "ScanEngineLog.txt";
    ASSERT_TRUE(log_open(path.c_str()));
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([k] {
            std::string word = "W" + std::to_string(k);
            log_push_context(word.c_str());
            for (int i = 0; i < 100; ++i)
                log_info("thread %d line %d %s", k, i, std::string(200, 'a' + k).c_str());
            log_pop_context();
        });
    for (auto& th : threads)
        th.join();
    log_close();

    // The back-reference requires 200 equal letters in a row, so a line broken into by another
    // thread cannot match.
    static const std::regex line(R"(\[I\] W(\d) thread (\d) line \d+ ([a-d])\3{199})");
    int n = 0;
    for (const auto& b : bodies(path)) {
        std::smatch m;
        if (b.find("thread") == std::string::npos)
            continue;
        ASSERT_TRUE(std::regex_match(b, m, line)) << b;
        // The context printed must be the one pushed by the thread that wrote the line, which
        // shows that contexts are kept per thread.
        EXPECT_EQ(m[1], m[2]);
        EXPECT_EQ(m[3].str()[0], 'a' + std::stoi(m[1]));
        ++n;
    }
    EXPECT_EQ(n, 400);
}

TEST(EngineLog, ErrorPushesAreLogged)
{
    TempDir t;
    const std::string path = t / "ScanEngineLog.txt";
    ASSERT_TRUE(log_open(path.c_str()));
    clear_errors();
    add_error(3);
    // Set directly before the call that reads it, since the logging done by add_error could change
    // errno.
    errno = 5;
    add_error_errno(480);
    log_close();
    char* text = error_list_string();
    ASSERT_NE(text, nullptr);
    // The errno value is multiplied by 1000 and added to the code: 5 * 1000 + 480 = 5480. The log
    // keeps the two numbers apart.
    EXPECT_STREQ(text, "[3 5480]");
    free(text);
    auto lines = bodies(path);
    EXPECT_TRUE(has(lines, "[E] add_error: 3"));
    EXPECT_TRUE(has(lines, "[E] add_error_errno: 480 5"));
    clear_errors();
}
