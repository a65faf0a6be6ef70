// The helpers' queued build of the log file.
#include <gtest/gtest.h>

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
