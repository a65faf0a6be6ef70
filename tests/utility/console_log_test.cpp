/*
 * Checks the log formatter and the level filter in front of it. Arguments are packed with their
 * own types, so the formatter follows the value when a conversion letter disagrees with it.
 * Printed lines go to the global logger if one is set and to standard output otherwise. Level and
 * logger are process-wide, so the filter test has to put them back.
 */
#include <gtest/gtest.h>

#include "utility/console_log.h"

namespace lg = orvane::log;

namespace {
struct Recorder : lg::logger {
    std::vector<std::pair<int, std::string>> lines;
    void log(int level, const char* fmt, const lg::Args& args) override
    {
        // Renders the line at once, so the tests compare finished text.
        lines.emplace_back(level, lg::format_args(fmt, args));
    }
    void set_level(int) override {}
};

template <typename... A>
std::string fmt(const char* f, const A&... a)
{
    return lg::format_args(f, lg::Args{lg::detail::pack(a)...});
}
}  // namespace

TEST(ConsoleLog, FormatsEachArgumentByItsOwnType)
{
    std::string s = "text";
    orvane::u8string u("caf\xC3\xA9");
    int64_t big = -5000000000;
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {fmt("%s: %d", "fn", 42), "fn: 42"},
        {fmt("%d", s), "text"},                       // a string under %d stays a string
        {fmt("%s", 7), "7"},                          // a number under %s stays a number
        {fmt("%d", big), "-5000000000"},              // no truncation to int
        {fmt("%u", uint64_t(18446744073709551615ull)), "18446744073709551615"},
        {fmt("%.2s|%5s|%-5s|", u, "ab", "ab"), "ca|   ab|ab   |"},
        {fmt("%04x %X", 255u, 171), "00ff AB"},
        {fmt("%.4f", 3.5), "3.5000"},
        {fmt("100%% %s"), "100% %s"},                 // missing argument left as written
        {fmt("%*d", 4, 7), "   7"},
        {fmt("%c", 'A'), "A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
    // Under %p a character pointer must print its address, as the same pointer cast to void does,
    // and not the text it points to.
    const char* text = "abc";
    EXPECT_EQ(fmt("%p", text), fmt("%p", static_cast<const void*>(text)));
}

TEST(ConsoleLog, LevelFilterAndLogger)
{
    auto rec = std::make_shared<Recorder>();
    lg::global_logger = rec;
    lg::print(3, "%s: visible %d", "f", 1);
    lg::print(5, "hidden");
    // Higher numbers are more detailed: level 5 is dropped at first and passes once the limit is
    // 6.
    lg::global_level = 6;
    lg::print(5, "now visible");
    lg::global_level = 4;
    // The local pointer keeps the recorder alive, so its lines can still be read. Without a
    // logger, the print further down falls back to standard output.
    lg::global_logger.reset();
    ASSERT_EQ(rec->lines.size(), 2u);
    EXPECT_EQ(rec->lines[0], (std::pair<int, std::string>{3, "f: visible 1"}));
    EXPECT_EQ(rec->lines[1].second, "now visible");

    testing::internal::CaptureStdout();
    lg::print(2, "%s: to stdout", "g");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[2] g: to stdout\n");
}
