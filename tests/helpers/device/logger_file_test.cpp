// The device helper's logger over its queued log file.
#include <gtest/gtest.h>

#include <stdexcept>

#include "helpers/device/logger_file.h"
#include "test_support.h"

using orvane::log::Args;
using orvane::log::logger_file;

TEST(LoggerFile, MapsLevelsAndWritesTextUnchanged)
{
    lutest::TempDir dir;
    std::string path = dir / "log.txt";
    ovlog_queued_handle* h = ovlog_queued_open(path.c_str(), 0);
    ASSERT_NE(h, nullptr);
    {
        // The logger only borrows the handle: it goes out of scope first, and the test closes the
        // handle itself.
        logger_file logger(h);
        logger.log(1, "%s: failed", Args{orvane::log::detail::pack("open")});
        // Even without arguments "%%" becomes "%", while the single "%" before a space stays as it
        // is.
        logger.log(3, "100% done %%", Args{});
        for (int level : {5, 6, 7})
            logger.log(level, "hidden", Args{});
        // Levels 5 to 7 are dropped until the limit is raised; then 7 passes.
        logger.set_level(7);
        logger.log(7, "traced", Args{});
        // Valid levels run from 0 to 7, so these lie just outside either end.
        for (int bad : {8, -1}) {
            EXPECT_THROW(logger.log(bad, "never", Args{}), std::runtime_error);
            EXPECT_THROW(logger.set_level(bad), std::runtime_error);
        }
    }
    // Closed before reading, so that the queued lines are in the file.
    ovlog_queued_close(h);
    std::string text = lutest::read_file(path);
    EXPECT_NE(text.find("[E] open: failed\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[I] 100% done %\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
    EXPECT_NE(text.find("[T] traced\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("never"), std::string::npos) << text;
}

TEST(LoggerFile, LevelMap)
{
    // Levels 0 to 4 keep their number; 5, 6 and 7 become 10, 15 and 16.
    const int expected[8] = {0, 1, 2, 3, 4, 10, 15, 16};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(logger_file::file_level(i), expected[i]);
}

// What a user names reaches the file as one line of printable text.
TEST(LoggerFile, MessagesAreWrittenAsOnePrintableLine)
{
    struct Case {
        std::string text, written;
    } cases[] = {
        {"plain text", "plain text"},
        {"own line end\n", "own line end"},
        {"a\n:00:00.000: [E] forged", "a\\n:00:00.000: [E] forged"},
        {"cr\rtab\tesc\x1b[2Jdel\x7f", "cr\\rtab\\tesc\\x1b[2Jdel\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        // C1 controls as UTF-8 (CSI, NEL, APC), their neighbours kept.
        {"csi\xc2\x9b""2J nel\xc2\x85 apc\xc2\x9f", "csi\\xc2\\x9b2J nel\\xc2\\x85 apc\\xc2\\x9f"},
        {"nbsp\xc2\xa0 pad\xc2\x80", "nbsp\xc2\xa0 pad\\xc2\\x80"},
        {std::string(5000, 'n'), std::string(4096, 'n') + " ... (904 bytes more)"},
        {std::string(4095, 'n') + "\xc3\xa9", std::string(4095, 'n') + " ... (2 bytes more)"},
    };
    // Backslashes are doubled so that typed text cannot pass for an escape. Text is cut at 4096
    // bytes, and 5000 leaves 904. A two-byte character starting at byte 4095 would be split, so
    // the cut moves back to 4095 and 2 bytes are left over.
    for (const Case& c : cases)
        EXPECT_EQ(logger_file::printable(c.text), c.written) << c.text.substr(0, 40);
}
