/*
 * Checks the text helpers, the bundle information built on them, and the backtrace text of
 * exceptions. The packed version numbers tie the first two together: the text tests fix the
 * packing, and the bundle tests expect the same form from values read out of Info.plist. The
 * bundle tests read both the real build output, found through an environment variable, and small
 * folders written on the spot. The backtrace test throws for real and compares the lines with the
 * process's own memory map.
 */
#include "platform/foundation/backtrace.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/text.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>

#include "lumiret_version.h"
#include "test_support.h"

namespace {

TEST(Text, ReplacesRunsAndPacksVersions)
{
    const OV::CharacterSet abd = OV::characterSetWithCharacters(U"abd");
    // A run at the start vanishes, a run at the end still becomes one replacement, and "ab" in the
    // middle gives one dot, not two.
    EXPECT_EQ(OV::stringByReplacingCharactersInSet("b2", abd, "."), "2");
    EXPECT_EQ(OV::stringByReplacingCharactersInSet("1.2b", abd, "."), "1.2.");
    EXPECT_EQ(OV::stringByReplacingCharactersInSet("1ab2", abd, "."), "1.2");
    EXPECT_EQ(OV::stringByRemovingCharactersInSet("a1ébd", abd), "1é");

    // Each part takes one byte, highest first, and a missing fourth part becomes FF: "10.4.11"
    // gives 0A 04 0B FF. A part keeps its low 8 bits, so 300 becomes 0x2C, and a fifth part is
    // dropped. "0.0" packs to 0, the same as no version.
    struct Short {
        std::optional<std::string> text;
        uint32_t packed;
    } shorts[] = {
        {"10.4.11", 0x0A040BFF}, {"1.2.3.4.5", 0x01020304}, {"300", 0x2C0000FF}, {"2.0.5b3", 0x02000503},
        {"2.0.5", 0x020005FF},   {"2.0", 0x020000FF},       {"", 0},             {std::nullopt, 0},
        {"0.0", 0},
    };
    for (const Short& s : shorts)
        EXPECT_EQ(OV::packShortVersionString(s.text), s.packed) << s.text.value_or("(none)");
    EXPECT_EQ(OV::packBundleVersionString("2170.12.21"), (2170ull << 24) | (12 << 16) | (21 << 8) | 0xFF);
    EXPECT_EQ(OV::packBundleVersionString("1048577.1"), (1ull << 24) | (1 << 16) | 0xFF);  // 20 bits kept
    EXPECT_EQ(OV::packBundleVersionString(std::nullopt), 0u);
}

TEST(Text, NumbersComparisonTrimmingAndPaths)
{
    EXPECT_EQ(OV::unsignedLongLongValue("12abc"), 12u);
    EXPECT_EQ(OV::unsignedLongLongValue(""), 0u);
    EXPECT_EQ(OV::unsignedLongLongValue("  +42"), 42u);
    EXPECT_EQ(OV::unsignedLongLongValue("99999999999999999999999"), UINT64_MAX);

    EXPECT_LT(OV::caseInsensitiveNumericCompare("file9", "File10"), 0);
    // Accents and case are folded, and digit runs compare by value, so 007 equals 7.
    EXPECT_EQ(OV::caseInsensitiveNumericCompare("Équipe 007", "equipe 7"), 0);
    EXPECT_GT(OV::caseInsensitiveNumericCompare("b", "A"), 0);
    EXPECT_LT(OV::caseInsensitiveNumericCompare("disk", "disk2"), 0);

    EXPECT_EQ(OV::stringByTrimmingWhitespace(" \t\u00a0x y\n\r "), "x y");
    std::string s = "\n  WDC  ";
    OV::trimWhitespace(s);
    EXPECT_EQ(s, "WDC");

    EXPECT_EQ(OV::safeFileSystemRepresentation("/tmp/ä"), std::optional<std::string>("/tmp/ä"));
    // The explicit length of 8 keeps the NUL and the "b" after it in the string; without it the
    // text would end at "/tmp/a" and be valid.
    EXPECT_FALSE(OV::safeFileSystemRepresentation(std::string("/tmp/a\0b", 8)));
    EXPECT_FALSE(OV::safeFileSystemRepresentation("/tmp/\xff"));
}

TEST(Text, Base64)
{
    EXPECT_EQ(OV::base64EncodedString({}), "");
    EXPECT_EQ(OV::base64EncodedString({'h', 'e', 'l', 'l', 'o'}), "aGVsbG8=");
    try {
        OV::dataWithBase64EncodedString(nullptr);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Input string cannot be nil.");
    }
    EXPECT_EQ(OV::dataWithBase64EncodedString(""), std::vector<uint8_t>());
    const std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    // Decoding also works without the closing "=". A lone "a" carries 6 bits, less than one byte,
    // so it gives no value.
    EXPECT_EQ(OV::dataWithBase64EncodedString("aGVs\nbG8*"), hello);  // unknown characters skipped
    EXPECT_FALSE(OV::dataWithBase64EncodedString("a"));
}

TEST(Bundle, ReadsTheInfoTheBuildWrote)
{
    const char* bin = std::getenv("LUMIRET_BINARY_DIR");
    ASSERT_TRUE(bin);
    OV::Bundle bundle(std::string(bin) + "/bin");
    EXPECT_EQ(bundle.infoValue("CFBundleIdentifier"), "com.orvanelabs.Lumiret");
    EXPECT_EQ(bundle.humanReadableName(), "Lumiret");
    EXPECT_EQ(bundle.marketingVersionString(), LUMIRET_VERSION);
    EXPECT_EQ(bundle.versionString(), LUMIRET_BUILD);
    // This is 2.0.5 in packed form, written out by hand, so it has to change together with
    // LUMIRET_VERSION.
    EXPECT_EQ(bundle.marketingVersion(), 0x020005FFu);
    EXPECT_EQ(bundle.version(), OV::packBundleVersionString(LUMIRET_BUILD));
    EXPECT_TRUE(bundle.orvaneBuildIdentifier() && !bundle.orvaneBuildIdentifier()->empty());
    EXPECT_TRUE(bundle.orvaneBuildTimestamp() && !bundle.orvaneBuildTimestamp()->empty());
    EXPECT_EQ(bundle.pathForHelper("luhelper"), std::string(bin) + "/bin/luhelper");
}

TEST(Bundle, FallsBackAndPacksTheMinimumSystem)
{
    lutest::TempDir dir;
    const std::string app = dir / "Tool.app";
    ASSERT_EQ(mkdir(app.c_str(), 0700), 0);
    OV::Bundle bare(app);
    EXPECT_EQ(bare.humanReadableName(), "Tool");
    EXPECT_FALSE(bare.versionString());
    EXPECT_EQ(bare.version(), 0u);

    lutest::write_file(app + "/Info.plist",
                       "<plist version=\"1.0\"><dict><key>LSMinimumSystemVersion</key><string>10.8</string>"
                       "<key>CFBundleName</key><string>Tool Name</string>"
                       "<key>SUBundleName</key><string>Updater Name</string></dict></plist>");
    // A second Bundle is made after the file is written, while the first shows the fallbacks for a
    // folder without one. Parts missing from the minimum system count as 0, so 10.8 ends in 0000
    // and not in 00FF.
    OV::Bundle info(app);
    EXPECT_EQ(info.minimumSystemVersion(), 0x0A080000u);
    EXPECT_EQ(info.humanReadableName(), "Updater Name");
}

// Kept out of line so that the throw has a stack frame of its own below the test's.
[[gnu::noinline]] void throw_from_here()
{
    throw OV::Exception("boom");
}

TEST(Backtrace, AddressesEndWithTheFirstRegion)
{
    EXPECT_EQ(OV::firstRegionStartIn("55d0c0000000-55d0c0001000 r--p 00000000 08:01 1 /bin/x\n"), 0x55d0c0000000u);
    EXPECT_EQ(OV::firstRegionStartIn(""), ~uint64_t(0));
    EXPECT_NE(OV::firstRegionStart(), ~uint64_t(0));

    try {
        throw_from_here();
    } catch (const std::exception& e) {
        std::vector<std::string> lines = OV::formattedCallStackReturnAddresses(e);
        ASSERT_GE(lines.size(), 3u);
        for (const std::string& l : lines)
            EXPECT_EQ(l.rfind("0x", 0), 0u) << l;
        char last[32];
        std::snprintf(last, sizeof last, "0x%llx", static_cast<unsigned long long>(OV::firstRegionStart()));
        // The last line is the start of the first mapped region, not a return address; it gives
        // the base against which the addresses above can be read.
        EXPECT_EQ(lines.back(), last);
        EXPECT_EQ(OV::exceptionLogLine(902, e).rfind("Exception @ 902: boom Backtrace: (0x", 0), 0u);
    }
}

}  // namespace
