/*
 * Tests the translation table and the text built from it: lookup falls back to the key itself, and
 * time intervals become rounded phrases whose English wording is the key for their translation.
 * The table is shared by the whole process, so the fixture empties it around each test and set()
 * fills in just what a test needs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utility/localized_strings.h"
#include "utility/number_formatter.h"

using orvane::u8string;

namespace {
// Every test starts and ends with an empty table and English unit names.
class LocalizedStrings : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        orvane::localized_string_table().clear();
        orvane::localize_byte_units();
    }
    static void set(const char* key, const char* value) { orvane::localized_string_table()[u8string(key)] = value; }
};
}  // namespace

TEST_F(LocalizedStrings, LookupAnswersTranslationOrKey)
{
    EXPECT_EQ(orvane::localized_string("About a minute").str(), "About a minute");
    set("About a minute", "Etwa eine Minute");
    EXPECT_EQ(orvane::localized_string("About a minute").str(), "Etwa eine Minute");
    // Keys compare exactly, without case folding.
    EXPECT_EQ(orvane::localized_string("about a minute").str(), "about a minute");
}

TEST_F(LocalizedStrings, InvalidKeyIsReportedAndThrows)
{
    // Capturing has to begin before the call, because the message goes to stdout before the
    // exception reaches EXPECT_THROW.
    testing::internal::CaptureStdout();
    EXPECT_THROW(orvane::localized_string("bad \xFF key"), std::exception);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exception @ 45: Invalid UTF-8\n");
}

TEST_F(LocalizedStrings, TimeIntervalThresholds)
{
    const unsigned hour = 3600, day = 86400;
    // From 90 s to 15 minutes the count is rounded, with "About" when that went up: 149 s is 2.48
    // minutes and gives "2 minutes", 150 s is 2.5 and gives "About 3 minutes". From 900 s it is
    // cut, so 3599 s stays at 59. Above an hour or a day the remainder is rounded without carry,
    // hence "60 minutes" and "24 hours", and a remainder that rounds to 0 or 1 is left out.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "A few seconds"},
        {29.9, "A few seconds"},
        {30, "About a minute"},
        {89, "About a minute"},
        {90, "About 2 minutes"},
        {119, "About 2 minutes"},
        {149, "2 minutes"},
        {150, "About 3 minutes"},
        {899, "About 15 minutes"},
        {900, "15 minutes"},
        {3599, "59 minutes"},
        {hour + 60 + 29, "1 hour"},
        {hour + 60 + 30, "1 hour, 2 minutes"},
        {2 * hour - 1, "1 hour, 60 minutes"},
        {2 * hour, "2 hours"},
        {2 * hour + 5 * 60, "2 hours, 5 minutes"},
        {day + hour + 29 * 60 + 59, "1 day"},
        {day + hour + 30 * 60, "1 day, 2 hours"},
        {day + 23 * hour + 30 * 60, "1 day, 24 hours"},
        {2 * day, "2 days"},
        {2 * day + 3 * hour, "2 days, 3 hours"},
        // Not a real interval: read as no time at all.
        {-5, "A few seconds"},
        {std::nan(""), "A few seconds"},
        {-std::numeric_limits<double>::infinity(), "A few seconds"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvane::time_interval_text(c.seconds), c.text) << c.seconds;
    // Huge values are capped instead of overflowing the day count.
    EXPECT_EQ(orvane::time_interval_text(std::numeric_limits<double>::infinity()), "4294967295 days");
    EXPECT_EQ(orvane::time_interval_text(1e300), "4294967295 days");
}

TEST_F(LocalizedStrings, TimeIntervalUsesTranslationAsFormat)
{
    set("%u hours, %u minutes", "%u Stunden, %u Minuten");
    set("A few seconds", "Ein paar Sekunden");
    EXPECT_EQ(orvane::time_interval_text(3 * 3600 + 10 * 60), "3 Stunden, 10 Minuten");
    EXPECT_EQ(orvane::time_interval_text(1), "Ein paar Sekunden");

    // A translation with the wrong conversions must not crash or read
    // arguments that are not there.
    set("%u minutes", "%s %n %u %u Minuten");
    // 1000 s is 16 whole minutes, a single argument, while the translation asks for four. Just the
    // surviving word is checked, not how the bad conversions are shown.
    std::string text = orvane::time_interval_text(1000);
    EXPECT_NE(text.find("Minuten"), std::string::npos) << text;
}
