// The helpers' queued build of the log file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "test_support.h"
#include "utility/async_log.h"

TEST(AsyncLog, WritesLinesInCallOrderWithLevelsAndHeader)
{
    lutest::TempDir dir;
    std::string path = dir / "log.txt";
    ovlog_queued_handle* h = ovlog_queued_open(path.c_str(), OVLOG_WRITE_HEADER | OVLOG_ROTATE | OVLOG_UTF8_BOM);
    ASSERT_NE(h, nullptr);
    ovlog_queued_msg(h, OVLOG_LEVEL_ERROR, "error %d", 1);
    ovlog_queued_msg(h, OVLOG_LEVEL_INFO, "info %s", "two");
    ovlog_queued_msg(h, OVLOG_LEVEL_TRACE, "dropped at level 4");
    ovlog_queued_msg(h, OVLOG_LEVEL_ERROR, "%s", "");  // empty: dropped
    ovlog_queued_setlevel(h, OVLOG_LEVEL_TRACE);
    ovlog_queued_msg(h, OVLOG_LEVEL_TRACE, "trace kept");
    ovlog_queued_close(h);

    std::string text = lutest::read_file(path);
    ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    auto at = [&](const std::string& s) { return text.find(s); };
    EXPECT_NE(at("**** "), std::string::npos);
    EXPECT_LT(at("**** "), at("[E] error 1"));
    EXPECT_LT(at("[E] error 1"), at("[I] info two"));
    EXPECT_LT(at("[I] info two"), at("[T] log level changed"));
    EXPECT_LT(at("[T] log level changed"), at("[T] trace kept"));
    EXPECT_EQ(at("dropped"), std::string::npos);
}

TEST(AsyncLog, EachThreadsLinesKeepTheirOrder)
{
    lutest::TempDir dir;
    std::string path = dir / "log.txt";
    ovlog_queued_handle* h = ovlog_queued_open(path.c_str(), 0);
    ASSERT_NE(h, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([h, t] {
            for (int i = 0; i < 200; ++i)
                ovlog_queued_msg(h, OVLOG_LEVEL_ERROR, "t%d n%03d", t, i);
        });
    }
    for (auto& t : threads)
        t.join();
    ovlog_queued_close(h);
    std::string text = lutest::read_file(path);
    for (int t = 0; t < 4; ++t) {
        size_t last = 0;
        for (int i = 0; i < 200; ++i) {
            char needle[16];
            std::snprintf(needle, sizeof needle, "t%d n%03d\n", t, i);
            size_t pos = text.find(needle);
            ASSERT_NE(pos, std::string::npos) << needle;
            ASSERT_GE(pos, last) << needle;
            last = pos;
        }
    }
}

TEST(AsyncLog, LinksAndOtherFilesAreNotOpened)
{
    lutest::TempDir dir;
    std::string target = dir / "target";
    lutest::write_file(target, "x");
    std::string link = dir / "log.txt";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(ovlog_queued_open(link.c_str(), 0), nullptr);
    EXPECT_EQ(ovlog_queued_open(dir.path().c_str(), 0), nullptr);
    EXPECT_EQ(lutest::read_file(target), "x");
}

// A bounded log: a generation that reaches its size is rotated, with a new
// header, and lines beyond a minute's budget are dropped, saying so once.
TEST(AsyncLog, LimitsRotateByTheLogsOwnSizeAndDropWhatTheMinuteCannotTake)
{
    lutest::TempDir dir;
    const std::string path = dir / "log.txt";
    const std::string line(100, 'x');
    {
        ovlog_queued_handle* h = ovlog_queued_open(path.c_str(), OVLOG_WRITE_HEADER | OVLOG_UTF8_BOM);
        ASSERT_NE(h, nullptr);
        ovlog_queued_set_limits(h, {1000, 0});
        for (int i = 0; i < 25; ++i)
            ovlog_queued_msg(h, OVLOG_LEVEL_ERROR, "%02d %s", i, line.c_str());
        ovlog_queued_close(h);
    }
    // Oldest first: every line once, in order, no generation much above
    // the bound, each beginning as a new file does.
    std::string all;
    int generations = 0;
    for (const std::string& gen : {dir / "log4.txt", dir / "log3.txt", dir / "log2.txt", dir / "log1.txt",
                                   dir / "log0.txt", path}) {
        if (!std::filesystem::exists(gen))
            continue;
        ++generations;
        const std::string text = lutest::read_file(gen);
        EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF") << gen;
        EXPECT_NE(text.find("**** "), std::string::npos) << gen;
        EXPECT_LT(text.size(), 1000u + 130) << gen;
        all += text;
    }
    EXPECT_GE(generations, 3);
    size_t at = 0;
    for (int i = 0; i < 25; ++i) {
        const std::string tag = "[E] " + std::string(i < 10 ? "0" : "") + std::to_string(i) + " x";
        const size_t found = all.find(tag, at);
        ASSERT_NE(found, std::string::npos) << tag;
        at = found + 1;
    }

    const std::string budgeted = dir / "budget.txt";
    {
        ovlog_queued_handle* h = ovlog_queued_open(budgeted.c_str(), 0);
        ASSERT_NE(h, nullptr);
        ovlog_queued_set_limits(h, {0, 1000});
        for (int i = 0; i < 100; ++i)
            ovlog_queued_msg(h, OVLOG_LEVEL_ERROR, "%02d %s", i, line.c_str());
        ovlog_queued_close(h);
    }
    const std::string text = lutest::read_file(budgeted);
    // A minute that turns during the run gives a second budget.
    EXPECT_LT(text.size(), 2 * 1000u + 300) << text;
    EXPECT_NE(text.find("[E] 00 x"), std::string::npos);
    EXPECT_NE(text.find("[W] Log lines dropped: more than 1000 bytes in a minute\n"), std::string::npos) << text;
}

