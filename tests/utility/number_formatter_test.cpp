/*
 * Checks the text that NumberFormatter makes of byte counts and integers under several locales. A
 * test puts a locale name into LC_ALL first and builds its formatter afterwards. Unit names come
 * from a string table shared by the whole process, so set-up and tear-down both clear it and
 * localize the units again, which keeps one test's translations out of the next.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <locale>
#include <optional>
#include <string>

#include "utility/localized_strings.h"
#include "utility/number_formatter.h"

using orvane::NumberFormatter;
using orvane::u8string;

namespace {
// Runs the formatter under a named locale taken from the environment, as a
// user's session would set it.
class NumberText : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied because a later setenv may invalidate getenv's pointer. An empty
        // optional means the variable was unset, which tear-down restores as unset rather than as
        // an empty string.
        if (const char* v = std::getenv("LC_ALL"))
            saved_ = v;
        orvane::localized_string_table().clear();
        orvane::localize_byte_units();
    }
    void TearDown() override
    {
        if (saved_)
            setenv("LC_ALL", saved_->c_str(), 1);
        else
            unsetenv("LC_ALL");
        orvane::localized_string_table().clear();
        orvane::localize_byte_units();
    }
    // False when the locale is not installed on this machine.
    static bool use_locale(const char* name)
    {
        // std::locale throws for a name the C library cannot load, so LC_ALL changes only after
        // the name has proved usable.
        try {
            std::locale probe(name);
        } catch (const std::runtime_error&) {
            return false;
        }
        setenv("LC_ALL", name, 1);
        return true;
    }

    std::optional<std::string> saved_;
};
}  // namespace

TEST_F(NumberText, ByteCountsInEnglishUS)
{
    if (!use_locale("en_US.UTF-8"))
        FAIL() << "en_US.UTF-8 is not installed (scripts/setup installs locales-all)";
    NumberFormatter f;
    // Mode 3 divides by 1024, modes 0 and 2 by 1000: 1536 is 1.5 KiB or 1.536, shown as 1.5 KB.
    // Mode 2 keeps 1000 in bytes. 999999 is 999.999 KB, which rounds to 1,000 without moving up to
    // MB.
    const struct {
        uint64_t bytes;
        int mode;
        const char* text;
    } cases[] = {
        {0, 0, "0 bytes"},
        {1, 0, "1 byte"},
        {1, 3, "1 byte"},
        {999, 0, "999 bytes"},
        {1000, 0, "1 KB"},
        {1000, 2, "1,000 bytes"},
        {1536, 3, "1.5 KiB"},
        {1536, 0, "1.5 KB"},
        {1536, 2, "1.5 KB"},
        {999999, 0, "1,000 KB"},
        {1048576, 3, "1 MiB"},
        {UINT64_MAX, 0, "18.4 EB"},
        {UINT64_MAX, 3, "16 EiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.byteCountString(c.bytes, c.mode, 1), c.text) << c.bytes << " mode " << c.mode;
    // The last argument limits the decimals: 1.234567 gives 1.23 with two and 1 with none.
    EXPECT_EQ(f.byteCountString(1234567, 0, 2), "1.23 MB");
    EXPECT_EQ(f.byteCountString(1234567, 0, 0), "1 MB");

    EXPECT_EQ(f.stringFromInteger(0), "0");
    EXPECT_EQ(f.stringFromInteger(1234567), "1,234,567");
    EXPECT_EQ(f.stringFromInteger(-9876543210), "-9,876,543,210");
    // This value has no positive counterpart in int64_t, so negating it before formatting would
    // overflow.
    EXPECT_EQ(f.stringFromInteger(INT64_MIN), "-9,223,372,036,854,775,808");
}

TEST_F(NumberText, SeparatorsFollowTheLocale)
{
    if (!use_locale("de_DE.UTF-8"))
        FAIL() << "de_DE.UTF-8 is not installed (scripts/setup installs locales-all)";
    NumberFormatter f;
    EXPECT_EQ(f.byteCountString(1536, 3, 1), "1,5 KiB");
    EXPECT_EQ(f.stringFromInteger(1234567), "1.234.567");
    // A separator that is not ASCII still comes out as valid UTF-8.
    if (use_locale("fr_FR.UTF-8")) {
        NumberFormatter fr;
        std::string text = fr.stringFromInteger(1234567);
        EXPECT_TRUE(u8string::is_valid_utf8(text)) << text;
        EXPECT_EQ(text.substr(0, 1), "1");
        EXPECT_EQ(text.substr(text.size() - 3), "567");
    }
}

TEST_F(NumberText, UnknownLocaleFallsBackToPlainDigits)
{
    // Set directly, since use_locale would refuse the name and leave LC_ALL unchanged.
    setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
    NumberFormatter f;
    EXPECT_EQ(f.stringFromInteger(1234567), "1234567");
    EXPECT_EQ(f.byteCountString(2500, 0, 1), "2.5 KB");
}

TEST_F(NumberText, TranslatedUnitNames)
{
    setenv("LC_ALL", "C", 1);
    orvane::localized_string_table()[u8string("KB")] = u8string("Ko");
    orvane::localized_string_table()[u8string("bytes")] = u8string("octets");
    orvane::localized_string_table()[u8string("byte")] = u8string("octet");
    // Has to follow the table entries above, or the units would keep their earlier names.
    orvane::localize_byte_units();
    NumberFormatter f;
    EXPECT_EQ(f.byteCountString(2000, 0, 1), "2 Ko");
    EXPECT_EQ(f.byteCountString(10, 0, 1), "10 octets");
    EXPECT_EQ(f.byteCountString(1, 0, 1), "1 octet");
    // No entry for "MB": the English name stays.
    EXPECT_EQ(f.byteCountString(3000000, 0, 1), "3 MB");
}
