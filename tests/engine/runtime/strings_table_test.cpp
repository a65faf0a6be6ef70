/*
 * Checks the parser for quoted key and value entries, first on a local table, then through the
 * process-wide table that text lookups use. The parsing test compares both the result flag and the
 * entries left, since a failed load can still leave some. The LoadStrings tests change shared
 * state, so their fixture empties the table and refreshes the byte units after each one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "engine/runtime/strings_table.h"
#include "utility/localized_strings.h"
#include "utility/number_formatter.h"

using orvane::LocalizedStringTable;
using orvane::u8string;

namespace {
// The entries of a table as plain strings, for comparison.
std::map<std::string, std::string> entries(const LocalizedStringTable& table)
{
    // An ordered map makes the comparison independent of the table's own order.
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : table)
        out[k.str()] = v.str();
    return out;
}

using Entries = std::map<std::string, std::string>;
}  // namespace

TEST(StringsTable, Parsing)
{
    // A repeated key keeps its last value. An escaped quote loses its backslash, but \n stays as
    // two characters. Input that ends early is accepted when only the last ";" is missing or a key
    // is cut off, and refused once a complete key lacks its full value.
    const struct {
        const char* text;
        bool ok;
        Entries want;
    } cases[] = {
        {"", true, {}},
        {" \t\r\n/* c */ // line\n", true, {}},
        {"\"a\" = \"b\";", true, {{"a", "b"}}},
        {"\"a\"=\"b\";\"c\"\n=\n\"d\"\n;", true, {{"a", "b"}, {"c", "d"}}},
        {"/* x */ \"a\" = \"1\"; // y\n \"a\" = \"2\";", true, {{"a", "2"}}},
        {"\"say \\\"hi\\\"\" = \"line\\nnext\";", true, {{"say \"hi\"", "line\\nnext"}}},
        {"\"multi\nline\" = \"caf\xC3\xA9\";", true, {{"multi\nline", "caf\xC3\xA9"}}},
        {"\"a\" = \"b\"; // no line feed at the end", true, {{"a", "b"}}},
        {"\"a\" = \"b\"; /* never closed", true, {{"a", "b"}}},
        {"/* a * b */ \"a\" = \"b\";", true, {{"a", "b"}}},
        {"\"a\" = \"b\"", true, {{"a", "b"}}},                    // last ";" missing
        {"\"a\" = \"b\"; \"unfinished", true, {{"a", "b"}}},     // cut-off key dropped
        {"\"a\" = \"b\"; \"k\"", false, {{"a", "b"}}},           // ends after a key
        {"\"a\" = \"b\"; \"k\" = ", false, {{"a", "b"}}},        // ends after "="
        {"\"a\" = \"b\"; \"k\" = \"v", false, {{"a", "b"}}},     // value cut off
        {"\"k\" /* c */ = \"v\";", false, {}},                    // comment inside an entry
        {"\xEF\xBB\xBF\"k\" = \"v\";", false, {}},                // byte-order mark
        {"\"k\" = \"v\" \"x\" = \"y\";", false, {}},              // ";" missing between entries
        {"k = \"v\";", false, {}},
        {"\"k\" : \"v\";", false, {}},
        {"\"k\" = v;", false, {}},
        {"\"a\" = \"b\";\f", false, {{"a", "b"}}},               // form feed is not whitespace
        {"/ \"a\" = \"b\";", false, {}},
    };
    for (const auto& c : cases) {
        LocalizedStringTable table;
        // Loading replaces what the table held, even when it fails: this entry is in none of the
        // expected results.
        table[u8string("stale")] = u8string("entry");
        EXPECT_EQ(strings_table_load(u8string(c.text), table), c.ok) << c.text;
        EXPECT_EQ(entries(table), c.want) << c.text;
    }
}

namespace {
class LoadStrings : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The table is emptied first because the byte units are taken from it; the other way
        // round, "Ko" would carry over into later tests.
        orvane::localized_string_table().clear();
        orvane::localize_byte_units();
    }
};
}  // namespace

TEST_F(LoadStrings, FillsTheProcessTable)
{
    const char text[] = "\"About a minute\" = \"Environ une minute\";\n\"KB\" = \"Ko\";";
    // A length of 0 makes the text run to its terminating zero.
    ASSERT_TRUE(orvane::load_localized_strings(text, 0));
    EXPECT_EQ(orvane::localized_string("About a minute").str(), "Environ une minute");
    EXPECT_EQ(orvane::time_interval_text(45), "Environ une minute");
    orvane::localize_byte_units();
    // Set before the formatter is built, so that the decimal point in "1.5" does not depend on the
    // environment.
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(orvane::NumberFormatter().byteCountString(1500, 0, 1), "1.5 Ko");
    unsetenv("LC_ALL");

    // An explicit length stops before the rest of the bytes.
    ASSERT_TRUE(orvane::load_localized_strings("\"a\" = \"b\"; garbage", 11));
    // The 11 bytes are the entry, 10 characters up to its ";", and one space; parsing "garbage"
    // would have failed the load.
    EXPECT_EQ(orvane::localized_string("a").str(), "b");
    // The second load dropped the first one's entries, and a key without an entry is returned as
    // its own text.
    EXPECT_EQ(orvane::localized_string("About a minute").str(), "About a minute");
}

TEST_F(LoadStrings, FailuresReturnFalse)
{
    testing::internal::CaptureStdout();
    // The byte FF can't occur in UTF-8. This failure prints a message, while the syntax error
    // below is silent and shows only in the result.
    EXPECT_FALSE(orvane::load_localized_strings("\"a\" = \"\xFF\";", 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exception @ 23: Invalid UTF-8\n");

    testing::internal::CaptureStdout();
    EXPECT_FALSE(orvane::load_localized_strings("\"a\" = \"b\"; oops", 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Entries before the error stay.
    EXPECT_EQ(orvane::localized_string("a").str(), "b");
}