namespace {

// Sets a file's times to `age` seconds ago.
void age_file(const std::string& path, time_t age)
{
    const timespec when[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, 0), 0) << path;
}

}  // namespace

// Many short-lived writers of one log (a helper that anybody may start over
// and over): its size is the file's, shared by them all, and once full it
// rotates only when the newest rotated generation is old enough; until then
// lines are dropped, so earlier history stays and the file stays bounded.
TEST(AsyncLog, ManyWritersOfOneLogRotateItAtTheSharedPaceOnly)
{
    lutest::TempDir dir;
    const std::string path = dir / "log.txt";
    const ovlog_limits limits{2000, 0, 600};
    lutest::write_file(dir / "log0.txt", "older history\n");
    ASSERT_NO_FATAL_FAILURE(age_file(dir / "log0.txt", 3600));
    lutest::write_file(path, "earlier line\n" + std::string(2000, 'e') + "\n");

    for (int i = 0; i < 300; ++i) {
        ovlog_queued_handle* h = ovlog_queued_open(path.c_str(), OVLOG_WRITE_HEADER | OVLOG_UTF8_BOM, limits);
        ASSERT_NE(h, nullptr);
        ovlog_queued_msg(h, OVLOG_LEVEL_ERROR, "start %03d", i);
        ovlog_queued_msg(h, OVLOG_LEVEL_ERROR, "stop %03d", i);
        ovlog_queued_close(h);
    }
    // One rotation, the one the old generation allowed.
    EXPECT_NE(lutest::read_file(dir / "log1.txt").find("older history"), std::string::npos);
    EXPECT_NE(lutest::read_file(dir / "log0.txt").find("earlier line"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "log2.txt"));
    std::string text = lutest::read_file(path);
    EXPECT_NE(text.find("[E] start 000"), std::string::npos);
    EXPECT_EQ(text.find("[E] start 299"), std::string::npos);
    EXPECT_NE(text.find("[W] Log lines dropped: the log is full and may not rotate yet\n"), std::string::npos);
    // The notices of the writers that found it full are bounded too.
    EXPECT_LT(text.size(), 2000u + 4096 + 200);

    // A writer that dropped lines says how many once the log may rotate
    // again, in the new generation.
    ovlog_queued_handle* h = ovlog_queued_open(path.c_str(), 0, limits);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 10; ++i)
        ovlog_queued_msg(h, OVLOG_LEVEL_ERROR, "full %d", i);
    ovlog_queued_wait(h);
    ASSERT_NO_FATAL_FAILURE(age_file(dir / "log0.txt", 601));
    ovlog_queued_msg(h, OVLOG_LEVEL_ERROR, "after");
    ovlog_queued_close(h);
    text = lutest::read_file(path);
    EXPECT_NE(text.find("[W] 10 log lines dropped while the log was full\n"), std::string::npos) << text;
    EXPECT_LT(text.find("dropped while the log was full"), text.find("[E] after"));
    EXPECT_NE(lutest::read_file(dir / "log2.txt").find("older history"), std::string::npos);
    EXPECT_NE(lutest::read_file(dir / "log1.txt").find("earlier line"), std::string::npos);
}

