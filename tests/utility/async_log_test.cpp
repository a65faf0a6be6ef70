// The helpers' queued build of the log file.
#include <gtest/gtest.h>

#include <filesystem>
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
