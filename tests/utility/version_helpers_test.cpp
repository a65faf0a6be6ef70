/*
 * Covers version ordering, field splitting, blank trimming, whole-file reading and Base64
 * decoding, mostly through tables of input and expected result. The helpers share no state, so the
 * tests are independent. Bad input is reported through the return value: an invalid Version still
 * compares, an unreadable file gives an empty string, and refused Base64 gives a null pointer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "utility/base64.h"
#include "utility/string_helpers.h"
#include "utility/version.h"

using orvane::Version;
using Fields = std::vector<std::string>;

TEST(Version, Ordering)
{
    // Trailing zero parts do not count, so 1.2 equals 1.2.0. Parts too large for 32 bits are held
    // at 4294967295, which makes 4294967296 equal to it.
    const struct {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"1.0.1", "1.0.2", -1}, {"1.2", "1.2.0", 0},   {"1.10", "1.9", 1},       {"2", "1.9.9", 1},
        {"1.0.1", "1.0.1", 0},  {"1.0", "1.0.0.1", -1}, {"4294967296", "4294967295", 0},
        {"99999999999999999999.1", "4294967295.1", 0},
        // Invalid texts sort below every valid version and equal each other.
        {"1.0b2", "0.0.1", -1}, {"0.0.1", "-1", 1},     {" 1.0", "1.0", -1},      {"", "1", -1},
        {"0", "0.0", 0},        {"1..2", "1.2", -1},    {"1.0b2", "x", 0},        {"1.\xC3\xA9", "1", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Version(c.a).compare(Version(c.b)), c.want) << c.a << " vs " << c.b;
        // The swapped comparison must give the opposite sign, so each row tests both directions.
        EXPECT_EQ(Version(c.b).compare(Version(c.a)), -c.want) << c.b << " vs " << c.a;
    }
    // 0 and 0.0 are invalid too, which is why they compare equal in the table above.
    for (const char* invalid : {"1.0b2", "-1", " 1", "1 ", "", "0", "0.0", "+1", "1..2"})
        EXPECT_FALSE(Version(invalid).isValid()) << '"' << invalid << '"';
    EXPECT_TRUE(Version("1.0.1").isValid());
    EXPECT_EQ(Version("1.2.0.0").components(), (std::vector<uint32_t>{1, 2}));
}

TEST(TextHelpers, SplitAndTrim)
{
    EXPECT_EQ(orvane::split("a,,b", ",", 0), (Fields{"a", "", "b"}));
    EXPECT_EQ(orvane::split("a,,b", ",", 1), (Fields{"a", "b"}));
    // One empty field at the very start or end is dropped even when empties are kept: ",a" gives
    // one field, but ",,a" gives two. The last argument set to 1 drops the empty ones between
    // separators as well.
    EXPECT_EQ(orvane::split(",a", ",", 0), (Fields{"a"}));
    EXPECT_EQ(orvane::split(",,a", ",", 0), (Fields{"", "a"}));
    EXPECT_EQ(orvane::split("a,,", ",", 0), (Fields{"a", ""}));
    EXPECT_EQ(orvane::split("a;b,c", ",;", 0), (Fields{"a", "b", "c"}));
    EXPECT_EQ(orvane::split("", ",", 0), Fields{});

    std::string blanks = " \t\r\n ";
    EXPECT_EQ(orvane::trim_whitespace(blanks), "");
    std::string padded = "\t a b \r\n";
    // The text is trimmed in place and the same object is returned, hence the comparison of
    // addresses.
    EXPECT_EQ(&orvane::trim_whitespace(padded), &padded);
    EXPECT_EQ(padded, "a b");
    std::string other = "\va\f";  // only the four listed blanks are trimmed
    EXPECT_EQ(orvane::trim_whitespace(other), "\va\f");
}

TEST(TextHelpers, ReadFile)
{
    char dir[] = "/tmp/lu-readfile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/f";
    std::string content;
    // Covers byte values 0 to 250, so nulls and line ends must come through unchanged.
    for (int i = 0; i < 10000; ++i)
        content += static_cast<char>(i % 251);
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(orvane::read_file(path), content);
    EXPECT_EQ(orvane::read_file(std::string(dir) + "/missing"), "");
    // rmdir removes only an empty folder, so the file goes first.
    unlink(path.c_str());
    rmdir(dir);
}

namespace {
// Decodes text; nullopt when the decoder refuses it.
std::optional<std::string> decode(const char* text)
{
    // Starts at a nonzero value so that the check below proves a refusal sets the size to 0.
    size_t size = 99;
    uint8_t* bytes = orvane::base64_decode(text, &size);
    if (!bytes) {
        EXPECT_EQ(size, 0u);
        return std::nullopt;
    }
    std::string out(reinterpret_cast<char*>(bytes), size);
    // The decoder's buffer belongs to the caller and is released with free, after its bytes were
    // copied.
    std::free(bytes);
    return out;
}
}  // namespace

TEST(Base64, Decode)
{
    // Padding and blanks are skipped wherever they stand. Seven characters give five bytes, but a
    // ninth leaves 6 bits over, too few for a byte, and is refused. Text with only padding and
    // blanks decodes to zero bytes with a non-null pointer, unlike a refusal.
    const struct {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        {"aGVsbG8=", "hello"},
        {"aGVsbG8", "hello"},
        {"aGVs\n bG8", "hello"},
        {"aG=Vs=bG8=", "hello"},
        {"aGk=", "hi"},
        {"aGk", "hi"},
        {"aA==", "h"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"AAAA", std::string(3, '\0')},
        {" = \n", ""},
        {"", std::nullopt},
        {"aGVsbG8hA", std::nullopt},  // one character left over
        {"aGV*bG8=", std::nullopt},
        {"aGVs\xC3\xA9", std::nullopt},
        {"aGVs-_", std::nullopt},  // the URL alphabet is not accepted
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.text), c.want) << '"' << c.text << '"';
    size_t size = 7;
    EXPECT_EQ(orvane::base64_decode(nullptr, &size), nullptr);
    // The size pointer is required: even valid text is refused without it.
    EXPECT_EQ(orvane::base64_decode("aGk=", nullptr), nullptr);
}