// Two writers at once: only the one whose file is still at the path rotates
// it; the other moves on to the new file instead of rotating it in turn or
// writing on into the generation rotated away.
TEST(AsyncLog, TwoWritersAtOnceNeverRotateEachOthersFreshFile)
{
    lutest::TempDir dir;
    const std::string path = dir / "log.txt";
    const uint64_t cap = 4000;
    ovlog_queued_handle* handles[2] = {ovlog_queued_open(path.c_str(), 0, {cap, 0, 0}),
                                       ovlog_queued_open(path.c_str(), 0, {cap, 0, 0})};
    ASSERT_NE(handles[0], nullptr);
    ASSERT_NE(handles[1], nullptr);
    const std::string pad(40, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                ovlog_queued_msg(handles[t], OVLOG_LEVEL_ERROR, "w%d n%03d %s", t, i, pad.c_str());
        });
    }
    for (auto& t : threads)
        t.join();
    for (ovlog_queued_handle* h : handles)
        ovlog_queued_close(h);

    // Oldest first. A rotated generation is one that was full, never a file
    // just begun; it took at most the lines in flight when it filled.
    std::string all;
    int rotated = 0;
    for (int n = 4; n >= -1; --n) {
        const std::string gen = n >= 0 ? dir / ("log" + std::to_string(n) + ".txt") : path;
        if (!std::filesystem::exists(gen))
            continue;
        const std::string text = lutest::read_file(gen);
        if (n >= 0) {
            ++rotated;
            EXPECT_GE(text.size(), cap) << gen;
            EXPECT_LT(text.size(), cap + 4 * 80) << gen;
        }
        all += text;
    }
    EXPECT_GE(rotated, 2);
    for (int t = 0; t < 2; ++t) {
        size_t last = 0;
        for (int i = 0; i < 100; ++i) {
            char needle[16];
            std::snprintf(needle, sizeof needle, "w%d n%03d ", t, i);
            const size_t pos = all.find(needle);
            ASSERT_NE(pos, std::string::npos) << needle;
            EXPECT_EQ(all.find(needle, pos + 1), std::string::npos) << needle;
            ASSERT_GE(pos, last) << needle;
            last = pos;
        }
    }
}

// A writer that holds the log's lock and never lets go (a helper stopped
// while it rotates) costs the others the lines of that moment, not their
// log: they go on once it is free.
TEST(AsyncLog, AWriterStuckInARotationCostsTheOthersOnlyALine)
{
    lutest::TempDir dir;
    const std::string path = dir / "log.txt";
    lutest::write_file(path, std::string(1000, 'f') + "\n");
    const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    ovlog_queued_handle* h = ovlog_queued_open(path.c_str(), 0, {1000, 0, 0});
    ASSERT_NE(h, nullptr);
    ovlog_queued_msg(h, OVLOG_LEVEL_ERROR, "while held");
    ovlog_queued_wait(h);
    close(held);
    ovlog_queued_msg(h, OVLOG_LEVEL_ERROR, "once free");
    ovlog_queued_close(h);
    const std::string text = lutest::read_file(path);
    EXPECT_NE(text.find("[W] 1 log lines dropped while the log was full\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[E] once free"), std::string::npos) << text;
    EXPECT_EQ(lutest::read_file(dir / "log0.txt").find("once free"), std::string::npos);
    EXPECT_EQ(lutest::read_file(dir / "log0.txt").find("while held"), std::string::npos);
}

// Writers that share a budget file (one user's helpers) share one minute's
// bytes between them, and say once that lines were dropped; a writer with a
// budget file of its own (another user) keeps its whole minute. A lock that
// is not given up in time costs the writer its line, not more.
TEST(AsyncLog, WritersSharingABudgetFileShareTheMinute)
{
    lutest::TempDir dir;
    const std::string path = dir / "log.txt";
    const std::string line(90, 'x');
    auto budget = [&](const char* name) {
        return ::open((dir / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    };
    const ovlog_limits limits{0, 1000, 0};
    const time_t began = time(nullptr);
    ovlog_queued_handle* user[3] = {ovlog_queued_open(path.c_str(), 0, limits, budget("user")),
                                    ovlog_queued_open(path.c_str(), 0, limits, budget("user")),
                                    ovlog_queued_open(path.c_str(), 0, limits, budget("user"))};
    ovlog_queued_handle* other = ovlog_queued_open(path.c_str(), 0, limits, budget("other"));
    for (auto* h : user)
        ASSERT_NE(h, nullptr);
    ASSERT_NE(other, nullptr);
    for (int i = 0; i < 20; ++i)
        for (int w = 0; w < 3; ++w)
            ovlog_queued_msg(user[w], OVLOG_LEVEL_ERROR, "user %d %s", w, line.c_str());
    for (auto* h : user)
        ovlog_queued_close(h);
    for (int i = 0; i < 5; ++i)
        ovlog_queued_msg(other, OVLOG_LEVEL_ERROR, "other %d %s", i, line.c_str());
    ovlog_queued_wait(other);
    const int lockFd = budget("other");
    ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
    ovlog_queued_msg(other, OVLOG_LEVEL_ERROR, "while locked");
    ovlog_queued_wait(other);
    ::close(lockFd);
    ovlog_queued_msg(other, OVLOG_LEVEL_ERROR, "after");
    ovlog_queued_close(other);
    const long minutes = static_cast<long>(time(nullptr) / 60 - began / 60 + 1);

    const std::string text = lutest::read_file(path);
    auto count = [&](const std::string& what) {
        long n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    // About 115 bytes a line: eight of a minute's thousand.
    EXPECT_LE(count("[E] user "), 8 * minutes) << text;
    EXPECT_GE(count("[E] user "), 7);
    EXPECT_LE(count("more than 1000 bytes in a minute"), minutes) << text;
    EXPECT_EQ(count("[E] other "), 5) << text;
    EXPECT_EQ(count("while locked"), 0);
    EXPECT_EQ(count("[W] 1 log lines dropped while the log's budget was locked"), 1) << text;
    EXPECT_EQ(count("[E] after"), 1);
}
